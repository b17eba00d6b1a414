"""Top-level "log-connections": one line on standard error per connection
end, with the tunnel, both addresses, the TLS details of each TLS side, the
bytes each way, the duration and how the connection ended."""
import json
import os
import re
import socket
import ssl
import subprocess
import threading
import time

import pytest

from certs import CertFactory
from harness import BIN, Backend, free_port, read_all, recv_exact, reset, wait_until
from tls_peers import client_ctx, server_ctx

START = "SUCCESS: Start successfully.\n"
DURATION = r"\d+\.\d{3} s"


@pytest.fixture(scope="module")
def pki(tmp_path_factory):
    f = CertFactory(tmp_path_factory.mktemp("pki"))
    root = f.ca("root")
    other = f.ca("other")
    return {"root": root,
            "server": f.leaf("server", issuer=root, dns=["localhost"], ips=["127.0.0.1"]),
            "alice": f.leaf("alice", issuer=root, client=True),
            "mallory": f.leaf("mallory", issuer=other, client=True)}


def start(started, tmp_path, tunnels, log=True):
    cfg = {"tunnels": tunnels}
    if log is not None:
        cfg["log-connections"] = log
    path = tmp_path / "ferrowire.json"
    path.write_text(json.dumps(cfg))
    return started(str(path))


def connect(port, deadline=10, rcvbuf=None):
    """The first connection that the listener takes (no probes: every
    accepted connection would have a line of its own); `rcvbuf`: the
    socket's receive buffer, set before it connects."""
    end = time.monotonic() + deadline
    while True:
        s = socket.socket()
        s.settimeout(20)
        if rcvbuf:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
        try:
            s.connect(("127.0.0.1", port))
            return s
        except ConnectionRefusedError:
            s.close()
            assert time.monotonic() < end, "port %d not listening" % port
            time.sleep(0.02)


def finish_in_order(s, payload):
    """Sends `payload`, ends the sending side, reads the echo to its end."""
    s.sendall(payload)
    s.shutdown(socket.SHUT_WR)
    return read_all(s)


def line_re(lport, bport, client, backend, up, down, end):
    name = "<127.0.0.1:%d -> 127.0.0.1:%d>" % (lport, bport)
    return re.escape("CONNECTION: Tunnel %s: client %s, backend %s, %d bytes up, %d bytes down, "
                     % (name, client, backend, up, down)) + DURATION + re.escape(", %s.\n" % end)


def wait_lines(fw, count, timeout=10):
    assert wait_until(lambda: fw.text().count("CONNECTION: ") >= count, timeout), fw.text()
    return fw.text()


def tunnel(lport, bport, listen=None, connect_side=None):
    return {"listen": {"address": "127.0.0.1", "port": lport, **(listen or {})},
            "connect": {"address": "127.0.0.1", "port": bport, "timeout": 5, **(connect_side or {})}}


def test_plain_connections_closed_reset_and_dial_failed(started, tmp_path, backends):
    backend = backends()
    dead = free_port()
    lport, dport = free_port(), free_port()
    fw = start(started, tmp_path, [tunnel(lport, backend.port), tunnel(dport, dead)])
    fw.wait_for(START)

    with connect(lport) as s:
        cport = s.getsockname()[1]
        assert finish_in_order(s, b"hello") == b"hello"
    closed = line_re(lport, backend.port, "127.0.0.1:%d" % cport, "127.0.0.1:%d" % backend.port,
                     5, 5, "closed")
    assert re.fullmatch(START + closed, wait_lines(fw, 1)), fw.text()

    s = connect(lport)
    rport = s.getsockname()[1]
    s.sendall(b"12345678")
    assert recv_exact(s, 8) == b"12345678"
    reset(s)
    wait_lines(fw, 2)

    with connect(dport) as s:
        fport = s.getsockname()[1]
        assert s.recv(1) == b""
    wait_lines(fw, 3)
    failed = line_re(dport, dead, "127.0.0.1:%d" % fport, "127.0.0.1:%d" % dead, 0, 0,
                     "dial failed: dial tcp 127.0.0.1:%d: connect: connection refused" % dead)
    warning = ("WARNING: Failed to dial to backend server: <127.0.0.1:%d -> 127.0.0.1:%d>.\n"
               "         Error: dial tcp 127.0.0.1:%d: connect: connection refused.\n" % (dport, dead, dead))
    reset_line = line_re(lport, backend.port, "127.0.0.1:%d" % rport, "127.0.0.1:%d" % backend.port,
                         8, 8, "reset")
    assert re.fullmatch(START + closed + reset_line + re.escape(warning) + failed, fw.text()), fw.text()


