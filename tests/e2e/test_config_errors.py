"""Configuration files that cannot be used: every fault reaches the user with its
file, line and exit code, whatever the mode, and bad input never crashes."""
import os
import random

import pytest

from conftest import BIN, run, write

# The faulty texts and the line each fault is reported for.
DELIMITER_FAULTS = [
    ('{\n    "user": "nobody"\n    "group": "nogroup"\n}\n', 'Invalid quotatine mark (") in line 3'),
    ('{\n    "user": "nobody",\n}\n', "Invalid right delimiter (}]) in line 3"),
    ('{\n    "tunnels": [\n    , {}\n    ]\n}\n', "Invalid comma (,) in line 3"),
    ('{\n    "listen": { "port": 8443 }\n    { "port": 80 }\n}\n', "Invalid left delimiter ({[) in line 3"),
    ('{ "port": 8443\n: 1 }\n', "Invalid colon (:) in line 2"),
    ('{ "group": null\n}\n', "Invalid right delimiter (}]) in line 2"),
    ('{\n    "user": "nobody"\n    # a comment line\n    "group": "x"\n}\n', 'Invalid quotatine mark (") in line 4'),
]

MODES = [["--showcfg", "--mono"], ["--foreground", "--mono"]]


def expect_fatal(err, path, error):
    assert err == ("ABORTED: Failed to read configuration file: %s.\n         Error: %s.\n"
                   % (path, error)).encode()


@pytest.mark.parametrize("mode", MODES, ids=["showcfg", "foreground"])
def test_delimiter_faults(tmp_path, mode):
    for text, fault in DELIMITER_FAULTS:
        path = write(tmp_path / "ferrowire.json", text)
        rc, out, err = run(mode + ["--config", path], env={"HOME": str(tmp_path)})
        assert rc == 3, text
        expect_fatal(err, path, "%s of file %s" % (fault, path))
        assert b"Configuration file:" not in out


@pytest.mark.parametrize("mode", MODES, ids=["showcfg", "foreground"])
def test_fault_in_included_file_names_that_file(tmp_path, mode):
    main = write(tmp_path / "etc" / "ferrowire.json",
                 '{\n    "user": "nobody",\n    "tunnels": [\n%tunnels.json\n    ]\n}\n')
    tunnels = write(tmp_path / "etc" / "tunnels.json",
                    '        {\n'
                    '            "listen": { "address": "0.0.0.0", "port": 8443 },\n'
                    '            "connect": { "address": "127.0.0.1", "port": 8080\n'
                    '                "custom": "minversion: tls1.2; \\\n'
                    '                           maxversion: tls1.3" }\n'
                    '        }\n')
    rc, _, err = run(mode + ["--config", main])
    assert rc == 3
    expect_fatal(err, main, 'Invalid quotatine mark (") in line 4 of file %s' % tunnels)


def test_relative_config_is_read_through_its_absolute_path(tmp_path):
    write(tmp_path / "ferrowire.json", '{\n"a": 1,\n}')
    rc, _, err = run(["--foreground", "--mono", "--config", "./ferrowire.json"], cwd=tmp_path)
    p = str(tmp_path / "ferrowire.json")
    assert rc == 3
    expect_fatal(err, p, "Invalid right delimiter (}]) in line 3 of file %s" % p)


def test_missing_config_file_is_not_searched_for(tmp_path, home):
    write(home / "ferrowire.json", "{}")
    rc, _, err = run(["--showcfg", "--mono", "--config", "none.json"], cwd=tmp_path,
                     env={"HOME": str(home)})
    p = str(tmp_path / "none.json")
    assert rc == 3
    expect_fatal(err, p, "stat %s: No such file or directory" % p)


def test_config_in_a_removed_working_directory(tmp_path):
    gone = tmp_path / "gone"
    gone.mkdir()
    # The shell enters the directory, removes it and then starts the program there.
    script = 'cd "$1" && rmdir "$1" && exec "$2" --showcfg --mono --config x.json'
    rc, _, err = run(["-c", script, "sh", str(gone), BIN], binary="/bin/sh", argv0="sh")
    assert rc == 1
    assert err == (b"ABORTED: Cannot get the absolute path to configuration file: x.json.\n"
                   b"         Error: getwd: No such file or directory.\n")


