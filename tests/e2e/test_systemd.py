"""Running under systemd: notifications on the socket NOTIFY_SOCKET names
(readiness, reload, stop), and the journal's priority prefix on every line
when standard error is the stream JOURNAL_STREAM names."""
import json
import os
import shutil
import signal
import socket
import subprocess
import time

import pytest

from certs import CertFactory
from harness import BIN, free_port, wait_until
from tls_peers import connect_side, listen_side


def start(tmp_path, tunnels, env_extra, mono=True, err_name="stderr"):
    """Runs --foreground on `tunnels`; stderr goes to a file made first, so
    that its device and inode are known. Returns (process, stderr path)."""
    cfg = tmp_path / "ferrowire.json"
    cfg.write_text(json.dumps({"tunnels": tunnels}))
    err_path = tmp_path / err_name
    err_path.write_bytes(b"")
    st = os.stat(err_path)
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": str(tmp_path)}
    env.update({k: v.format(stream=f"{st.st_dev}:{st.st_ino}") for k, v in env_extra.items()})
    with open(err_path, "ab") as err:
        proc = subprocess.Popen([BIN, "--foreground", *(["--mono"] if mono else []), "--config", str(cfg)],
                                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=err, env=env)
    return proc, err_path


def stop(proc):
    if proc.poll() is None:
        proc.kill()
    proc.wait(timeout=10)


def taken_port():
    """A listening socket whose port a tunnel cannot have."""
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    s.listen(1)
    return s, s.getsockname()[1]


BODY = ("SUCCESS: Start successfully.\n",
        "WARNING: Failed to start tunnel: <127.0.0.1:{p} -> 127.0.0.1:9>.\n",
        "         Error: listen tcp 127.0.0.1:{p}: bind: address already in use.\n",
        "ABORTED: No tunnels were activated.\n")


@pytest.mark.parametrize("stream, prefixes", [
    ("{stream}", ("<5>", "<4>", "<4>", "<3>")),
    ("0:0", ("", "", "", "")),
    ("{stream}x", ("", "", "", "")),
    ("not a stream", ("", "", "", "")),
    (None, ("", "", "", "")),
], ids=["journal", "another stream", "trailing text", "malformed", "unset"])
def test_priority_prefix_only_when_standard_error_is_the_journal(tmp_path, stream, prefixes):
    holder, port = taken_port()
    try:
        proc, err_path = start(tmp_path, [{"listen": listen_side(port), "connect": connect_side(9)}],
                               {"JOURNAL_STREAM": stream} if stream else {})
        try:
            assert proc.wait(timeout=20) == 4
        finally:
            stop(proc)
    finally:
        holder.close()
    expected = "".join(pre + line.format(p=port) for pre, line in zip(prefixes, BODY))
    assert err_path.read_text() == expected


def test_priority_prefix_comes_before_the_colours(tmp_path):
    holder, port = taken_port()
    try:
        proc, err_path = start(tmp_path, [{"listen": listen_side(port), "connect": connect_side(9)}],
                               {"JOURNAL_STREAM": "{stream}"}, mono=False)
        assert proc.wait(timeout=20) == 4
    finally:
        holder.close()
    lines = err_path.read_bytes().split(b"\n")
    assert lines[0] == b"<5>\033[38;5;22;1mSUCCESS: \033[0;38;5;28mStart successfully.\033[0m"
    assert lines[1].startswith(b"<4>\033[38;5;166;1mWARNING: ")
    assert lines[2].startswith(b"<4>         \033[38;5;1;1mError: ")
    assert lines[3] == b"<3>\033[38;5;124;1mABORTED: \033[0;38;5;9mNo tunnels were activated.\033[0m"
    assert lines[4:] == [b""]


def test_command_line_errors_carry_the_fatal_priority(tmp_path):
    err_path = tmp_path / "stderr"
    err_path.write_bytes(b"")
    st = os.stat(err_path)
    with open(err_path, "ab") as err:
        code = subprocess.run([BIN, "--no-such-option"], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                              stderr=err, env={"JOURNAL_STREAM": f"{st.st_dev}:{st.st_ino}"},
                              timeout=20).returncode
    assert code == 2
    lines = err_path.read_text().split("\n")
    assert len(lines) > 2 and lines[-1] == ""
    assert all(line.startswith("<3>") for line in lines[:-1]), lines


