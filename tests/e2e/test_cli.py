"""Command line, mutual exclusion and the two screens, byte for byte."""
import os

import pytest

from conftest import BIN, run

BANNER_MONO = b"\nFerroWire (version 1.1, build 6137)\n"
BANNER_COLOUR = (b"\n\x1b[38;5;13;1mFerroWire \x1b[0m(version \x1b[38;5;27m1.1\x1b[0m, "
                 b"build \x1b[38;5;33m6137\x1b[0m)\n")

LISTING = (
    "Usage of {prog}:\n"
    "  -config string\n    \tSpecify a configuration file.\n"
    "  -daemon\n    \tCreate fork process with configured user and group (internal used).\n"
    "  -foreground\n    \tRunning in the foreground, don't create fork process.\n"
    "  -help\n    \tDisplay the usage.\n"
    "  -mono\n    \tDisable to colorize the output.\n"
    "  -passphrase\n    \tWhether to display pass phrase when displaying configuration.\n"
    "  -show-pid\n    \tShow process ID.\n"
    "  -showcfg\n    \tShow current configuration.\n"
    "  -version\n    \tDisplay version information.\n")

EXCLUSIVE_MONO = (b"ABORTED: Option --foreground, --daemon, --showcfg, --help, and --version "
                  b"are mutually exclusive.\n")


def listing(prog=BIN):
    return LISTING.format(prog=prog).encode()


def test_version_mono_and_colour():
    assert run(["--version", "--mono"]) == (0, BANNER_MONO + b"\n\n", b"")
    assert run(["-version"]) == (0, BANNER_COLOUR + b"\n\n", b"")


def test_version_reads_no_configuration(tmp_path):
    rc, out, err = run(["--version", "--mono", "--config", str(tmp_path / "missing.json")])
    assert (rc, out, err) == (0, BANNER_MONO + b"\n\n", b"")


@pytest.mark.parametrize("args, message", [
    (["--bogus"], "flag provided but not defined: -bogus"),
    (["-x=1"], "flag provided but not defined: -x"),
    (["--config"], "flag needs an argument: -config"),
    (["--mono=yes"], 'invalid boolean value "yes" for -mono: parse error'),
    (["--mono=\t"], 'invalid boolean value "\\t" for -mono: parse error'),
    (["---mono"], "bad flag syntax: ---mono"),
    (["-=mono"], "bad flag syntax: -=mono"),
    (["--version", "--nope"], "flag provided but not defined: -nope"),
])
def test_malformed_command_line(args, message):
    rc, out, err = run(args)
    assert rc == 2
    assert out == b""
    assert err == message.encode() + b"\n" + listing()


@pytest.mark.parametrize("arg", ["-h", "--h"])
def test_h_prints_listing(arg):
    assert run([arg]) == (0, b"", listing())


def test_listing_shows_program_name_as_typed(tmp_path):
    rc, out, err = run(["-h"], argv0="ferrowire-as-typed")
    assert (rc, err) == (0, listing("ferrowire-as-typed"))


@pytest.mark.parametrize("args", [
    ["--help", "--version"],
    ["--foreground", "--daemon"],
    ["--showcfg", "--help"],
    ["--daemon=true", "--foreground"],
    ["--daemon", "--version"],
])
def test_modes_are_mutually_exclusive(args):
    assert run(args + ["--mono"]) == (1, b"\n", EXCLUSIVE_MONO)


def test_mutual_exclusion_colour():
    rc, out, err = run(["--help", "--version"])
    assert (rc, out) == (1, b"\n")
    assert err == (b"\x1b[38;5;124;1mABORTED: \x1b[0;38;5;9mOption --foreground, --daemon, --showcfg, "
                   b"--help, and --version are mutually exclusive.\x1b[0m\n")


def test_switch_turned_off_does_not_count():
    rc, out, err = run(["--foreground=false", "--version", "--mono"])
    assert (rc, out, err) == (0, BANNER_MONO + b"\n\n", b"")


@pytest.mark.parametrize("args", [
    ["--", "--version", "--help"],          # "--" ends the options
    ["extra", "--help", "--version"],       # so does the first non-option
    ["-", "--help", "--version"],           # and a lone "-"
])
def test_options_end(args, tmp_path):
    # Nothing after the end counts, so no mode conflict and no version mode:
    # the program goes on to look for a configuration (none here).
    rc, out, err = run(["--mono"] + args, env={"HOME": str(tmp_path)})
    assert rc == 2
    assert err.endswith(b"ABORTED: Cannot find configuration file.\n")


def test_config_takes_next_argument_whatever_it_is(tmp_path):
    # "--mono" is taken as the path, so mono stays off: the report is coloured.
    rc, out, err = run(["--showcfg", "--config", "--mono"], cwd=tmp_path)
    assert rc == 3
    assert b"\x1b[" in err and b"--mono" in err


def test_help_screen_is_coloured_even_with_mono(tmp_path):
    rc, out, err = run(["--help", "--mono"])
    assert rc == 0 and err == b""
    assert out.startswith(BANNER_MONO + b"\n\x1b[1mUsage:\x1b[0m\n\n")
    assert out.endswith(b"     Disable to colorize the output.\n\n\n")
    exec_dir = os.path.dirname(BIN).encode()
    line = b"      - \x1b[38;5;27m" + exec_dir + b"/ferrowire.json\x1b[0m\n        (directory where the command is located)\n"
    assert out.count(line) == 2
    assert b"\x1b[1m1. \x1b[0;34;1mferrowire\x1b[0m \x1b[31m--config\x1b[0m\x1b[38;5;28m=\x1b[0m<\x1b[35mCONFIG_FILE\x1b[0m> [\x1b[31m--mono\x1b[0m] [\x1b[31m--foreground\x1b[0m] [\x1b[31m--show-pid\x1b[0m] [\x1b[31m--daemon\x1b[0m]\n\n" in out
    assert b"   \x1b[31m--version\x1b[0m\n      Display version information.\n\n" in out


def test_help_screen_fallback_when_program_cannot_be_found(tmp_path):
    # Started under a bare name that is not on PATH: the directory line
    # switches to its fallback form.
    rc, out, err = run(["--help"], argv0="no-such-ferrowire-name", env={"PATH": str(tmp_path)})
    assert rc == 0
    fallback = b"      - \x1b[38;5;27mferrowire.json\x1b[0m in the directory where the command is located\n"
    assert out.count(fallback) == 2


def test_daemon_prints_no_banner_but_the_line_feed(tmp_path):
    rc, out, err = run(["--daemon", "--mono"], env={"HOME": str(tmp_path)})
    assert (rc, out) == (2, b"\n\n")
    assert err == b"ABORTED: Cannot find configuration file.\n"
