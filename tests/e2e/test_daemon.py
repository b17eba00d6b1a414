"""Default mode: the hand-off file and the background copy."""
import json
import os
import re
import signal
import socket
import subprocess
import time

import pytest

from certs import CertFactory
from conftest import BIN, run, write
from harness import free_port, read_all, threads_sleeping, tunnel, wait_until
from tls_peers import client_ctx, tls_echo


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
        return read_all(s)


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


def copy_pid(fw, timeout=10):
    """The PID the background copy of `fw` shows on stdout."""
    deadline = time.time() + timeout
    while time.time() < deadline:
        m = re.search(rb"FerroWire PID: (\d+)\n", fw.out)
        if m:
            return int(m.group(1))
        time.sleep(0.05)
    raise AssertionError("no PID line: %r / %r" % (fw.out, fw.err))


def kill_copy(pid):
    if pid and pid_alive(pid):
        os.kill(pid, signal.SIGKILL)


@pytest.fixture
def env(tmp_path):
    tmpdir = tmp_path / "tmpdir"
    tmpdir.mkdir()
    home = tmp_path / "home"
    home.mkdir()
    return {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "TMPDIR": str(tmpdir), "HOME": str(home)}


def plain_config(tmp_path, backend_port, listen_port, extra=None):
    cfg = {"tunnels": [tunnel(listen_port, backend_port)]}
    if extra:
        cfg.update(extra)
    return write(tmp_path / "cfg" / "ferrowire.json", json.dumps(cfg, indent=4))


def test_default_mode_hands_off_to_a_background_copy(tmp_path, env, started, backends):
    backend = backends()
    port = free_port()
    cfg = plain_config(tmp_path, backend.port, port)
    bg = started(cfg, mode=None, extra=("--show-pid",), env=env)
    pid = None
    try:
        assert bg.finish(30) == 0
        pid = copy_pid(bg)
        out = bg.out
        # Banner, line feed, the foreground's closing line feed; the copy's
        # own line feed and PID line come in whatever order the two ran.
        assert out.startswith(b"\nFerroWire (version 1.1, build 6137)\n\n")
        assert sorted(out[len(b"\nFerroWire (version 1.1, build 6137)\n"):].split(b"\n")) == \
            sorted([b""] * 5 + [b"FerroWire PID: %d" % pid])
        bg.wait_for("SUCCESS: Start successfully.\n")
        payload = os.urandom(200000)
        assert round_trip(port, payload) == payload
        # The copy removed its hand-off file.
        assert os.listdir(env["TMPDIR"]) == []
        # It runs in a session of its own.
        assert os.getsid(pid) == pid
        os.kill(pid, signal.SIGTERM)
        assert wait_gone(pid)
    finally:
        kill_copy(pid)


def test_configuration_without_tunnels_runs_in_the_background(tmp_path, env, started):
    cfg = write(tmp_path / "ferrowire.json", '{ "user": "" }\n')
    bg = started(cfg, mode=None, extra=("--show-pid",), env=env)
    pid = None
    try:
        assert bg.finish(30) == 0
        pid = copy_pid(bg)
        bg.wait_for("SUCCESS: Start successfully.\n")
        assert wait_until(lambda: threads_sleeping(pid), 10), bg.err
        assert pid_alive(pid), bg.err
        assert b"ABORTED" not in bg.err
        assert os.listdir(env["TMPDIR"]) == []
        os.kill(pid, signal.SIGTERM)
        assert wait_gone(pid)
    finally:
        kill_copy(pid)


def test_typed_pass_phrase_reaches_the_background_copy(tmp_path, env, backends):
    # A TLS tunnel whose key is encrypted and whose pass phrase is typed at
    # the prompt (here into a pipe): the background copy gets the answer
    # through the hand-off file and serves TLS with it.
    pki = CertFactory(tmp_path / "pki")
    ca = pki.ca("ca")
    leaf = pki.leaf("server", issuer=ca, dns=["localhost"])
    key = pki.legacy_key(leaf.key, "server-enc.key", "aes256", "typed secret")
    backend = backends()
    port = free_port()
    cfg = write(tmp_path / "cfg" / "ferrowire.json", json.dumps({"tunnels": [{
        "listen": {"address": "127.0.0.1", "port": port,
                   "certs": [{"cert": str(leaf.cert), "key": str(key)}]},
        "connect": {"address": "127.0.0.1", "port": backend.port, "timeout": 5}}]}))
    out_path, err_path = tmp_path / "stdout", tmp_path / "stderr"
    with open(out_path, "wb") as out, open(err_path, "wb") as err:
        proc = subprocess.run([BIN, "--mono", "--show-pid", "--config", cfg], input=b"typed secret\n",
                              stdout=out, stderr=err, env=env, timeout=30)
    pid = None
    try:
        assert proc.returncode == 0, err_path.read_bytes()
        deadline = time.time() + 10
        while time.time() < deadline and pid is None:
            m = re.search(rb"FerroWire PID: (\d+)\n", out_path.read_bytes())
            pid = int(m.group(1)) if m else None
            time.sleep(0.05)
        assert pid, out_path.read_bytes()
        while time.time() < deadline and b"Start successfully." not in err_path.read_bytes():
            time.sleep(0.05)
        errors = err_path.read_bytes()
        assert errors.startswith(b"Enter %s pass phrase: \n" % str(key).encode()), errors
        assert b"WARNING" not in errors and b"ABORTED" not in errors
        payload = os.urandom(50000)
        got = None
        while got is None:
            try:
                got, _ = tls_echo(port, client_ctx(ca.cert), payload)
            except ConnectionRefusedError:
                assert time.time() < deadline
                time.sleep(0.05)
        assert got == payload
        assert os.listdir(env["TMPDIR"]) == []
        os.kill(pid, signal.SIGTERM)
        assert wait_gone(pid)
    finally:
        kill_copy(pid)


