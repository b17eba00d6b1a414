"""The account that runs the tunnels: started as root, the background copy and
--foreground run as the configured account with only CAP_NET_BIND_SERVICE,
taken on once the listeners are bound; the hand-off file stays with the
account that started the program, and the background copy accepts only a
hand-off file that is its own."""
import fcntl
import json
import os
import random
import re
import resource
import shutil
import socket
import stat
import subprocess
import sys
import tempfile
import termios

import pytest

from conftest import BIN, run, write
from harness import free_port, tunnel, wait_until
from test_daemon import copy_pid, kill_copy, pid_alive, round_trip, wait_gone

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

    folder = os.path.join(tmpdir, "ferrowire-6")
    os.mkdir(folder, 0o700)
    cases.append(("directory", folder, f"{folder} isn't a file"))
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


# Runs as nobody beside the hand-off: watches the directory (inotify, and a
# listing on every turn as a second way) and tries to open every name in it
# for reading and for writing until `stop` exists. Prints, as JSON, what it
# saw (owner and mode, null when the name was already gone) and what it
# opened.
WATCHER = r"""
import ctypes, json, os, select, struct, sys
directory, stop = sys.argv[1], sys.argv[2]
libc = ctypes.CDLL(None, use_errno=True)
ino = libc.inotify_init1(os.O_NONBLOCK)
# IN_MODIFY, IN_ATTRIB, IN_CLOSE_WRITE, IN_MOVED_TO, IN_CREATE
assert libc.inotify_add_watch(ino, directory.encode(), 0x2 | 0x4 | 0x8 | 0x80 | 0x100) >= 0
seen, opened = {}, []
print("ready", flush=True)
while not os.path.exists(stop):
    names = set(os.listdir(directory))
    if select.select([ino], [], [], 0.001)[0]:
        buf = os.read(ino, 65536)
        i = 0
        while i < len(buf):
            length = struct.unpack_from("iIII", buf, i)[3]
            names.add(buf[i + 16:i + 16 + length].rstrip(b"\0").decode())
            i += 16 + length
    for name in names:
        path = os.path.join(directory, name)
        try:
            st = os.lstat(path)
            seen.setdefault(name, [st.st_uid, st.st_mode & 0o7777])
        except OSError:
            seen.setdefault(name, None)
        for flags in (os.O_RDONLY, os.O_WRONLY):
            try:
                os.close(os.open(path, flags | os.O_NONBLOCK | os.O_NOFOLLOW))
                opened.append([name, flags])
            except OSError:
                pass
print(json.dumps({"seen": seen, "opened": opened}), flush=True)
"""


def as_nobody():
    os.setgroups([])
    os.setresgid(NOBODY, NOBODY, NOBODY)
    os.setresuid(NOBODY, NOBODY, NOBODY)


def hand_off(cfg, env, stdin=subprocess.DEVNULL, preexec_fn=None):
    """Runs the default mode with --show-pid; returns (exit code, copy's pid
    or None, stdout path, stderr path)."""
    out_path = os.path.join(os.path.dirname(cfg), "stdout")
    err_path = os.path.join(os.path.dirname(cfg), "stderr")
    with open(out_path, "wb") as out, open(err_path, "wb") as err:
        proc = subprocess.run([BIN, "--mono", "--show-pid", "--config", cfg], stdin=stdin, stdout=out,
                              stderr=err, env=env, timeout=30, preexec_fn=preexec_fn)
    pid = None
    if proc.returncode == 0:
        wait_until(lambda: b"FerroWire PID: " in open(out_path, "rb").read(), 10)
        m = re.search(rb"FerroWire PID: (\d+)\n", open(out_path, "rb").read())
        pid = int(m.group(1)) if m else None
    return proc.returncode, pid, out_path, err_path


def started_copy(pid, err_path):
    """Waits for the copy's start report."""
    ok = wait_until(lambda: b"Start successfully." in open(err_path, "rb").read() or not pid_alive(pid), 10)
    errors = open(err_path, "rb").read()
    assert ok and b"Start successfully." in errors, errors
    return errors


@pytest.fixture
def for_nobody(reachable, backends):
    """A tunnel on a low port to an echo backend, configured for "nobody":
    (base, temporary directory, environment, port, configuration path)."""
    base, tmpdir, env = reachable
    backend = backends()
    port = low_port()
    return base, tmpdir, env, port, account_config(base, port, backend.port, "nobody", "")


@as_root
def test_account_of_the_tunnels_never_gets_the_hand_off_file(for_nobody):
    base, tmpdir, env, port, cfg = for_nobody
    stop = os.path.join(base, "stop")
    watcher = subprocess.Popen([sys.executable, "-c", WATCHER, tmpdir, stop], stdout=subprocess.PIPE,
                               stdin=subprocess.DEVNULL, preexec_fn=as_nobody, cwd="/")
    pid = None
    try:
        assert watcher.stdout.readline() == b"ready\n"
        rc, pid, _, err_path = hand_off(cfg, env)
        assert rc == 0 and pid, open(err_path, "rb").read()
        started_copy(pid, err_path)
        assert wait_until(lambda: os.listdir(tmpdir) == [], 10)
        payload = os.urandom(10000)
        assert round_trip(port, payload) == payload
    finally:
        write(stop, "")
        report = json.loads(watcher.communicate(timeout=10)[0])
        kill_copy(pid)
    # The watcher did see the file come and go, and it never belonged to
    # the account it watched as.
    assert report["seen"], report
    assert all(v is None or v == [0, 0o600] for v in report["seen"].values()), report
    assert report["opened"] == [], report