@pytest.mark.parametrize("log", [None, False])
def test_nothing_new_without_the_key(started, tmp_path, backends, log):
    backend = backends()
    lport = free_port()
    fw = start(started, tmp_path, [tunnel(lport, backend.port)], log=log)
    fw.wait_for(START)
    with connect(lport) as s:
        assert finish_in_order(s, b"quiet") == b"quiet"
    s = connect(lport)
    s.sendall(b"x")
    assert recv_exact(s, 1) == b"x"
    reset(s)
    # A later connection through the same worker shows the earlier ones ended.
    with connect(lport) as s:
        assert finish_in_order(s, b"last") == b"last"
    assert fw.err == START.encode()


def tls_listen(pki, **kw):
    return {"certs": [{"cert": str(pki["server"].cert), "key": str(pki["server"].key)}], **kw}


def test_tls_details_of_both_sides(started, tmp_path, pki):
    backend = Backend(ctx=server_ctx(pki["server"].cert, pki["server"].key))
    lport = free_port()
    fw = start(started, tmp_path, [tunnel(lport, backend.port,
                                          tls_listen(pki, **{"client-auth": "required",
                                                             "ca": [str(pki["root"].cert)]}),
                                          {"tls": True, "server-name": "localhost",
                                           "ca": [str(pki["root"].cert)]})])
    fw.wait_for(START)
    ctx = client_ctx(pki["root"].cert, pki["alice"].cert, pki["alice"].key)
    with ctx.wrap_socket(connect(lport), server_hostname="localhost") as s:
        cport = s.getsockname()[1]
        version, cipher = s.version(), s.cipher()[0]
        s.sendall(b"secret")
        assert recv_exact(s, 6) == b"secret"
        s.unwrap().close()  # close_notify both ways: an orderly end
    wait_lines(fw, 1)
    bversion, bcipher = backend.seen[0][:2]
    client = '127.0.0.1:%d (%s, %s, subject "CN=alice")' % (cport, version, cipher)
    back = '127.0.0.1:%d (%s, %s, subject "CN=server")' % (backend.port, bversion, bcipher)
    assert re.fullmatch(START + line_re(lport, backend.port, client, back, 6, 6, "closed"), fw.text()), fw.text()
    backend.close()


def refused(port, ctx):
    """A TLS client the tunnel turns away; its port."""
    raw = connect(port)
    cport = raw.getsockname()[1]
    try:
        with ctx.wrap_socket(raw, server_hostname="localhost") as s:
            s.sendall(b"x")
            assert s.recv(1) == b""
    except (OSError, ssl.SSLError):
        pass
    finally:
        raw.close()
    return cport


# listen settings, client certificate, the reason logged
REJECTIONS = [
    ({"client-auth": "required"}, None, "tls: peer did not return a certificate"),
    ({"client-auth": "required"}, "mallory",
     "x509: certificate signed by unknown authority (unable to get local issuer certificate)"),
    ({"client-auth": "any", "client-verify": "cert"}, "mallory", "Failed to verify client certificate"),
]


@pytest.mark.parametrize("listen,cert,reason", REJECTIONS, ids=["no-certificate", "unknown-issuer", "not-pinned"])
def test_rejected_clients_are_logged_with_the_reason(started, tmp_path, backends, pki, listen, cert, reason):
    backend = backends()
    lport = free_port()
    ca = [str(pki["alice"].cert)] if "client-verify" in listen else [str(pki["root"].cert)]
    fw = start(started, tmp_path, [tunnel(lport, backend.port, tls_listen(pki, ca=ca, **listen))])
    fw.wait_for(START)
    ctx = client_ctx(pki["root"].cert, *((pki[cert].cert, pki[cert].key) if cert else ()))
    cport = refused(lport, ctx)
    wait_lines(fw, 1)
    expected = line_re(lport, backend.port, "127.0.0.1:%d" % cport, "127.0.0.1:%d" % backend.port,
                       0, 0, "handshake failed: " + reason)
    assert re.fullmatch(START + expected, fw.text()), fw.text()
    assert backend.accepted == 0  # checked before the dial: the backend never saw it


