"""Default mode: the hand-off file and the background copy."""
import json
import shutil
import tempfile
import os
import re
import signal
import socket
import subprocess
import threading
import time

import pytest

from conftest import BIN, run, write


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class EchoBackend:
    """Echoes every byte back, one thread per client; ends with stop()."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(16)
        self.port = self.sock.getsockname()[1]
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        while True:
            try:
                c, _ = self.sock.accept()
            except OSError:
                return
            threading.Thread(target=self._echo, args=(c,), daemon=True).start()

    @staticmethod
    def _echo(c):
        with c:
            while True:
                data = c.recv(65536)
                if not data:
                    return
                c.sendall(data)

    def stop(self):
        self.sock.close()


def round_trip(port, payload, timeout=10):
    deadline = time.time() + timeout
    while True:
        try:
            s = socket.create_connection(("127.0.0.1", port), timeout=timeout)
            break
        except OSError:
            if time.time() > deadline:
                raise
            time.sleep(0.05)
    with s:
        s.sendall(payload)
        s.shutdown(socket.SHUT_WR)
        got = b""
        while True:
            d = s.recv(65536)
            if not d:
                return got
            got += d


def pid_alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    # A zombie still answers kill(0); look at its state too.
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().split(")")[-1].split()[0] != "Z"
    except FileNotFoundError:
        return False


def wait_gone(pid, timeout=10):
    deadline = time.time() + timeout
    while time.time() < deadline:
        if not pid_alive(pid):
            return True
        time.sleep(0.05)
    return False


class Background:
    """Runs ferrowire in the default mode with stdout and stderr in files
    (the background copy keeps them open after the foreground exits)."""

    def __init__(self, tmp_path, args, env, stdin=b""):
        self.out_path = tmp_path / "stdout"
        self.err_path = tmp_path / "stderr"
        with open(self.out_path, "wb") as out, open(self.err_path, "wb") as err:
            proc = subprocess.run([BIN, *args], input=stdin, stdout=out, stderr=err, env=env, timeout=30)
        self.rc = proc.returncode
        self.pid = None

    def stdout(self):
        return self.out_path.read_bytes()

    def stderr(self):
        return self.err_path.read_bytes()

    def wait_pid(self, timeout=10):
        deadline = time.time() + timeout
        while time.time() < deadline:
            m = re.search(rb"FerroWire PID: (\d+)\n", self.stdout())
            if m:
                self.pid = int(m.group(1))
                return self.pid
            time.sleep(0.05)
        raise AssertionError("no PID line: %r / %r" % (self.stdout(), self.stderr()))

    def wait_stderr(self, text, timeout=10):
        deadline = time.time() + timeout
        while time.time() < deadline:
            if text in self.stderr():
                return
            time.sleep(0.05)
        raise AssertionError("%r not in %r" % (text, self.stderr()))

    def kill(self):
        if self.pid and pid_alive(self.pid):
            os.kill(self.pid, signal.SIGKILL)


@pytest.fixture
def env(tmp_path):
    tmpdir = tmp_path / "tmpdir"
    tmpdir.mkdir()
    home = tmp_path / "home"
    home.mkdir()
    return {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "TMPDIR": str(tmpdir), "HOME": str(home)}


def plain_config(tmp_path, backend_port, listen_port, extra=None):
    cfg = {"tunnels": [{"listen": {"address": "127.0.0.1", "port": listen_port},
                        "connect": {"address": "127.0.0.1", "port": backend_port, "timeout": 5}}]}
    if extra:
        cfg.update(extra)
    return write(tmp_path / "cfg" / "ferrowire.json", json.dumps(cfg, indent=4))


def test_default_mode_hands_off_to_a_background_copy(tmp_path, env):
    backend = EchoBackend()
    port = free_port()
    cfg = plain_config(tmp_path, backend.port, port)
    bg = Background(tmp_path, ["--mono", "--show-pid", "--config", cfg], env)
    try:
        assert bg.rc == 0
        pid = bg.wait_pid()
        out = bg.stdout()
        # Banner, line feed, the foreground's closing line feed; the copy's
        # own line feed and PID line come in whatever order the two ran.
        assert out.startswith(b"\nFerroWire (version 1.1, build 6137)\n\n")
        assert sorted(out[len(b"\nFerroWire (version 1.1, build 6137)\n"):].split(b"\n")) == \
            sorted([b""] * 5 + [b"FerroWire PID: %d" % pid])
        bg.wait_stderr(b"SUCCESS: Start successfully.\n")
        payload = os.urandom(200000)
        assert round_trip(port, payload) == payload
        # The copy removed its hand-off file.
        assert os.listdir(env["TMPDIR"]) == []
        # It runs in a session of its own.
        assert os.getsid(pid) == pid
        os.kill(pid, signal.SIGTERM)
        assert wait_gone(pid)
    finally:
        bg.kill()
        backend.stop()


def test_configuration_without_tunnels_runs_in_the_background(tmp_path, env):
    cfg = write(tmp_path / "ferrowire.json", '{ "user": "" }\n')
    bg = Background(tmp_path, ["--mono", "--show-pid", "--config", cfg], env)
    try:
        assert bg.rc == 0
        pid = bg.wait_pid()
        bg.wait_stderr(b"SUCCESS: Start successfully.\n")
        time.sleep(0.3)
        assert pid_alive(pid), bg.stderr()
        assert b"ABORTED" not in bg.stderr()
        assert os.listdir(env["TMPDIR"]) == []
        os.kill(pid, signal.SIGTERM)
        assert wait_gone(pid)
    finally:
        bg.kill()


@pytest.mark.parametrize("extra, name", [({"user": "no-such-user-fw"}, "no-such-user-fw"),
                                         ({"user": "root", "group": "no-such-group-fw"}, "root")])
def test_unknown_account_ends_with_4_and_leaves_no_file(tmp_path, env, extra, name):
    cfg = plain_config(tmp_path, free_port(), free_port(), extra)
    rc, out, err = run(["--mono", "--config", cfg], env=env)
    assert rc == 4
    assert err.startswith(b"ABORTED: Failed to get user %s information.\n         Error: " % name.encode())
    assert os.listdir(env["TMPDIR"]) == []


@pytest.mark.skipif(os.geteuid() != 0, reason="needs root to run the program as another account")
def test_refused_owner_change_leaves_no_file(env):
    # An unprivileged process may not give the file to root. Everything it
    # needs lies in a directory that account can reach.
    base = tempfile.mkdtemp(prefix="fw-owner-")
    try:
        os.chmod(base, 0o755)
        tmpdir = os.path.join(base, "tmpdir")
        os.mkdir(tmpdir)
        os.chmod(tmpdir, 0o777)
        cfg = write(os.path.join(base, "ferrowire.json"), json.dumps({"user": "root", "tunnels": []}))
        os.chmod(cfg, 0o644)
        env = dict(env, TMPDIR=tmpdir, HOME=base)
        proc = subprocess.run(["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", BIN, "--mono",
                               "--config", cfg], env=env, capture_output=True, timeout=30)
        assert proc.returncode == 4, proc.stderr
        assert re.match(rb"ABORTED: Failed to create temporary file\.\n         Error: chown \S+/ferrowire-\d+: "
                        rb"Operation not permitted\.\n$", proc.stderr), proc.stderr
        assert os.listdir(tmpdir) == []
    finally:
        shutil.rmtree(base)


def test_daemon_requires_config(tmp_path, env):
    write(os.path.join(env["HOME"], "ferrowire.json"), '{"tunnels": []}')
    rc, out, err = run(["--daemon", "--mono"], env=env)
    assert (rc, out, err) == (1, b"\n\n", b"ABORTED: The --config option is required.\n")


def test_daemon_leaves_a_file_outside_the_temporary_directory(tmp_path, env):
    cfg = write(tmp_path / "ferrowire.json", '{"tunnels": [{"listen": {"address": "127.0.0.1", "port": -1}}]}')
    rc, out, err = run(["--daemon", "--mono", "--config", cfg], env=env)
    assert rc == 4
    assert err.endswith(b"ABORTED: No tunnels were activated.\n")
    assert os.path.exists(cfg)


def test_undecodable_hand_off_file_is_removed(tmp_path, env):
    path = os.path.join(env["TMPDIR"], "ferrowire-123")
    write(path, '{"user": 1}')
    rc, out, err = run(["--daemon", "--mono", "--config", path], env=env)
    assert rc == 3
    assert err.startswith(b"ABORTED: Failed to read configuration file: %s.\n" % path.encode())
    assert not os.path.exists(path)