@as_root
def test_temporary_directory_only_root_can_enter(for_nobody):
    base, tmpdir, env, port, cfg = for_nobody
    os.chmod(tmpdir, 0o700)
    rc, pid, _, err_path = hand_off(cfg, env)
    try:
        assert rc == 0 and pid, open(err_path, "rb").read()
        assert started_copy(pid, err_path) == b"SUCCESS: Start successfully.\n"
        assert_runs_as(status(f"/proc/{pid}/status"), NOBODY, NOBODY, os.getgrouplist("nobody", NOBODY))
        payload = os.urandom(100000)
        assert round_trip(port, payload) == payload
        assert os.listdir(tmpdir) == []
    finally:
        kill_copy(pid)


@as_root
def test_background_copy_keeps_its_memory_and_terminal_to_itself(for_nobody):
    base, tmpdir, env, port, cfg = for_nobody
    # Started from a terminal that is the controlling one, with core files
    # allowed: the copy must give up both.
    leader, follower = os.openpty()

    def on_terminal():
        os.setsid()
        fcntl.ioctl(follower, termios.TIOCSCTTY, 0)
        resource.setrlimit(resource.RLIMIT_CORE, (1 << 20, 1 << 20))

    pid = None
    try:
        rc, pid, _, err_path = hand_off(cfg, env, stdin=follower, preexec_fn=on_terminal)
        assert rc == 0 and pid, open(err_path, "rb").read()
        started_copy(pid, err_path)
        assert_runs_as(status(f"/proc/{pid}/status"), NOBODY, NOBODY, os.getgrouplist("nobody", NOBODY))
        with open(f"/proc/{pid}/limits") as f:
            core = [line.split()[4:6] for line in f if line.startswith("Max core file size")]
        assert core == [["0", "0"]]
        # Not dumpable: its /proc files stay root's, and a process of its
        # own account can neither read its environment nor its memory.
        assert os.stat(f"/proc/{pid}/status").st_uid == 0
        probe = ("import sys\nfor p in sys.argv[1:]:\n"
                 "    try:\n        open(p, 'rb').read(1); print('read', p)\n"
                 "    except OSError as e:\n        print(type(e).__name__, p)\n")
        got = subprocess.run([sys.executable, "-c", probe, f"/proc/{pid}/environ", f"/proc/{pid}/mem"],
                             capture_output=True, preexec_fn=as_nobody, cwd="/", timeout=30)
        assert got.stdout.decode().split() == ["PermissionError", f"/proc/{pid}/environ",
                                               "PermissionError", f"/proc/{pid}/mem"], got
        assert os.readlink(f"/proc/{pid}/fd/0") == "/dev/null"
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        assert (int(fields[3]), int(fields[4])) == (pid, 0)  # session leader, no terminal
        payload = os.urandom(10000)
        assert round_trip(port, payload) == payload
    finally:
        os.close(leader)
        os.close(follower)
        kill_copy(pid)


@as_root
def test_unprivileged_hand_off_keeps_its_own_account(reachable):
    # The file is never given away: an account that names another in "user"
    # hands off to a copy of its own account, as --foreground runs as itself.
    base, tmpdir, env = reachable
    port = free_port()
    cfg = write(os.path.join(base, "ferrowire.json"),
                json.dumps({"user": "root", "tunnels": [tunnel(port, free_port())]}))
    os.chmod(cfg, 0o644)
    rc, pid, _, err_path = hand_off(cfg, env, preexec_fn=as_nobody)
    try:
        assert rc == 0 and pid, open(err_path, "rb").read()
        assert started_copy(pid, err_path) == b"SUCCESS: Start successfully.\n"
        assert status(f"/proc/{pid}/status")["Uid"].split() == [str(NOBODY)] * 4
        assert os.listdir(tmpdir) == []
    finally:
        kill_copy(pid)


def test_daemon_leaves_its_terminal(tmp_path):
    # Started by hand as the leader of a terminal's session, which cannot
    # start a session of its own: it gives the terminal up in place.
    port = free_port()
    cfg = write(tmp_path / "ferrowire.json", json.dumps({"tunnels": [tunnel(port, free_port())]}))
    os.chmod(cfg, 0o600)
    leader_fd, follower = os.openpty()

    def on_terminal():
        os.setsid()
        fcntl.ioctl(follower, termios.TIOCSCTTY, 0)

    err_path = tmp_path / "stderr"
    proc = None
    try:
        with open(err_path, "wb") as err:
            proc = subprocess.Popen([BIN, "--daemon", "--mono", "--show-pid", "--config", cfg], stdin=follower,
                                    stdout=subprocess.PIPE, stderr=err, preexec_fn=on_terminal)
        line = b""
        while b"FerroWire PID" not in line:
            line = proc.stdout.readline()
            assert line, err_path.read_bytes()
        pid = int(line.split()[-1])
        assert wait_until(lambda: b"Start successfully." in err_path.read_bytes(), 10), err_path.read_bytes()
        with open(f"/proc/{pid}/stat") as f:
            assert int(f.read().rsplit(")", 1)[1].split()[4]) == 0
        kill_copy(pid)
        assert wait_gone(pid)
    finally:
        os.close(leader_fd)
        os.close(follower)
        if proc and proc.poll() is None:
            proc.kill()
        if proc:
            proc.wait(timeout=10)