def test_bulk_bytes_are_counted_exactly(started, tmp_path, backends):
    """Large transfers go through the splice path; every byte is counted,
    each way on its own: the backend answers more than it was sent."""
    upload = bytes(range(256)) * 8192  # 2 MiB
    download = os.urandom((3 << 20) + 1)
    uploaded = []

    def serve(conn):
        uploaded.append(read_all(conn))
        conn.sendall(download)

    backend = backends(serve)
    lport = free_port()
    fw = start(started, tmp_path, [tunnel(lport, backend.port)])
    fw.wait_for(START)
    with connect(lport) as s:
        cport = s.getsockname()[1]
        done = []
        reader = threading.Thread(target=lambda: done.append(read_all(s)))
        reader.start()
        s.sendall(upload)
        s.shutdown(socket.SHUT_WR)
        reader.join(60)
        assert done and len(done[0]) == len(download) and done[0] == download
    assert uploaded and uploaded[0] == upload
    wait_lines(fw, 1)
    expected = line_re(lport, backend.port, "127.0.0.1:%d" % cport, "127.0.0.1:%d" % backend.port,
                       len(upload), len(download), "closed")
    assert re.fullmatch(START + expected, fw.text()), fw.text()


@pytest.mark.parametrize("version", [ssl.TLSVersion.TLSv1_2, ssl.TLSVersion.TLSv1_3], ids=["tls1.2", "tls1.3"])
def test_tls_bulk_bytes_are_counted_exactly(started, tmp_path, pki, version):
    """An upload, then a larger download, through TLS on both sides, for a
    client with a small receive buffer: every byte arrives, once, in order,
    and the line counts exactly those."""
    upload, download = os.urandom(1 << 20), os.urandom(3 << 20)
    uploaded = []

    def serve(conn):
        uploaded.append(recv_exact(conn, len(upload)))
        conn.sendall(download)
        conn.unwrap()  # close_notify both ways

    backend = Backend(serve=serve, ctx=server_ctx(pki["server"].cert, pki["server"].key))
    lport = free_port()
    root = str(pki["root"].cert)
    fw = start(started, tmp_path, [tunnel(lport, backend.port, tls_listen(pki),
                                          {"tls": True, "server-name": "localhost", "ca": [root]})])
    fw.wait_for(START)
    ctx = client_ctx(pki["root"].cert)
    ctx.minimum_version = ctx.maximum_version = version
    with ctx.wrap_socket(connect(lport, rcvbuf=4096), server_hostname="localhost") as s:
        cport = s.getsockname()[1]
        client = "127.0.0.1:%d (%s, %s)" % (cport, s.version(), s.cipher()[0])
        s.sendall(upload)
        got = read_all(s)  # the backend's end reaches the client as close_notify
    assert uploaded and uploaded[0] == upload
    assert len(got) == len(download) and got == download
    wait_lines(fw, 1)
    bversion, bcipher = backend.seen[0][:2]
    back = '127.0.0.1:%d (%s, %s, subject "CN=server")' % (backend.port, bversion, bcipher)
    expected = line_re(lport, backend.port, client, back, len(upload), len(download), "closed")
    assert re.fullmatch(START + expected, fw.text()), fw.text()
    backend.close()


@pytest.mark.parametrize("auth", [{}, {"client-auth": "required"}], ids=["no-client-auth", "required"])
def test_handshake_deadline_and_journal_priority(tmp_path, backends, pki, auth):
    """A TLS client that never completes its handshake ends "timed out"; with
    standard error as the journal the line carries the info priority. Where
    client certificates are asked for, its backend is never dialled."""
    backend = backends()
    lport = free_port()
    path = tmp_path / "ferrowire.json"
    listen = tls_listen(pki, **{"handshake-timeout": 1}, **auth)
    if auth:
        listen["ca"] = [str(pki["root"].cert)]
    path.write_text(json.dumps({"log-connections": True, "tunnels": [tunnel(lport, backend.port, listen)]}))
    err_path = tmp_path / "stderr"
    with open(err_path, "wb") as err:
        st = os.fstat(err.fileno())
        env = dict(os.environ, JOURNAL_STREAM="%d:%d" % (st.st_dev, st.st_ino))
        proc = subprocess.Popen([BIN, "--foreground", "--mono", "--config", str(path)],
                                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=err, env=env)
    try:
        with connect(lport) as s:
            cport = s.getsockname()[1]
            s.settimeout(20)
            assert s.recv(1) == b""  # closed at the deadline
        text = lambda: err_path.read_text()
        assert wait_until(lambda: "CONNECTION: " in text(), 10), text()
        assert re.fullmatch(re.escape("<5>" + START) + re.escape("<6>") +
                            line_re(lport, backend.port, "127.0.0.1:%d" % cport,
                                    "127.0.0.1:%d" % backend.port, 0, 0, "timed out"), text()), text()
        assert backend.accepted == (0 if auth else 1)
    finally:
        proc.kill()
        proc.wait(timeout=10)
