"""The account that runs the tunnels: started as root, the background copy and
--foreground run as the configured account with only CAP_NET_BIND_SERVICE;
the background copy accepts only a hand-off file that is its own."""
import json
import os
import random
import shutil
import socket
import stat
import tempfile

import pytest

from conftest import run, write
from harness import free_port, tunnel, wait_until
from test_daemon import copy_pid, kill_copy, round_trip, wait_gone

NOBODY = 65534
ONLY_BIND = "0000000000000400"  # CAP_NET_BIND_SERVICE alone
as_root = pytest.mark.skipif(os.geteuid() != 0, reason="needs root to start as root")


def low_port():
    """A port below 1024 that nothing on loopback uses right now."""
    for port in random.sample(range(600, 1024), 424):
        with socket.socket() as s:
            try:
                s.bind(("127.0.0.1", port))
                return port
            except OSError:
                continue
    pytest.skip("no free port below 1024")


def status(path):
    """The fields of a /proc/.../status file."""
    with open(path) as f:
        return dict(line.rstrip("\n").split(":\t", 1) for line in f if ":\t" in line)


@pytest.fixture
def reachable():
    """A directory tree other accounts can reach (pytest's own is private):
    (base, temporary directory for the hand-off, environment)."""
    base = tempfile.mkdtemp(prefix="fw-account-")
    os.chmod(base, 0o755)
    tmpdir = os.path.join(base, "tmpdir")
    os.mkdir(tmpdir)
    os.chmod(tmpdir, 0o1777)
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "TMPDIR": tmpdir, "HOME": base}
    yield base, tmpdir, env
    shutil.rmtree(base)


def account_config(base, port, backend_port, user, group):
    cfg = {"user": user, "group": group, "tunnels": [tunnel(port, backend_port)]}
    return write(os.path.join(base, "ferrowire.json"), json.dumps(cfg))


def assert_runs_as(fields, uid, gid, groups):
    assert fields["Uid"].split() == [str(uid)] * 4
    assert fields["Gid"].split() == [str(gid)] * 4
    assert sorted(int(g) for g in fields["Groups"].split()) == sorted(set(groups))
    for caps in ("CapInh", "CapPrm", "CapEff", "CapBnd", "CapAmb"):
        assert fields[caps] == ONLY_BIND, (caps, fields[caps])
    assert fields["NoNewPrivs"] == "1"


@as_root
@pytest.mark.parametrize("group, gid", [("", NOBODY), ("daemon", 1)], ids=["primary group", "named group"])
def test_background_copy_runs_as_the_account(reachable, started, backends, group, gid):
    base, tmpdir, env = reachable
    backend = backends()
    port = low_port()
    cfg = account_config(base, port, backend.port, "nobody", group)
    bg = started(cfg, mode=None, extra=("--show-pid",), env=env)
    pid = None
    try:
        assert bg.finish(30) == 0
        pid = copy_pid(bg)
        bg.wait_for("SUCCESS: Start successfully.\n")
        assert_runs_as(status(f"/proc/{pid}/status"), NOBODY, gid, os.getgrouplist("nobody", gid))
        # The port below 1024 was opened by the account itself.
        payload = os.urandom(100000)
        assert round_trip(port, payload) == payload
        assert os.listdir(tmpdir) == []
        assert b"WARNING" not in bg.err and b"ABORTED" not in bg.err
    finally:
        kill_copy(pid)
        if pid:
            assert wait_gone(pid)


@as_root
def test_foreground_switches_after_listening(reachable, started, backends):
    base, _, env = reachable
    backend = backends()
    port = low_port()
    cfg = account_config(base, port, backend.port, "nobody", "")
    fw = started(cfg, mode="--foreground", env=env)
    fw.wait_listening(port)
    payload = os.urandom(100000)
    assert round_trip(port, payload) == payload
    # Every thread of the process, the event loops included.
    for task in os.listdir(f"/proc/{fw.proc.pid}/task"):
        assert_runs_as(status(f"/proc/{fw.proc.pid}/task/{task}/status"), NOBODY, NOBODY,
                       os.getgrouplist("nobody", NOBODY))
    assert fw.err == b"SUCCESS: Start successfully.\n"


@as_root
def test_foreground_as_root_for_root_keeps_its_rights(reachable, started, backends):
    base, _, env = reachable
    backend = backends()
    port = free_port()
    cfg = account_config(base, port, backend.port, "root", "")
    fw = started(cfg, mode="--foreground", env=env)
    fw.wait_listening(port)
    fields = status(f"/proc/{fw.proc.pid}/status")
    mine = status("/proc/self/status")
    assert fields["Uid"].split() == ["0"] * 4
    assert (fields["CapEff"], fields["CapBnd"]) == (mine["CapEff"], mine["CapBnd"])


def refused_cases(tmpdir, outside):
    """(name, hand-off path, its expected error, needs root) after setting up
    each file."""
    good = write(os.path.join(outside, "good.json"), '{"tunnels": []}')
    os.chmod(good, 0o600)
    cases = []

    link = os.path.join(tmpdir, "ferrowire-1")
    os.symlink(good, link)
    cases.append(("symbolic link", link, f"{link} is a symbolic link"))

    if os.geteuid() == 0:
        foreign = write(os.path.join(tmpdir, "ferrowire-2"), '{"tunnels": []}')
        os.chmod(foreign, 0o600)
        os.chown(foreign, NOBODY, NOBODY)
        cases.append(("other owner", foreign,
                      f"{foreign} is owned by user id {NOBODY}, not by this account (0)"))

    loose = write(os.path.join(tmpdir, "ferrowire-3"), '{"tunnels": []}')
    os.chmod(loose, 0o640)
    cases.append(("mode", loose, f"{loose} has permission bits 0640, not 0600"))

    linked = write(os.path.join(tmpdir, "ferrowire-4"), '{"tunnels": []}')
    os.chmod(linked, 0o600)
    os.link(linked, os.path.join(outside, "second-name"))
    cases.append(("two links", linked, f"{linked} has 2 links, not 1"))

    fifo = os.path.join(tmpdir, "ferrowire-5")
    os.mkfifo(fifo, 0o600)
    cases.append(("fifo", fifo, f"{fifo} isn't a regular file"))
    return cases


def test_hand_off_file_that_is_not_its_own_is_refused(tmp_path):
    tmpdir = tmp_path / "tmpdir"
    tmpdir.mkdir()
    outside = tmp_path / "outside"
    outside.mkdir()
    env = {"TMPDIR": str(tmpdir), "HOME": str(tmp_path)}
    for name, path, error in refused_cases(str(tmpdir), str(outside)):
        rc, out, err = run(["--daemon", "--mono", "--config", path], env=env, timeout=30)
        assert (rc, out) == (3, b"\n\n"), (name, rc, err)
        assert err == (f"ABORTED: Failed to read configuration file: {path}.\n"
                       f"         Error: {error}.\n").encode(), name
        # Not its file: left where it is.
        assert os.path.lexists(path), name
    assert os.path.exists(outside / "good.json")
