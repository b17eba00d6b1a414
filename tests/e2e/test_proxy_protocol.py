"""connect "proxy-protocol": the backend learns the client's and the listener's
addresses from a PROXY header that comes before every other byte, a TLS
handshake with the backend included."""
import os
import shutil
import socket
import ssl
import struct
import subprocess
import threading

import pytest

from harness import Backend, free_port, recv_exact, wait_until
from tls_peers import server_ctx

V2_SIGNATURE = b"\r\n\r\n\x00\r\nQUIT\n"


def read_header(conn):
    """Reads one PROXY header off `conn` as the published format frames it:
    a text line up to CRLF, or the 16-byte binary preamble and its length."""
    first = recv_exact(conn, 5)
    if not first:  # a connection given up before the header (the port probe)
        return b""
    if first == b"PROXY":
        line = first
        while not line.endswith(b"\r\n") and len(line) < 108:
            line += recv_exact(conn, 1)
        return line
    head = first + recv_exact(conn, 7)
    assert head == V2_SIGNATURE
    fixed = recv_exact(conn, 4)
    length = struct.unpack("!H", fixed[2:])[0]
    return head + fixed + recv_exact(conn, length)


class HeaderBackend(Backend):
    """Keeps the header of every connection, then echoes (over TLS when
    `tls_ctx` is given, the handshake starting after the header)."""

    def __init__(self, tls_ctx=None, host="127.0.0.1"):
        self.headers = []

        def serve(conn):
            header = read_header(conn)
            if not header:
                return
            self.headers.append(header)
            if tls_ctx is not None:
                conn = tls_ctx.wrap_socket(conn, server_side=True)
            while data := conn.recv(65536):
                conn.sendall(data)

        super().__init__(serve, host=host)


def expected(version, src, sport, dst, dport):
    """The header for these addresses, written from the published format."""
    v6 = ":" in src
    if version == "v1":
        return ("PROXY %s %s %s %d %d\r\n" % ("TCP6" if v6 else "TCP4", src, dst, sport, dport)).encode()
    fam = socket.AF_INET6 if v6 else socket.AF_INET
    addrs = socket.inet_pton(fam, src) + socket.inet_pton(fam, dst)
    body = addrs + struct.pack("!HH", sport, dport)
    return V2_SIGNATURE + bytes([0x21, 0x21 if v6 else 0x11]) + struct.pack("!H", len(body)) + body


def exchange(host, port, payload=b"hello", ctx=None):
    """Sends `payload` from a fresh client; returns (echo, client port)."""
    with socket.create_connection((host, port), timeout=10) as raw:
        cport = raw.getsockname()[1]
        s = ctx.wrap_socket(raw, server_hostname="localhost") if ctx else raw
        s.sendall(payload)
        return recv_exact(s, len(payload)), cport


def has_ipv6():
    try:
        with socket.socket(socket.AF_INET6) as s:
            s.bind(("::1", 0))
        return True
    except OSError:
        return False


# (written value, listen host, client connects to, header source/dest address)
CASES = [
    ("v1", "127.0.0.1", "127.0.0.1", "127.0.0.1"),
    ("V2", "127.0.0.1", "127.0.0.1", "127.0.0.1"),
    ("v1", "::1", "::1", "::1"),
    ("v2", "::1", "::1", "::1"),
    # An IPv4 client of a dual-stack listener is given as TCP4.
    ("v1", "", "127.0.0.1", "127.0.0.1"),
    ("v2", "", "127.0.0.1", "127.0.0.1"),
]


@pytest.mark.parametrize("value,lhost,chost,addr", CASES,
                         ids=["v1-ipv4", "v2-ipv4", "v1-ipv6", "v2-ipv6", "v1-dual", "v2-dual"])
def test_header_bytes(started, value, lhost, chost, addr):
    if ":" in chost and not has_ipv6():
        pytest.skip("no IPv6 loopback")
    backend = HeaderBackend()
    lport = free_port(chost)
    fw = started([{"listen": {"address": lhost, "port": lport},
                   "connect": {"address": "127.0.0.1", "port": backend.port, "timeout": 5,
                               "proxy-protocol": value}}])
    fw.wait_for("SUCCESS: Start successfully.\n")
    assert wait_until(lambda: _connects(chost, lport), 10)
    got, cport = exchange(chost, lport)
    assert got == b"hello"
    # Earlier probes of the port have headers of their own.
    assert expected(value.lower(), addr, cport, addr, lport) in backend.headers, backend.headers
    backend.close()


