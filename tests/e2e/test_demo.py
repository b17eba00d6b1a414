"""scripts/demo.sh with the built binary (DEMO_BIN, so nothing is built):
ten runs in a row pass in both modes, a tunnel that comes up late is waited
for, and a failed demo says why and exits 1. The demo's ports are fixed
(18080, 18081) and no other test uses them."""
import os
import re
import signal
import stat
import subprocess
import tempfile

import pytest

from harness import BIN

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
DEMO = os.path.join(ROOT, "scripts", "demo.sh")
PORTS = (18080, 18081)
LIMIT = 120


def listening(port):
    want = ":%04X" % port
    for name in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            lines = open(name).read().splitlines()[1:]
        except OSError:
            continue
        for line in lines:
            f = line.split()
            if f[3] == "0A" and f[1].endswith(want):
                return True
    return False


@pytest.fixture(autouse=True)
def free_ports():
    busy = [p for p in PORTS if listening(p)]
    if busy:
        pytest.skip("the demo's ports are in use here: %s" % busy)


def still_the_copy(pid):
    """Whether `pid` is still a running background copy (not a zombie, and
    not some other process that got the id since)."""
    try:
        stat = open("/proc/%d/stat" % pid).read()
        cmdline = open("/proc/%d/cmdline" % pid, "rb").read().split(b"\0")
    except OSError:
        return False
    return stat.rsplit(")", 1)[1].split()[0] != "Z" and b"--daemon" in cmdline


def run_demo(binary, mode):
    """Runs the demo once; returns (exit code, combined output). The demo
    and everything it started are gone when this returns."""
    env = dict(os.environ, DEMO_BIN=binary, DEMO_MODE=mode, DEMO_SECONDS="0",
               DEMO_WAIT_SECONDS="60")
    # Output goes to a file, not a pipe: a background copy the demo failed
    # to stop must not keep this test waiting.
    with tempfile.TemporaryFile() as f:
        proc = subprocess.Popen(["bash", DEMO], stdout=f, stderr=subprocess.STDOUT,
                                env=env, start_new_session=True)
        try:
            proc.wait(timeout=LIMIT)
        except subprocess.TimeoutExpired:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.wait()
        f.seek(0)
        out = f.read().decode(errors="replace")
    # The background copy runs in a session of its own: end it by its id
    # should the demo not have done so.
    for pid in re.findall(r"stop it with: kill (\d+)", out):
        if still_the_copy(int(pid)):
            os.kill(int(pid), signal.SIGKILL)
    return proc.returncode, out


ANSWER = "demo: the backend answered through the tunnel: 'hello through the tunnel\\n'\n"


def test_ten_runs_in_a_row():
    for i in range(10):
        mode = "foreground" if i % 2 == 0 else "background"
        code, out = run_demo(BIN, mode)
        assert (code, ANSWER in out) == (0, True), "run %d (%s):\n%s" % (i + 1, mode, out)
        assert not any(listening(p) for p in PORTS), "run %d left a port listening" % (i + 1)


@pytest.mark.parametrize("mode", ["foreground", "background"])
def test_waits_for_a_tunnel_that_listens_late(mode, tmp_path):
    slow = tmp_path / "slow-ferrowire"
    # One second between start and listening: far more than the demo needs
    # to reach its first send.
    slow.write_text("#!/bin/sh\nsleep 1\nexec %s \"$@\"\n" % BIN)
    slow.chmod(slow.stat().st_mode | stat.S_IXUSR)
    code, out = run_demo(str(slow), mode)
    assert (code, ANSWER in out) == (0, True), out


def test_a_program_that_never_listens_fails_the_demo(tmp_path):
    broken = tmp_path / "broken-ferrowire"
    broken.write_text("#!/bin/sh\nexit 4\n")
    broken.chmod(broken.stat().st_mode | stat.S_IXUSR)
    code, out = run_demo(str(broken), "foreground")
    assert code == 1
    assert re.search(r"^demo: the tunnel \(pid \d+\) ended before listening on port 18080$",
                     out, re.M), out
    assert not any(listening(p) for p in PORTS)


def test_a_port_in_use_is_named():
    import socket
    with socket.socket() as s:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind(("127.0.0.1", 18081))
        s.listen(1)
        code, out = run_demo(BIN, "foreground")
    assert (code, out) == (1, "demo: port 18081 is in use: stop what listens there "
                              "(an earlier demo?) and try again\n")
