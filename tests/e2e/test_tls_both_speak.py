"""Both peers speak at once through a TLS listener: the backend greets as
soon as it is connected and the client sends its request with the last
flight of its handshake, as SSH or an SMTP client that pipelines does. The
tunnel's write of the greeting may finish the client's handshake itself and
take the request off the socket along with it; the request must still reach
the backend at once. Peers: Python's ssl module on both sides."""
import random
import socket
import ssl
import threading
import time

import pytest

from harness import free_port
from tls_peers import client_ctx, connect_side, listen_side, server_ctx

ROUNDS = 500
GREETING = b"220 ready\r\n"
REQUEST = b"HELO client\r\n"
ANSWER = b"250 hello\r\n"


class GreetOnSignal:
    """A backend's per-connection service: greets when the test says so,
    then answers the one request. Rounds run one at a time: a connection
    takes the signal of the round under way when it comes."""

    def __init__(self):
        self.current = None
        self.greeted_at = None  # perf_counter() when the round's greeting went
        self.served = 0

    def __call__(self, conn):
        go = self.current
        if go is None or not go.wait(10):
            return
        conn.sendall(GREETING)
        self.greeted_at = time.perf_counter()
        got = b""
        while not got.endswith(b"\r\n"):
            data = conn.recv(256)
            if not data:
                return
            got += data
        if got == REQUEST:
            self.served += 1
            conn.sendall(ANSWER)


def one_round(port, ctx, backend, delay):
    """Connects, handshakes through memory buffers and holds back the
    client's last flight; lets the backend greet, then `delay` seconds after
    the greeting went sends that flight and the request in one write.
    Returns what came back within 2 s."""
    go = threading.Event()
    backend.greeted_at = None
    backend.current = go
    with socket.create_connection(("127.0.0.1", port), timeout=2) as sock:
        incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
        tls = ctx.wrap_bio(incoming, outgoing, server_hostname="localhost")
        while True:
            try:
                tls.do_handshake()
                break
            except ssl.SSLWantReadError:
                if data := outgoing.read():
                    sock.sendall(data)
                data = sock.recv(65536)
                assert data, "the tunnel ended the handshake"
                incoming.write(data)
        tls.write(REQUEST)
        last_flight = outgoing.read()
        go.set()
        deadline = time.monotonic() + 2
        while backend.greeted_at is None and time.monotonic() < deadline:
            pass
        until = (backend.greeted_at or 0) + delay
        while time.perf_counter() < until:
            pass
        sock.sendall(last_flight)
        got = b""
        deadline = time.monotonic() + 2
        while len(got) < len(GREETING + ANSWER) and time.monotonic() < deadline:
            try:
                got += tls.read(65536)
                continue
            except ssl.SSLWantReadError:
                pass
            try:
                data = sock.recv(65536)
            except socket.timeout:
                break
            if not data:
                break
            incoming.write(data)
        return got


@pytest.mark.parametrize("backend_tls", [False, True], ids=["tls-to-plain", "tls-to-tls"])
def test_request_sent_with_the_handshake_is_answered_while_the_backend_greets(pki, started, backends,
                                                                              backend_tls):
    root, srv = pki
    service = GreetOnSignal()
    backend = backends(service, ctx=server_ctx(srv.cert, srv.key) if backend_tls else None)
    port = free_port()
    connect = connect_side(backend.port)
    if backend_tls:
        connect = connect_side(backend.port, tls=True, **{"server-name": "localhost", "ca": [str(root.cert)]})
    fw = started([{"listen": listen_side(port, certs=[(srv.cert, srv.key)]), "connect": connect}])
    fw.wait_listening(port)
    ctx = client_ctx(root.cert)
    rng = random.Random(22)
    late = []
    for n in range(ROUNDS):
        # The race the tunnel must win: the client's bytes land while the
        # greeting's write is under way, up to 100 microseconds after the
        # backend sent it (a tunnel that loses it fails a few rounds in a
        # hundred here).
        got = one_round(port, ctx, service, rng.uniform(0, 0.0001))
        if got != GREETING + ANSWER:
            late.append((n, got))
    assert not late, "%d of %d rounds unanswered within 2 s, first: %r" % (len(late), ROUNDS, late[0])
    assert service.served == ROUNDS
