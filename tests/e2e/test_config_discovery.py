"""Finding ferrowire.json without --config: home directory first, then beside the program."""
import os
import shutil
import stat

import pytest

from conftest import BIN, run, write

GOOD = '{"user": "%s"}\n'
NOT_FOUND = b"ABORTED: Cannot find configuration file.\n"


@pytest.fixture
def prog(tmp_path):
    """A copy of the program in a directory of its own, so that its directory is known."""
    d = tmp_path / "bin"
    d.mkdir()
    exe = d / "ferrowire"
    shutil.copy(BIN, exe)
    return exe


def standin(directory, name, body):
    """A stand-in command for the home directory fallbacks."""
    path = directory / name
    path.write_text("#!/bin/sh\n" + body)
    path.chmod(path.stat().st_mode | stat.S_IXUSR)


def shown_path(out):
    for line in out.split(b"\n"):
        if line.startswith(b"Configuration file: "):
            return line[len(b"Configuration file: "):].decode()
    return None


def test_home_directory_first(tmp_path, home, prog):
    write(home / "ferrowire.json", GOOD % "home")
    write(prog.parent / "ferrowire.json", GOOD % "exec")
    rc, out, err = run(["--showcfg", "--mono"], env={"HOME": str(home)}, binary=str(prog))
    assert (rc, err) == (0, b"")
    assert shown_path(out) == str(home / "ferrowire.json")
    assert b'"user": "home"' in out


def test_beside_the_executable(tmp_path, home, prog):
    write(prog.parent / "ferrowire.json", GOOD % "exec")
    rc, out, err = run(["--showcfg", "--mono"], env={"HOME": str(home)}, binary=str(prog))
    assert (rc, err) == (0, b"")
    assert shown_path(out) == str(prog.parent / "ferrowire.json")
    assert b'"user": "exec"' in out


def test_found_through_the_search_path(tmp_path, home, prog):
    write(prog.parent / "ferrowire.json", GOOD % "exec")
    env = {"HOME": str(home), "PATH": "%s:%s" % (prog.parent, os.environ.get("PATH", ""))}
    rc, out, err = run(["--showcfg", "--mono"], env=env, binary=str(prog), argv0="ferrowire")
    assert (rc, err) == (0, b"")
    assert shown_path(out) == str(prog.parent / "ferrowire.json")


@pytest.mark.parametrize("text,error", [
    ('{\n"user": "a"\n"group": "b"\n}\n', "Invalid quotatine mark (\") in line 3 of file {p}"),
    ('{"user": 1}', None),
])
def test_home_file_that_fails_ends_the_search(tmp_path, home, prog, text, error):
    path = write(home / "ferrowire.json", text)
    write(prog.parent / "ferrowire.json", GOOD % "exec")
    rc, out, err = run(["--showcfg", "--mono"], env={"HOME": str(home)}, binary=str(prog))
    assert rc == 3
    assert err.startswith(("ABORTED: Failed to read configuration file: %s.\n         Error: " % path).encode())
    if error:
        assert err.endswith(("Error: " + error.format(p=path) + ".\n").encode())
    assert b"Configuration file:" not in out


def test_home_directory_that_is_a_directory_is_fatal(tmp_path, home, prog):
    os.mkdir(home / "ferrowire.json")
    rc, _, err = run(["--showcfg", "--mono"], env={"HOME": str(home)}, binary=str(prog))
    p = str(home / "ferrowire.json")
    assert rc == 3
    assert err == ("ABORTED: Failed to read configuration file: %s.\n         Error: %s isn't a file.\n"
                   % (p, p)).encode()


def test_missing_include_counts_as_missing(tmp_path, home, prog):
    write(home / "ferrowire.json", "{\n%gone/tunnels.json\n}\n")
    rc, out, err = run(["--showcfg", "--mono"], env={"HOME": str(home)}, binary=str(prog))
    assert (rc, err) == (2, NOT_FOUND)
    write(prog.parent / "ferrowire.json", GOOD % "exec")
    rc, out, err = run(["--showcfg", "--mono"], env={"HOME": str(home)}, binary=str(prog))
    assert (rc, err) == (0, b"")
    assert shown_path(out) == str(prog.parent / "ferrowire.json")


def test_nothing_found(tmp_path, home, prog):
    # also when HOME names a directory that does not exist
    for h in [home, home / "missing"]:
        rc, out, err = run(["--showcfg", "--mono"], env={"HOME": str(h)}, binary=str(prog))
        assert (rc, err) == (2, NOT_FOUND)
        assert out.endswith(b"\n\n")


@pytest.mark.parametrize("home_value", [None, ""])
def test_home_from_getent(tmp_path, prog, home_value):
    fake = tmp_path / "passwd-home"
    write(fake / "ferrowire.json", GOOD % "getent")
    tools = tmp_path / "tools"
    tools.mkdir()
    standin(tools, "getent", 'echo "  someone:x:1000:1000:Some One:%s:/bin/sh:extra  "\n' % fake)
    env = {"PATH": "%s:%s" % (tools, os.environ.get("PATH", ""))}
    if home_value is not None:
        env["HOME"] = home_value
    rc, out, err = run(["--showcfg", "--mono"], env=env, binary=str(prog))
    assert (rc, err) == (0, b"")
    assert shown_path(out) == str(fake / "ferrowire.json")


def test_home_from_sh_when_getent_has_too_few_fields(tmp_path, prog):
    fake = tmp_path / "sh-home"
    write(fake / "ferrowire.json", GOOD % "sh")
    tools = tmp_path / "tools"
    tools.mkdir()
    standin(tools, "getent", 'echo "a:b:c:d:/wrong"\n')
    standin(tools, "sh", '[ "$1 $2" = "-c cd && pwd" ] || exit 9\necho "%s"\n' % fake)
    env = {"PATH": "%s:%s" % (tools, os.environ.get("PATH", ""))}
    rc, out, err = run(["--showcfg", "--mono"], env=env, binary=str(prog))
    assert (rc, err) == (0, b"")
    assert shown_path(out) == str(fake / "ferrowire.json")


def test_home_fallbacks_failing_give_warnings(tmp_path, prog):
    tools = tmp_path / "tools"
    tools.mkdir()
    # no getent on the path at all, and an sh that prints only blanks
    standin(tools, "sh", 'echo "   "\n')
    rc, out, err = run(["--showcfg", "--mono"], env={"PATH": str(tools)}, binary=str(prog))
    assert rc == 2
    assert err == (b"WARNING: Failed to fetch home path.\n"
                   b"         Error: Blank output when reading home directory..\n" + NOT_FOUND)

    # getent failing, and the program not found under the name it was started with
    standin(tools, "getent", "exit 2\n")
    rc, out, err = run(["--showcfg", "--mono"], env={"PATH": str(tools)}, binary=str(prog),
                       argv0="no-such-ferrowire")
    assert rc == 2
    assert err.startswith(b"WARNING: Failed to fetch home path.\n         Error: exit status 2.\n"
                          b"WARNING: Failed to fetch executable path.\n         Error: ")
    assert err.endswith(NOT_FOUND)
