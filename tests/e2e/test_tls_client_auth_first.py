"""A TLS listener that asks for client certificates finishes each client's
handshake, with its certificate checks, before it dials the backend: a client
that stays silent or fails the checks never costs the backend a connection.
Real peers: Python's ssl module as clients, and a Python TCP backend that
counts the connections it accepts."""
import socket
import ssl

import pytest

from certs import CertFactory
from harness import free_port, wait_until
from tls_peers import client_ctx, connect_side, exchange_ok, listen_side

START = "SUCCESS: Start successfully.\n"
SILENT = 20    # clients that connect and never send a byte
REFUSED = 10   # attempts per refused kind of client and TLS version
VERSIONS = (ssl.TLSVersion.TLSv1_2, ssl.TLSVersion.TLSv1_3)


@pytest.fixture(scope="module")
def pki(tmp_path_factory):
    f = CertFactory(tmp_path_factory.mktemp("pki"))
    root, other = f.ca("root"), f.ca("other")
    return {"root": root,
            "server": f.leaf("server", issuer=root, dns=["localhost"], ips=["127.0.0.1"]),
            "cli": f.leaf("cli", issuer=root, client=True),
            "cli_other": f.leaf("cli-other", issuer=other, client=True)}


def listen(pki, port, pinned=False, **kw):
    """Client certificates from the root; `pinned`: cli's alone (the root
    too, so that a mode that verifies can)."""
    ca = [pki["root"], pki["cli"]] if pinned else [pki["root"]]
    extra = {"client-verify": "cert"} if pinned else {}
    return listen_side(port, [(pki["server"].cert, pki["server"].key)], ca=[str(c.cert) for c in ca],
                       **extra, **kw)


def clients(pki):
    """(no certificate, one from another CA, one from the root: pinned too)"""
    return (client_ctx(pki["root"].cert),
            client_ctx(pki["root"].cert, pki["cli_other"].cert, pki["cli_other"].key),
            client_ctx(pki["root"].cert, pki["cli"].cert, pki["cli"].key))


def served(port, ctx, version):
    ctx.minimum_version = ctx.maximum_version = version
    return exchange_ok(port, ctx)


def silent_clients(fw, port, n):
    """`n` connected sockets that send nothing, once the program holds them."""
    socks = [socket.create_connection(("127.0.0.1", port), timeout=10) for _ in range(n)]
    assert wait_until(lambda: fw.tcp_connections() >= n, 10), fw.tcp_connections()
    return socks


# listen settings -> served: (no certificate, another CA's, the root's)
CASES = {
    "required": ({"client-auth": "required"}, (False, False, True)),
    "any": ({"client-auth": "any"}, (False, True, True)),
    "optional": ({"client-auth": "optional"}, (True, False, True)),
    "request": ({"client-auth": "request"}, (True, True, True)),
    "any pinned": ({"client-auth": "any", "pinned": True}, (False, False, True)),
    "request pinned": ({"client-auth": "request", "pinned": True}, (False, False, True)),
    "optional pinned without tickets": ({"client-auth": "optional", "pinned": True,
                                         "custom": "sessionTicketsDisabled: true"}, (False, False, True)),
}


@pytest.mark.parametrize("case", list(CASES))
def test_only_clients_that_pass_their_handshake_reach_the_backend(pki, started, backends, case):
    settings, expected = CASES[case]
    backend = backends()
    port = free_port()
    fw = started([{"listen": listen(pki, port, **settings), "connect": connect_side(backend.port)}])
    fw.wait_listening(port)
    idle = silent_clients(fw, port, SILENT)
    try:
        want = 0
        for kind, (ctx, ok) in enumerate(zip(clients(pki), expected)):
            for version in VERSIONS:
                for _ in range(1 if ok else REFUSED):
                    assert served(port, ctx, version) == ok, (kind, version)
                    want += ok
        # Served clients had their backend connection; nobody else did.
        assert backend.accepted == want, (backend.accepted, want)
    finally:
        for s in idle:
            s.close()
    assert "WARNING" not in fw.text()


def test_without_certificate_requests_the_backend_is_dialled_at_accept(pki, started, backends):
    """Where no client certificate is asked for, the handshake stays in the
    relay: every accepted client is dialled at once, silent or not."""
    backend = backends()
    port = free_port()
    fw = started([{"listen": listen(pki, port, **{"client-auth": "no"}), "connect": connect_side(backend.port)}])
    fw.wait_listening(port)
    idle = silent_clients(fw, port, SILENT)
    try:
        # (wait_listening's probes may add theirs)
        assert wait_until(lambda: backend.accepted >= SILENT, 10), backend.accepted
    finally:
        for s in idle:
            s.close()


def request_with_last_flight(port, ctx, request, end):
    """A TLS 1.3 handshake whose last client flight (certificate, Finished)
    goes out in one send with the first request; `end`: the sending side is
    shut down right after. Returns the reply, read until len(request)
    bytes or the end."""
    ctx.minimum_version = ssl.TLSVersion.TLSv1_3
    raw = socket.create_connection(("127.0.0.1", port), timeout=10)
    inc, out = ssl.MemoryBIO(), ssl.MemoryBIO()
    tls = ctx.wrap_bio(inc, out, server_hostname="localhost")
    with raw:
        while True:
            try:
                tls.do_handshake()
                break
            except ssl.SSLWantReadError:
                if out.pending:
                    raw.sendall(out.read())
                data = raw.recv(65536)
                assert data, "closed during the handshake"
                inc.write(data)
        tls.write(request)
        raw.sendall(out.read())  # Finished and the request together
        if end:
            raw.shutdown(socket.SHUT_WR)
        got = b""
        while len(got) < len(request):
            try:
                got += tls.read(65536)
                continue
            except ssl.SSLWantReadError:
                pass
            except ssl.SSLZeroReturnError:
                break
            data = raw.recv(65536)
            if not data:
                break
            inc.write(data)
        return got


@pytest.mark.parametrize("end", [False, True], ids=["stays", "ends-sending"])
def test_request_sent_with_the_last_handshake_flight_is_served(pki, started, backends, end):
    backend = backends()
    port = free_port()
    fw = started([{"listen": listen(pki, port, **{"client-auth": "required"}), "connect": connect_side(backend.port)}])
    fw.wait_listening(port)
    ctx = clients(pki)[2]
    for i in range(5):
        request = b"GET /%d\n" % i
        assert request_with_last_flight(port, ctx, request, end) == request, i
    assert backend.accepted == 5


def test_backend_that_fails_after_the_handshake_is_a_failed_dial(pki, started):
    dead = free_port()
    port = free_port()
    fw = started([{"listen": listen(pki, port, **{"client-auth": "required"}), "connect": connect_side(dead)}])
    fw.wait_listening(port)
    no_cert, _, good = clients(pki)
    assert not served(port, no_cert, ssl.TLSVersion.TLSv1_3)
    assert fw.text() == START  # a refused client is not reported
    assert not served(port, good, ssl.TLSVersion.TLSv1_3)
    warning = ("WARNING: Failed to dial to backend server: <127.0.0.1:%d -> 127.0.0.1:%d>.\n"
               "         Error: dial tcp 127.0.0.1:%d: connect: connection refused.\n" % (port, dead, dead))
    assert wait_until(lambda: fw.text() == START + warning, 10), fw.text()