def malformed_cases(d):
    """(name, file text as bytes, extra files) for the table below."""
    rnd = random.Random(7)
    garbage = bytes(rnd.randrange(256) for _ in range(65536))
    deep = 200000
    return [
        ("empty", b"", {}),
        ("comments only", b"# nothing\n// here\n", {}),
        ("blank lines", b"\n\n  \r\n", {}),
        ("binary garbage", garbage, {}),
        ("nul bytes", b'{"user": "a\x00b"}\x00\n', {}),
        ("invalid utf-8", b'{"user": "\xff\xfe"}', {}),
        ("deep unclosed", b"[" * deep, {}),
        ("deep array in a field", b'{"tunnels": ' + b"[" * deep + b"]" * deep + b"}", {}),
        ("huge line of garbage", b"x" * (8 << 20), {}),
        ("include itself", b"{\n%ferrowire.json\n}", {}),
        ("include loop", b"[\n%a.json\n]", {"a.json": b"[\n\n%b.json\n]", "b.json": b"%./a.json"}),
        ("include loop by link", b"[\n%sub/ferrowire.json\n]", {"link": "."}),
        ("bare include", b"{\n%\n}", {}),
        ("continuation at the end", b'{\n    "user": "abc \\\n', {}),
        ("short continuation", b'{\n    "user": "abc \\\n  x"\n}', {}),
        ("unclosed continuation", b'{\n    "user": "abc \\', {}),
        ("wrong types", b'{"tunnels": [{"listen": {"port": "443"}}]}', {}),
        ("port out of range", b'{"tunnels": [{"listen": {"port": 99999999999999999999}}]}', {}),
    ]


EXPECTED_ERRORS = {
    "include itself": "Include loop ({d}/ferrowire.json) in line 2 of file {d}/ferrowire.json",
    "include loop": "Include loop ({d}/a.json) in line 1 of file {d}/b.json",
    "bare include": "{d} isn't a file",
    "continuation at the end": "Invalid continuation line (shorter than offset 13) in line 3 of file {d}/ferrowire.json",
    "short continuation": "Invalid continuation line (shorter than offset 13) in line 3 of file {d}/ferrowire.json",
}


@pytest.mark.parametrize("mode", MODES, ids=["showcfg", "foreground"])
def test_malformed_files_end_cleanly(tmp_path, mode):
    d = str(tmp_path)
    for name, text, extra in malformed_cases(d):
        for f in os.listdir(d):
            p = os.path.join(d, f)
            os.remove(p) if not os.path.isdir(p) or os.path.islink(p) else None
        path = os.path.join(d, "ferrowire.json")
        with open(path, "wb") as f:
            f.write(text)
        for fname, content in extra.items():
            if fname == "link":
                os.symlink(content, os.path.join(d, "sub"))
            else:
                with open(os.path.join(d, fname), "wb") as f:
                    f.write(content)
        rc, out, err = run(mode + ["--config", path], env={"HOME": d}, timeout=60)
        assert rc == 3, (name, rc, err[:300])
        assert err.startswith(("ABORTED: Failed to read configuration file: %s.\n         Error: " % path)
                              .encode()), (name, err[:300])
        assert err.endswith(b".\n") and err.count(b"\n") >= 2, name
        if name in EXPECTED_ERRORS:
            expect_fatal(err, path, EXPECTED_ERRORS[name].format(d=d))
        if name == "include loop by link":
            assert b"Too many nested includes (" in err


def test_deep_nesting_in_an_unknown_key_is_shown(tmp_path):
    deep = 200000
    path = tmp_path / "ferrowire.json"
    path.write_bytes(b'{"user": "u", "x": ' + b"[" * deep + b"]" * deep + b"}")
    rc, out, err = run(["--showcfg", "--mono", "--config", str(path)], timeout=60)
    assert (rc, err) == (0, b"")
    assert b'"user": "u"' in out


@pytest.mark.parametrize("mode", MODES, ids=["showcfg", "foreground"])
def test_negative_handshake_timeout_names_the_field(tmp_path, mode):
    path = write(tmp_path / "ferrowire.json",
                 '{"tunnels": [{"listen": {"port": 1}}, {"listen": {"handshake-timeout": -3}}]}\n')
    rc, out, err = run(mode + ["--config", path], env={"HOME": str(tmp_path)})
    assert (rc, out.count(b"{")) == (3, 0)
    assert err == ('ABORTED: Failed to read configuration file: %s.\n         Error: json: invalid value -3 for '
                   'field "tunnels[1].listen.handshake-timeout": seconds must be 0 or more.\n'
                   % path).encode()