def test_pass_phrase_prompt_carries_the_warning_priority(tmp_path):
    f = CertFactory(tmp_path / "pki")
    leaf = f.leaf("leaf", dns=["localhost"])
    enc = f.legacy_key(leaf.key, "leaf-enc.key", cipher="aes128", passphrase="secret")
    proc, err_path = start(tmp_path, [{"listen": listen_side(0, [(leaf.cert, enc)]), "connect": connect_side(9)}],
                           {"JOURNAL_STREAM": "{stream}"})
    try:
        assert proc.wait(timeout=20) == 2
    finally:
        stop(proc)
    assert err_path.read_text() == (f"<4>Enter {enc} pass phrase: \n" * 3 +
                                    f"<4>WARNING: Failed to load server certificate: {leaf.cert}.\n"
                                    "<4>         Error: x509: decryption password incorrect.\n"
                                    "<3>ABORTED: Failed read certiticate or private key files.\n")


class Notifications:
    """A datagram socket standing in for systemd's notification socket."""

    def __init__(self, directory):
        self.path = str(directory / "notify")
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.bind(self.path)

    def next(self, timeout=10):
        self.sock.settimeout(timeout)
        return self.sock.recv(4096).decode()

    def none_within(self, seconds):
        self.sock.settimeout(seconds)
        try:
            return self.sock.recv(4096).decode()
        except socket.timeout:
            return None

    def close(self):
        self.sock.close()


def test_ready_reloading_and_stopping_are_announced(tmp_path, backends):
    f = CertFactory(tmp_path / "pki")
    root = f.ca("root")
    old, new = f.leaf("old", issuer=root, dns=["localhost"]), f.leaf("new", issuer=root, dns=["localhost"])
    live = tmp_path / "live"
    live.mkdir()
    shutil.copyfile(old.cert, live / "server.crt")
    shutil.copyfile(old.key, live / "server.key")
    backend = backends()
    port = free_port()
    notes = Notifications(tmp_path)
    proc, err_path = start(tmp_path, [{"listen": listen_side(port, [(live / "server.crt", live / "server.key")]),
                                       "connect": connect_side(backend.port)}],
                           {"NOTIFY_SOCKET": notes.path, "JOURNAL_STREAM": "{stream}"})
    name = f"<127.0.0.1:{port} -> 127.0.0.1:{backend.port}>"
    try:
        assert notes.next() == "READY=1"
        # Ready means listening: the first try connects.
        socket.create_connection(("127.0.0.1", port), timeout=5).close()
        assert wait_until(lambda: err_path.read_text() == "<5>SUCCESS: Start successfully.\n", 10), \
            err_path.read_text()

        shutil.copyfile(new.cert, live / "server.crt")
        shutil.copyfile(new.key, live / "server.key")
        before = time.clock_gettime(time.CLOCK_MONOTONIC)
        proc.send_signal(signal.SIGHUP)
        reloading = notes.next()
        after = time.clock_gettime(time.CLOCK_MONOTONIC)
        head, usec = reloading.split("\n")
        assert head == "RELOADING=1"
        assert usec.startswith("MONOTONIC_USEC=")
        assert before * 1e6 <= int(usec.split("=")[1]) <= after * 1e6
        assert notes.next() == "READY=1"
        # Lines reach standard error through the log thread: soon after, not
        # necessarily before the notification.
        assert wait_until(lambda: err_path.read_text() == ("<5>SUCCESS: Start successfully.\n"
                                                           f"<5>SUCCESS: Reload tunnel successfully: {name}.\n"),
                          10), err_path.read_text()

        # A failed reload is announced the same way, with a warning.
        (live / "server.key").unlink()
        proc.send_signal(signal.SIGHUP)
        assert notes.next().startswith("RELOADING=1\n")
        assert notes.next() == "READY=1"
        assert wait_until(lambda: err_path.read_text().endswith(
            f"<4>WARNING: Failed to reload tunnel: {name}.\n"
            f"<4>         Error: stat {live / 'server.key'}: No such file or directory.\n"), 10), err_path.read_text()

        proc.send_signal(signal.SIGTERM)
        assert notes.next() == "STOPPING=1"
        assert proc.wait(timeout=10) == 0
        assert notes.none_within(0.2) is None
    finally:
        stop(proc)
        notes.close()


def test_without_tunnels_ready_still_comes(tmp_path):
    notes = Notifications(tmp_path)
    proc, _ = start(tmp_path, [], {"NOTIFY_SOCKET": notes.path})
    try:
        assert notes.next() == "READY=1"
        proc.send_signal(signal.SIGINT)
        assert notes.next() == "STOPPING=1"
        assert proc.wait(timeout=10) == 0
    finally:
        stop(proc)
        notes.close()