def test_unknown_client_auth_is_reported_once(tmp_path, env, pki):
    # The foreground process says it while loading; the copy does not repeat it.
    _, s = pki
    port = free_port()
    cfg = write(tmp_path / "cfg" / "ferrowire.json", json.dumps({"tunnels": [{
        "listen": {"address": "127.0.0.1", "port": port, "client-auth": "requried",
                   "certs": [{"cert": str(s.cert), "key": str(s.key)}]},
        "connect": {"address": "127.0.0.1", "port": 9, "timeout": 5}}]}))
    out_path, err_path = tmp_path / "stdout", tmp_path / "stderr"
    with open(out_path, "wb") as out, open(err_path, "wb") as err:
        proc = subprocess.run([BIN, "--mono", "--show-pid", "--config", cfg], stdin=subprocess.DEVNULL,
                              stdout=out, stderr=err, env=env, timeout=30)
    pid = None
    try:
        assert proc.returncode == 0, err_path.read_bytes()
        deadline = time.time() + 10
        while time.time() < deadline and pid is None:
            m = re.search(rb"FerroWire PID: (\d+)\n", out_path.read_bytes())
            pid = int(m.group(1)) if m else None
            time.sleep(0.05)
        assert pid, out_path.read_bytes()
        while time.time() < deadline and b"Start successfully." not in err_path.read_bytes():
            time.sleep(0.05)
        assert err_path.read_bytes() == (
            b'WARNING: Unknown client-auth "requried" asks for no client certificate: '
            b"0:<127.0.0.1:%d -> 127.0.0.1:9>.\nSUCCESS: Start successfully.\n" % port)
    finally:
        kill_copy(pid)


# Latin-1 bytes, which are not UTF-8, where a user may well have them: the
# pass phrase typed at the prompt, a comment line of the certificate and key
# files, the directory of the configuration and so of every resolved path.
@pytest.mark.parametrize("where", ["pass phrase", "pem comment", "path"])
def test_bytes_that_are_not_utf8_reach_the_background_copy(tmp_path, env, backends, where):
    pki = CertFactory(tmp_path / "pki")
    ca = pki.ca("ca")
    leaf = pki.leaf("server", issuer=ca, dns=["localhost"])
    secret = "typed secret \udce9\udcff" if where == "pass phrase" else "typed secret"
    key = pki.legacy_key(leaf.key, "server-enc.key", "aes256", secret)
    base = tmp_path / ("caf\udce9" if where == "path" else "cfg")
    base.mkdir()
    comment = b"# Zertifikat f\xfcr M\xfcller\n" if where == "pem comment" else b""
    (base / "server.crt").write_bytes(comment + leaf.cert.read_bytes())
    (base / "server.key").write_bytes(comment + key.read_bytes())
    backend = backends()
    port = free_port()
    cfg = write(base / "ferrowire.json", json.dumps({"tunnels": [{
        "listen": {"address": "127.0.0.1", "port": port,
                   "certs": [{"cert": "server.crt", "key": "server.key"}]},
        "connect": {"address": "127.0.0.1", "port": backend.port, "timeout": 5}}]}))
    out_path, err_path = tmp_path / "stdout", tmp_path / "stderr"
    with open(out_path, "wb") as out, open(err_path, "wb") as err:
        proc = subprocess.run([BIN, "--mono", "--show-pid", "--config", cfg],
                              input=os.fsencode(secret) + b"\n", stdout=out, stderr=err, env=env,
                              timeout=30)
    pid = None
    try:
        assert proc.returncode == 0, err_path.read_bytes()
        deadline = time.time() + 10
        while time.time() < deadline and pid is None:
            m = re.search(rb"FerroWire PID: (\d+)\n", out_path.read_bytes())
            pid = int(m.group(1)) if m else None
            time.sleep(0.05)
        assert pid, out_path.read_bytes()
        while time.time() < deadline and b"Start successfully." not in err_path.read_bytes():
            assert pid_alive(pid), err_path.read_bytes()
            time.sleep(0.05)
        errors = err_path.read_bytes()
        assert errors == b"Enter server.key pass phrase: \nSUCCESS: Start successfully.\n", errors
        payload = os.urandom(50000)
        got = None
        while got is None:
            try:
                got, info = tls_echo(port, client_ctx(ca.cert), payload)
            except ConnectionRefusedError:
                assert time.time() < deadline
                time.sleep(0.05)
        assert got == payload
        assert info[3] == leaf.der()
        assert os.listdir(env["TMPDIR"]) == []
        os.kill(pid, signal.SIGTERM)
        assert wait_gone(pid)
    finally:
        kill_copy(pid)


@pytest.mark.parametrize("extra, name", [({"user": "no-such-user-fw"}, "no-such-user-fw"),
                                         ({"user": "root", "group": "no-such-group-fw"}, "root")])
def test_unknown_account_ends_with_4_and_leaves_no_file(tmp_path, env, extra, name):
    cfg = plain_config(tmp_path, free_port(), free_port(), extra)
    rc, out, err = run(["--mono", "--config", cfg], env=env)
    assert rc == 4
    assert err.startswith(b"ABORTED: Failed to get user %s information.\n         Error: " % name.encode())
    assert os.listdir(env["TMPDIR"]) == []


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
    os.chmod(path, 0o600)
    rc, out, err = run(["--daemon", "--mono", "--config", path], env=env)
    assert rc == 3
    assert err.startswith(b"ABORTED: Failed to read configuration file: %s.\n" % path.encode())
    assert not os.path.exists(path)
