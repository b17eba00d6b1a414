"""What one client can hold: the TLS handshake deadline, clients that leave
while their backend is being dialled, connections with one direction ended
and then silent, and the descriptors of an idle connection. Loopback only,
counts and times bounded (FERROWIRE_EARLY_CLOSE_CYCLES sets the number of
connect-and-close cycles, 10,000 by default)."""
import json
import os
import socket
import threading
import time

import pytest

from certs import CertFactory
from harness import echo, free_port, recv_exact, reset, tunnel, wait_until
from tls_peers import client_ctx, connect_side, listen_side, server_ctx

CYCLES = int(os.environ.get("FERROWIRE_EARLY_CLOSE_CYCLES", "10000"))


@pytest.fixture(scope="module")
def pki(tmp_path_factory):
    f = CertFactory(tmp_path_factory.mktemp("pki"))
    root = f.ca("root")
    return root, f.leaf("server", issuer=root, dns=["localhost"], ips=["127.0.0.1"])


def tls_listen(port, srv, **kw):
    return listen_side(port, [(srv.cert, srv.key)], **kw)


class Holder:
    """A backend that accepts every connection and never says a word; it
    tells which of its connections the other side has closed."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(4096)
        self.port = self.sock.getsockname()[1]
        self.conns = []
        self.lock = threading.Lock()
        threading.Thread(target=self._loop, daemon=True).start()

    def _loop(self):
        while True:
            try:
                c, _ = self.sock.accept()
            except OSError:
                return
            with self.lock:
                self.conns.append(c)

    def open_count(self):
        """Connections whose other end has neither closed nor reset."""
        with self.lock:
            conns = list(self.conns)
        still = 0
        for c in conns:
            if c.fileno() < 0:
                continue
            try:
                while c.recv(65536, socket.MSG_DONTWAIT):
                    pass
                c.close()  # end of stream
            except BlockingIOError:
                still += 1
            except OSError:
                c.close()  # reset
        return still

    def accepted(self):
        with self.lock:
            return len(self.conns)

    def close(self):
        self.sock.close()
        with self.lock:
            for c in self.conns:
                c.close()


@pytest.fixture
def holders():
    made = []

    def make():
        h = Holder()
        made.append(h)
        return h

    yield make
    for h in made:
        h.close()


class Recorder:
    """An echo backend that notes when each of its connections ends."""

    def __init__(self, backends):
        self.ended = []
        self.backend = backends(self._serve)
        self.port = self.backend.port

    def _serve(self, conn):
        try:
            echo(conn)
        finally:
            self.ended.append(time.monotonic())


def closed_within(sock, seconds):
    """Seconds until `sock` sees its end of stream or a reset, or None when
    it is still open after `seconds`."""
    start = time.monotonic()
    sock.settimeout(seconds)
    try:
        while sock.recv(4096):
            pass
    except socket.timeout:
        return None
    except OSError:
        pass
    return time.monotonic() - start


def half_hello(pki):
    """The first half of a real ClientHello."""
    import ssl
    incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
    obj = client_ctx(pki[0].cert).wrap_bio(incoming, outgoing, server_hostname="localhost")
    try:
        obj.do_handshake()
    except ssl.SSLWantReadError:
        pass
    hello = outgoing.read()
    return hello[:len(hello) // 2]


def test_tls_clients_get_handshake_timeout_seconds_from_their_connection(pki, started, backends):
    root, srv = pki
    rec = Recorder(backends)
    never = socket.socket()  # a backend whose queue is full: dials hang
    never.bind(("127.0.0.1", 0))
    never.listen(0)
    fillers = [socket.socket() for _ in range(3)]
    for f in fillers:
        f.setblocking(False)
        f.connect_ex(never.getsockname())
    p1, p0, p_dial = free_port(), free_port(), free_port()
    fw = started([
        {"listen": tls_listen(p1, srv, **{"handshake-timeout": 1}), "connect": connect_side(rec.port)},
        {"listen": tls_listen(p0, srv, **{"handshake-timeout": 0}), "connect": connect_side(rec.port)},
        # The deadline also cuts a dial that runs longer.
        {"listen": tls_listen(p_dial, srv, **{"handshake-timeout": 1}),
         "connect": connect_side(never.getsockname()[1], timeout=60)},
    ])
    try:
        fw.wait_listening(p1, p0, p_dial, timeout=30)
        fw.wait_idle()
        base_ended = len(rec.ended)
        hello = half_hello(pki)
        ctx = client_ctx(root.cert)
        # (port, what the client sends, closed within 1 s .. 10 s?)
        cases = [(p1, b"", True), (p1, hello, True), (p_dial, b"", True), (p0, b"", False)]
        socks = []
        for port, first, _ in cases:
            s = socket.create_connection(("127.0.0.1", port), timeout=10)
            s.sendall(first)
            socks.append((time.monotonic(), s))
        # One that finishes its handshake stays, silent, past the deadline.
        done = ctx.wrap_socket(socket.create_connection(("127.0.0.1", p1), timeout=10),
                               server_hostname="localhost")
        for (start, s), (port, first, closes) in zip(socks, cases):
            took = closed_within(s, 10 if closes else 2.5)
            if closes:
                assert took is not None, (port, first[:5])
                assert time.monotonic() - start >= 0.9, (port, first[:5])
            else:
                assert took is None, port  # 0 means the default, 30 s
        # The backend connections of the two clients cut in the relay went
        # with them (the one whose dial was cut never had one), while the
        # others are still open; nothing of it is reported.
        assert wait_until(lambda: len(rec.ended) - base_ended >= 2, 10), rec.ended
        done.sendall(b"still here")
        assert recv_exact(done, 10) == b"still here"
        done.close()
        for _, s in socks:
            s.close()
        assert "WARNING" not in fw.text(), fw.text()
    finally:
        for f in fillers:
            f.close()
        never.close()


def test_handshake_timeout_travels_to_the_background_copy(pki, tmp_path, started, backends):
    from test_daemon import copy_pid, kill_copy
    root, srv = pki
    b = backends()
    port = free_port()
    cfg = tmp_path / "ferrowire.json"
    cfg.write_text(json.dumps({"tunnels": [{"listen": tls_listen(port, srv, **{"handshake-timeout": 1}),
                                            "connect": connect_side(b.port)}]}))
    tmpdir = tmp_path / "tmpdir"
    tmpdir.mkdir()
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "TMPDIR": str(tmpdir), "HOME": str(tmp_path)}
    bg = started(str(cfg), mode=None, extra=("--show-pid",), env=env)
    pid = None
    try:
        assert bg.finish(30) == 0
        pid = copy_pid(bg)
        bg.wait_listening(port, timeout=30)
        s = socket.create_connection(("127.0.0.1", port), timeout=10)
        start = time.monotonic()
        assert closed_within(s, 10) is not None  # not after the 30 s of a key left behind
        assert time.monotonic() - start >= 0.9
        s.close()
    finally:
        kill_copy(pid)


def test_clients_that_leave_while_the_backend_is_dialled_leave_nothing(pki, started, holders):
    root, srv = pki
    h = holders()
    plain_port, tls_port = free_port(), free_port()
    backend = connect_side(h.port, tls=True, timeout=60, **{"server-name": "localhost",
                                                             "ca": [str(root.cert)]})
    fw = started([{"listen": listen_side(plain_port), "connect": backend},
                  {"listen": tls_listen(tls_port, srv), "connect": backend}])
    fw.wait_listening(plain_port, tls_port, timeout=30)
    assert wait_until(lambda: h.open_count() == 0, 10)
    base = fw.fd_count()

    # Connect and close, or reset, against both listeners; the backend
    # takes every connection and never answers its TLS handshake.
    start = time.monotonic()
    for i in range(CYCLES):
        s = socket.create_connection(("127.0.0.1", plain_port if i % 2 else tls_port), timeout=10)
        if i % 4 < 2:
            s.close()
        else:
            reset(s)
    took = time.monotonic() - start

    # Without waiting for the 60 s dial limit, no backend connection or
    # handshake is left, and the process holds what it held before.
    assert wait_until(lambda: fw.fd_count() <= base, 20), (fw.fd_count(), base)
    assert wait_until(lambda: h.open_count() == 0, 20), (h.open_count(), h.accepted())
    assert fw.alive() and "WARNING" not in fw.text(), fw.text()
    print("%d connect-and-close cycles in %.1f s; backend saw %d connections"
          % (CYCLES, took, h.accepted()))


def test_half_closed_connections_that_fall_silent_are_closed(started, backends):
    def trickle(conn):
        # Reads to the client's end, then answers a byte at a time, slowly.
        while conn.recv(65536):
            pass
        for b in b"slow":
            time.sleep(0.4)
            conn.sendall(bytes([b]))
        time.sleep(30)

    def silent(conn):
        while conn.recv(65536):
            pass
        time.sleep(30)

    bye_ended = []

    def says_bye(conn):
        conn.sendall(b"bye")
        conn.shutdown(socket.SHUT_WR)
        try:
            conn.recv(10)  # until the relay closes its side
        finally:
            bye_ended.append(time.monotonic())

    ports = {n: free_port() for n in ("silent", "trickle", "says_bye", "default")}
    bs = {"silent": backends(silent, timeout=40), "trickle": backends(trickle, timeout=40),
          "says_bye": backends(says_bye, timeout=40), "default": backends(silent, timeout=40)}
    env = dict(os.environ, FERROWIRE_TEST_HALF_CLOSED_IDLE_MS="1000")
    fw = started([tunnel(ports[n], bs[n].port) for n in ("silent", "trickle", "says_bye")], env=env)
    fw_default = started([tunnel(ports["default"], bs["default"].port)])
    fw.wait_listening(*[ports[n] for n in ("silent", "trickle", "says_bye")], timeout=30)
    fw_default.wait_listening(ports["default"], timeout=30)
    fw.wait_idle()
    fw_default.wait_idle()
    base = fw.fd_count()

    def client(name, send_and_end):
        s = socket.create_connection(("127.0.0.1", ports[name]), timeout=10)
        if send_and_end:
            s.sendall(b"x")
            s.shutdown(socket.SHUT_WR)
        return time.monotonic(), s

    # A client that sends a byte and ends, to a backend that never answers:
    # closed once the other direction has moved nothing for the limit.
    start, s = client("silent", True)
    assert closed_within(s, 10) is not None
    assert time.monotonic() - start >= 0.9
    s.close()
    # Bytes that keep coming in the remaining direction keep it open (four
    # bytes 0.4 s apart: 1.6 s in all, longer than the limit).
    start, s = client("trickle", True)
    got = b""
    s.settimeout(10)
    while data := s.recv(10):
        got += data
    assert got == b"slow"
    assert time.monotonic() - start >= 1.5
    s.close()
    # The backend ends its side, the client never speaks: the same.
    start, s = client("says_bye", False)
    assert recv_exact(s, 3) == b"bye"
    # (Connections of the start-up probe may have ended here before.)
    assert wait_until(lambda: [t for t in bye_ended if t > start], 10)
    assert [t for t in bye_ended if t > start][0] - start >= 0.9
    s.close()
    assert wait_until(lambda: fw.fd_count() <= base, 10), (fw.fd_count(), base)
    # Without the test setting the limit is a minute.
    _, s = client("default", True)
    assert closed_within(s, 2.5) is None
    s.close()


def pipes_and_sockets(fw):
    pipes = sockets = 0
    fd_dir = "/proc/%d/fd" % fw.proc.pid
    for fd in os.listdir(fd_dir):
        try:
            target = os.readlink(os.path.join(fd_dir, fd))
        except OSError:
            continue
        pipes += target.startswith("pipe:")
        sockets += target.startswith("socket:")
    return pipes, sockets


def test_idle_connections_hold_only_their_two_sockets(started, backends):
    b = backends(echo)
    port = free_port()
    fw = started([tunnel(port, b.port)])
    fw.wait_listening(port, timeout=30)
    fw.wait_idle()
    base_pipes, base_sockets = pipes_and_sockets(fw)

    # Bulk both ways through every connection (spliced through pipes), a
    # small exchange after it, then every connection idles, open.
    conns = [socket.create_connection(("127.0.0.1", port), timeout=20) for _ in range(6)]
    payload = os.urandom(3_000_000)
    for s in conns:
        t = threading.Thread(target=s.sendall, args=(payload,))
        t.start()
        assert recv_exact(s, len(payload)) == payload
        t.join()
        s.sendall(b"small")
        assert recv_exact(s, 5) == b"small"
    try:
        # Idle pipes of the pool are closed after a few seconds; then only
        # the sockets of the six connections remain.
        want = (base_pipes, base_sockets + 12)
        assert wait_until(lambda: pipes_and_sockets(fw) == want, 20), (pipes_and_sockets(fw), want)
        # And they still work.
        for s in conns:
            s.sendall(b"again")
            assert recv_exact(s, 5) == b"again"
    finally:
        for s in conns:
            s.close()
