"""A TLS side ends one direction and the other keeps flowing: a client that
sends its request and a close_notify alert (and nothing else: its socket
stays open for writing) still receives the whole answer, and a TLS backend
that is told the request is over by a close_notify alert still sends its
whole answer back. Peers: Python's ssl module on both sides."""
import hashlib
import os
import socket
import ssl

import pytest

from harness import free_port, read_all
from tls_peers import client_ctx, connect_side, listen_side, server_ctx


class TlsClient:
    """TLS over a plain socket through memory buffers, so that the test
    decides exactly what goes on the wire: a close_notify alert can be sent
    without ending the TCP stream."""

    def __init__(self, sock, ctx, version):
        ctx.minimum_version = ctx.maximum_version = version
        self.sock = sock
        self.incoming, self.outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
        self.tls = ctx.wrap_bio(self.incoming, self.outgoing, server_hostname="localhost")
        self._until_done(self.tls.do_handshake)

    def _flush(self):
        if data := self.outgoing.read():
            self.sock.sendall(data)

    def _fill(self):
        data = self.sock.recv(65536)
        if data:
            self.incoming.write(data)
        else:
            self.incoming.write_eof()

    def _until_done(self, step):
        while True:
            try:
                result = step()
                self._flush()
                return result
            except ssl.SSLWantReadError:
                self._flush()
                self._fill()

    def send(self, data):
        view = memoryview(data)
        while view:
            n = self.tls.write(view[:16384])
            self._flush()
            view = view[n:]

    def send_close_notify(self):
        try:
            self.tls.unwrap()
        except ssl.SSLWantReadError:  # the peer's alert has not come yet
            pass
        self._flush()

    def read_all(self):
        out = bytearray()
        while True:
            try:
                data = self._until_done(lambda: self.tls.read(65536))
            except ssl.SSLZeroReturnError:  # the peer's close_notify
                return bytes(out), "close_notify"
            if not data:
                return bytes(out), "end of stream"
            out += data


def answer_after_request(reply):
    def serve(conn):
        request = read_all(conn)  # up to the peer's end of sending
        conn.sendall(hashlib.sha256(request).digest() + reply)
    return serve


@pytest.mark.parametrize("version", [ssl.TLSVersion.TLSv1_2, ssl.TLSVersion.TLSv1_3],
                         ids=["tls1.2", "tls1.3"])
def test_client_close_notify_still_receives_whole_answer(version, pki, started, backends):
    root, srv = pki
    reply = os.urandom(2_000_000)
    b = backends(answer_after_request(reply))
    port = free_port()
    fw = started([{"listen": listen_side(port, [(srv.cert, srv.key)]),
                   "connect": connect_side(b.port)}])
    fw.wait_listening(port)
    request = os.urandom(300_000)
    with socket.create_connection(("127.0.0.1", port), timeout=20) as s:
        c = TlsClient(s, client_ctx(root.cert), version)
        c.send(request)
        c.send_close_notify()
        got, ending = c.read_all()
    assert got == hashlib.sha256(request).digest() + reply
    # The backend's end of stream reaches the client as close_notify.
    assert ending == "close_notify"
    assert b"WARNING" not in fw.err


def test_tls_backend_told_by_close_notify_still_answers_whole(pki, started, backends):
    root, srv = pki
    reply = os.urandom(2_000_000)
    b = backends(answer_after_request(reply), ctx=server_ctx(srv.cert, srv.key))
    port = free_port()
    fw = started([{"listen": listen_side(port),
                   "connect": connect_side(b.port, tls=True, **{"server-name": "localhost",
                                                                "ca": [str(root.cert)]})}])
    fw.wait_listening(port)
    request = os.urandom(300_000)
    with socket.create_connection(("127.0.0.1", port), timeout=20) as s:
        s.sendall(request)
        s.shutdown(socket.SHUT_WR)
        got = read_all(s)
    assert got == hashlib.sha256(request).digest() + reply
    assert b"WARNING" not in fw.err
