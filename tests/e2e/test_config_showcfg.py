"""--showcfg: the configuration file shown plain and in colour, pass phrases masked."""
from conftest import run, write

EXAMPLE = """\
# one tunnel, the key's pass phrase seven bytes long
{
    "user": "nobody",
    "tunnels": [
        {
            "listen": { "address": "0.0.0.0", "port": 443,
                "certs": [ { "cert": "server.crt", "key": "server.key",
                             "passphrase": "abc&<>1" } ] },
            "connect": { "address": "127.0.0.1", "port": 80 }
        }
    ]
}
"""

EXAMPLE_DISPLAY = b"""\
{
    "user": "nobody",
    "group": "",
    "tunnels": [
        {
            "listen": {
                "address": "0.0.0.0",
                "port": 443,
                "certs": [
                    {
                        "cert": "server.crt",
                        "key": "server.key",
                        "passphrase": "*******"
                    }
                ],
                "client-auth": "",
                "client-verify": "",
                "ca": [],
                "custom": ""
            },
            "connect": {
                "address": "127.0.0.1",
                "port": 80,
                "timeout": 0,
                "tls": false,
                "server-name": "",
                "certs": [],
                "server-verify": "",
                "ca": [],
                "custom": ""
            }
        }
    ]
}
"""


def banner(mono):
    """What every mode prints before its own output: the version banner and a line feed."""
    rc, out, _ = run(["--version"] + (["--mono"] if mono else []))
    assert rc == 0
    return out[:-1]


def test_mono_display_of_a_tls_tunnel_byte_for_byte(tmp_path):
    path = write(tmp_path / "ferrowire.json", EXAMPLE)
    rc, out, err = run(["--showcfg", "--mono", "--config", path], env={"HOME": str(tmp_path)})
    assert (rc, err) == (0, b"")
    assert out == banner(True) + b"Configuration file: " + path.encode() + b"\n" + EXAMPLE_DISPLAY + b"\n"


def test_config_path_is_shown_as_typed(tmp_path):
    write(tmp_path / "sub" / "ferrowire.json", EXAMPLE)
    rc, out, err = run(["--showcfg", "--mono", "--config", "sub/./ferrowire.json"], cwd=tmp_path)
    assert (rc, err) == (0, b"")
    assert b"\nConfiguration file: sub/./ferrowire.json\n{\n" in out


def test_passphrase_option_shows_the_text(tmp_path):
    path = write(tmp_path / "ferrowire.json", EXAMPLE)
    rc, out, err = run(["--showcfg", "--mono", "--passphrase", "--config", path])
    assert (rc, err) == (0, b"")
    assert out.endswith(EXAMPLE_DISPLAY.replace(b'"*******"', b'"abc&<>1"') + b"\n")


def test_colour_display_of_a_file_without_tunnels_byte_for_byte(tmp_path):
    path = write(tmp_path / "ferrowire.json", '{"user": "a&b", "group": "g"}')
    rc, out, err = run(["--showcfg", "--config", path])
    assert (rc, err) == (0, b"")
    assert out == banner(False) + (
        b"\x1b[1;1mConfiguration file: \x1b[0m\x1b[38;5;19m" + path.encode() + b"\x1b[0m\n"
        b"\x1b[35;1m{\x1b[0m\n"
        b"\x1b[34m    \"user\"\x1b[31;1m: \x1b[0m\x1b[38;5;33m\"a&b\"\x1b[0m\x1b[31;1m,\x1b[0m\n"
        b"\x1b[34m    \"group\"\x1b[31;1m: \x1b[0m\x1b[38;5;33m\"g\"\x1b[0m\x1b[31;1m,\x1b[0m\n"
        b"\x1b[34m    \"tunnels\"\x1b[31;1m: \x1b[0m\x1b[38;5;209mnull\x1b[0m\x1b[31;1m\x1b[0m\n"
        b"\x1b[35;1m}\x1b[0m\n"
        b"\n"      # ColorJSON's own closing line feed
        b"\n")     # the one the mode adds before it ends


def test_colour_display_nests_lists_and_masks_the_passphrase(tmp_path):
    path = write(tmp_path / "ferrowire.json", EXAMPLE)
    rc, out, err = run(["--showcfg", "--config", path])
    assert (rc, err) == (0, b"")
    for line in [
        b"\x1b[35;1m                    {\x1b[0m\x1b[31;1m\x1b[0m\n",
        b"\x1b[34m                        \"passphrase\"\x1b[31;1m: \x1b[0m"
        b"\x1b[38;5;33m\"*******\"\x1b[0m\x1b[31;1m\x1b[0m\n",
        b"\x1b[35;1m                ]\x1b[31;1m,\x1b[0m\n",
        b"\x1b[34m                \"ca\"\x1b[31;1m: \x1b[0m\x1b[35;1m[]\x1b[0m\x1b[31;1m,\x1b[0m\n",
        b"\x1b[34m                \"tls\"\x1b[31;1m: \x1b[0m\x1b[32mfalse\x1b[0m\x1b[31;1m,\x1b[0m\n",
        b"\x1b[34m                \"port\"\x1b[31;1m: \x1b[0m\x1b[38;5;205m80\x1b[0m\x1b[31;1m,\x1b[0m\n",
    ]:
        assert line in out, line
    assert out.endswith(b"\x1b[35;1m}\x1b[0m\n\n\n")


def test_long_values_wrap_at_120_columns(tmp_path):
    custom = "x" * 150
    path = write(tmp_path / "ferrowire.json",
                 '{"tunnels": [{"listen": {"custom": "%s"}}]}' % custom)
    rc, out, err = run(["--showcfg", "--mono", "--config", path])
    assert (rc, err) == (0, b"")
    # value column 26: 92 bytes on the first line, then 27 blanks and the rest
    first = b'                "custom": "' + b"x" * 91 + b" \n"
    assert first + b" " * 27 + b"x" * 59 + b'"\n' in out


def test_handshake_timeout_is_shown_only_when_set(tmp_path):
    # Set (0 included): shown after the listen record's other keys; unset or
    # null: the display is the one without it, byte for byte.
    for value, shown in (("0", b"0"), ("12", b"12"), ("null", None)):
        text = EXAMPLE.replace('"port": 443,', '"port": 443, "Handshake-Timeout": %s,' % value)
        path = write(tmp_path / "ferrowire.json", text)
        rc, out, err = run(["--showcfg", "--mono", "--config", path])
        assert (rc, err) == (0, b"")
        want = EXAMPLE_DISPLAY if shown is None else EXAMPLE_DISPLAY.replace(
            b'                "custom": ""\n            },\n            "connect"',
            b'                "custom": "",\n                "handshake-timeout": ' + shown +
            b'\n            },\n            "connect"')
        assert want != EXAMPLE_DISPLAY or shown is None
        assert out.endswith(b"\n" + want + b"\n"), out.decode()


def test_keys_match_under_simple_case_folding(tmp_path):
    # The long s (U+017F) folds to s and the Kelvin sign (U+212A) to k.
    path = tmp_path / "ferrowire.json"
    path.write_text(EXAMPLE.replace('"port": 443,', '"port": 443, "HAND\u017FHA\u212AE-timeout": 12,'),
                    encoding="utf-8")
    rc, out, err = run(["--showcfg", "--mono", "--config", str(path)])
    assert (rc, err) == (0, b"")
    assert b'\n                "custom": "",\n                "handshake-timeout": 12\n            },\n' in out, \
        out.decode()