def _connects(host, port):
    try:
        socket.create_connection((host, port), timeout=1).close()
        return True
    except OSError:
        return False


def test_no_header_without_the_key(started):
    seen = []

    def serve(conn):
        data = recv_exact(conn, 5)
        if data:  # the port probe sends nothing
            seen.append(data)
        conn.sendall(data)

    backend = Backend(serve)
    lport = free_port()
    fw = started([{"listen": {"address": "127.0.0.1", "port": lport},
                   "connect": {"address": "127.0.0.1", "port": backend.port, "timeout": 5}}])
    fw.wait_listening(lport)
    assert exchange("127.0.0.1", lport)[0] == b"hello"
    assert seen == [b"hello"]
    backend.close()


@pytest.mark.parametrize("value", ["v1", "v2"])
def test_header_precedes_tls_to_backend(started, pki, value):
    root, srv = pki
    backend = HeaderBackend(tls_ctx=server_ctx(srv.cert, srv.key))
    lport = free_port()
    fw = started([{"listen": {"address": "127.0.0.1", "port": lport},
                   "connect": {"address": "127.0.0.1", "port": backend.port, "timeout": 5, "tls": True,
                               "server-name": "localhost", "ca": [str(root.cert)],
                               "proxy-protocol": value}}])
    fw.wait_listening(lport)
    got, cport = exchange("127.0.0.1", lport, b"over tls")
    assert got == b"over tls"
    assert expected(value, "127.0.0.1", cport, "127.0.0.1", lport) in backend.headers, backend.headers
    backend.close()


HAPROXY = shutil.which("haproxy") or ("/usr/sbin/haproxy" if os.path.exists("/usr/sbin/haproxy") else None)


@pytest.fixture
def haproxy(tmp_path):
    """haproxy answering HTTP on a frontend that requires a PROXY header; the
    answer names the source and destination haproxy took from it."""
    if HAPROXY is None:
        pytest.skip("haproxy is not installed")
    port = free_port()
    cfg = tmp_path / "haproxy.cfg"
    cfg.write_text(
        "global\n"
        "    log stderr format raw local0 err\n"
        "defaults\n"
        "    mode http\n"
        "    timeout connect 5s\n"
        "    timeout client 10s\n"
        "    timeout server 10s\n"
        "frontend fe\n"
        "    bind 127.0.0.1:%d accept-proxy\n"
        "    http-request return status 200 content-type text/plain"
        " lf-string \"%%[src] %%[src_port] %%[dst] %%[dst_port]\"\n" % port)
    proc = subprocess.Popen([HAPROXY, "-db", "-f", str(cfg)], stdin=subprocess.DEVNULL,
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    try:
        assert wait_until(lambda: proc.poll() is not None or _connects("127.0.0.1", port), 10)
        assert proc.poll() is None, proc.stderr.read()
        yield port
    finally:
        proc.kill()
        proc.wait(timeout=10)


def http_get(port):
    """A GET through `port`; returns (body, client port)."""
    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        cport = s.getsockname()[1]
        s.sendall(b"GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
        data = b""
        while chunk := s.recv(65536):
            data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    assert head.startswith(b"HTTP/1.1 200"), data
    return body, cport


@pytest.mark.parametrize("value", ["v1", "v2"])
def test_haproxy_accepts_the_header(started, haproxy, value):
    lport = free_port()
    fw = started([{"listen": {"address": "127.0.0.1", "port": lport},
                   "connect": {"address": "127.0.0.1", "port": haproxy, "timeout": 5,
                               "proxy-protocol": value}}])
    fw.wait_listening(lport)
    body, cport = http_get(lport)
    assert body == b"127.0.0.1 %d 127.0.0.1 %d" % (cport, lport)


def test_haproxy_refuses_a_tunnel_without_the_header(started, haproxy):
    lport = free_port()
    fw = started([{"listen": {"address": "127.0.0.1", "port": lport},
                   "connect": {"address": "127.0.0.1", "port": haproxy, "timeout": 5}}])
    fw.wait_listening(lport)
    with pytest.raises(AssertionError):
        http_get(lport)
