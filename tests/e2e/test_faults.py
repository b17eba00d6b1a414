"""Faults end to end: running out of descriptors, backends that refuse, hang,
crawl or reset, clients that stall, speak garbage or half a handshake, reset
or read slowly. The program must warn, stay responsive, keep its memory and
descriptors bounded, and never crash. Loopback only, every wait bounded."""
import json
import os
import re
import resource
import select
import socket
import subprocess
import ssl
import time

import pytest

from harness import BIN, echo, free_port, plain_echo, recv_exact, reset, tunnel, wait_until, warm_up
from tls_peers import client_ctx, tls_tunnel


@pytest.fixture
def servers(backends):
    """Backends with a longer queue and a longer time limit per client."""
    return lambda serve, **kw: backends(serve, backlog=128, timeout=30, **kw)


def echo_works(port, payload=None):
    payload = payload or os.urandom(100_000)
    return plain_echo(port, payload) == payload


def test_out_of_descriptors_warns_without_spinning_and_recovers(started, servers):
    b = servers(echo)
    port = free_port()
    fw = started([tunnel(port, b.port)])
    fw.wait_listening(port, timeout=30)
    fw.wait_idle()
    # What it holds at rest grows with its workers (one per CPU it may use):
    # the limit leaves room for a few connections beyond that, whatever the
    # machine.
    base = fw.fd_count()
    limit = base + 24
    resource.prlimit(fw.proc.pid, resource.RLIMIT_NOFILE, (limit, limit))

    clients = []
    try:
        for _ in range(80):
            clients.append(socket.create_connection(("127.0.0.1", port), timeout=5))
        fw.wait_for("Failed to build connect from client: ", timeout=15)
        flood_began = time.monotonic()
        # Connections it cannot take wait in the queue; it must not spin on them.
        before = fw.cpu_seconds()
        time.sleep(3)
        assert fw.cpu_seconds() - before < 0.6
        assert fw.alive()
        # However many workers meet the error, the tunnel shows a few a second.
        seconds = time.monotonic() - flood_began + 1
        shown = fw.text().count("accept4: ")
        assert 0 < shown <= 5 * (seconds + 1), (shown, seconds)
    finally:
        for c in clients:
            c.close()
    # Once the clients have gone it serves again.
    assert wait_until(lambda: fw.fd_count() <= base, 20), (fw.fd_count(), base)
    assert echo_works(port)
    assert fw.alive(), fw.text()


def test_backend_that_refuses_closes_the_client_and_warns(started):
    dead = free_port()
    port = free_port()
    fw = started([tunnel(port, dead)])
    fw.wait_listening(port, timeout=30)
    for _ in range(20):
        with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
            assert s.recv(10) == b""
    fw.wait_for("Failed to dial to backend server: ")
    assert fw.alive()


def test_backend_that_never_answers_times_out(started):
    # A listener whose queue is full drops further connection attempts, so a
    # dial to it hangs until the tunnel's time limit.
    full = socket.socket()
    full.bind(("127.0.0.1", 0))
    full.listen(0)
    fillers = []
    for _ in range(4):
        f = socket.socket()
        f.setblocking(False)
        f.connect_ex(full.getsockname())
        fillers.append(f)
    port = free_port()
    fw = started([tunnel(port, full.getsockname()[1], timeout=1)])
    fw.wait_listening(port, timeout=30)
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
            start = time.monotonic()
            assert s.recv(10) == b""
            assert time.monotonic() - start < 8
        fw.wait_for("Failed to dial to backend server: ")
    finally:
        for f in fillers:
            f.close()
        full.close()
    assert fw.alive()


def test_slow_and_resetting_backends_leave_the_process_serving(started, servers):
    def slow(conn):
        data = conn.recv(100)
        for byte in data:
            conn.sendall(bytes([byte]))
            time.sleep(0.01)

    def reset_mid_stream(conn):
        conn.recv(100)
        conn.sendall(os.urandom(300_000))
        reset(conn)

    slow_b, reset_b, echo_b = servers(slow), servers(reset_mid_stream), servers(echo)
    p_slow, p_reset, p_echo = free_port(), free_port(), free_port()
    fw = started([tunnel(p_slow, slow_b.port), tunnel(p_reset, reset_b.port),
                  tunnel(p_echo, echo_b.port)])
    fw.wait_listening(p_echo, timeout=30)

    with socket.create_connection(("127.0.0.1", p_slow), timeout=10) as s:
        s.sendall(b"0123456789" * 5)
        assert recv_exact(s, 50) == b"0123456789" * 5

    warm_up(p_echo)
    fw.wait_idle()
    baseline = fw.fd_count()
    for _ in range(10):
        with socket.create_connection(("127.0.0.1", p_reset), timeout=10) as s:
            s.sendall(b"go")
            try:
                while s.recv(65536):
                    pass
            except ConnectionResetError:
                pass
    assert echo_works(p_echo)
    assert wait_until(lambda: fw.fd_count() <= baseline, 10), (fw.fd_count(), baseline)
    assert fw.alive(), fw.text()


def test_stalled_and_resetting_clients_cost_nothing_lasting(started, servers):
    b = servers(echo)
    port = free_port()
    fw = started([tunnel(port, b.port)])
    fw.wait_listening(port, timeout=30)
    warm_up(port)
    fw.wait_idle()
    baseline = fw.fd_count()

    silent = [socket.create_connection(("127.0.0.1", port), timeout=5) for _ in range(50)]
    for _ in range(50):
        s = socket.create_connection(("127.0.0.1", port), timeout=5)
        s.sendall(os.urandom(50_000))
        reset(s)
    assert echo_works(port)
    for s in silent:
        s.close()
    assert wait_until(lambda: fw.fd_count() <= baseline, 15), (fw.fd_count(), baseline)
    assert fw.alive(), fw.text()


def flood(conn):
    chunk = os.urandom(1 << 16)
    conn.settimeout(60)
    try:
        for _ in range(3200):  # 200 MB, far more than a slow reader takes
            conn.sendall(chunk)
    except OSError:
        pass


@pytest.mark.parametrize("tls", [False, True], ids=["plain", "tls"])
def test_slow_reader_of_a_flooding_backend_keeps_memory_bounded(started, servers, pki, tls):
    root, srv = pki
    b = servers(flood)
    port = free_port()
    t = tls_tunnel(port, b.port, srv) if tls else tunnel(port, b.port)
    fw = started([t])
    fw.wait_listening(port, timeout=30)
    fw.wait_idle()
    start_rss = fw.rss_kb()

    raw = socket.create_connection(("127.0.0.1", port), timeout=10)
    raw.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 16384)
    s = client_ctx(root.cert).wrap_socket(raw, server_hostname="localhost") if tls else raw
    try:
        got, peak = 0, start_rss
        end = time.monotonic() + 4
        while time.monotonic() < end:
            got += len(s.recv(16384))
            time.sleep(0.02)
            peak = max(peak, fw.rss_kb())
        assert got > 0
        # Reading at well under 1 MB/s from a backend that could send 200 MB:
        # what it holds must not grow with what the backend offers.
        assert peak - start_rss < 32 * 1024, (start_rss, peak)
    finally:
        s.close()
    assert fw.alive(), fw.text()


def test_tls_listener_survives_bad_handshakes(started, servers, pki):
    root, srv = pki
    received = []
    serving = []

    def counting_echo(conn):
        serving.append(1)
        try:
            while data := conn.recv(65536):
                received.append(len(data))
                conn.sendall(data)
        finally:
            serving.pop()

    b = servers(counting_echo)
    port = free_port()
    fw = started([tls_tunnel(port, b.port, srv)])
    fw.wait_listening(port, timeout=30)
    warm_up(port, ctx=client_ctx(root.cert))
    fw.wait_idle()
    baseline = fw.fd_count()

    # A real ClientHello cut in half.
    hello = bytearray()
    incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
    obj = client_ctx(root.cert).wrap_bio(incoming, outgoing, server_hostname="localhost")
    try:
        obj.do_handshake()
    except ssl.SSLWantReadError:
        hello += outgoing.read()
    assert len(hello) > 100

    stalled = []
    for _ in range(10):
        s = socket.create_connection(("127.0.0.1", port), timeout=5)  # says nothing
        stalled.append(s)
        s = socket.create_connection(("127.0.0.1", port), timeout=5)
        s.sendall(bytes(hello[:len(hello) // 2]))
        stalled.append(s)
    for payload in (b"GET / HTTP/1.0\r\n\r\n", os.urandom(4096), b"\x16\x03\x01\xff\xff" + os.urandom(64)):
        with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
            s.sendall(payload)
            try:
                while s.recv(4096):
                    pass
            except ConnectionResetError:
                pass
    # A client that resets in the middle of its handshake.
    s = socket.create_connection(("127.0.0.1", port), timeout=5)
    s.sendall(bytes(hello))
    reset(s)

    # Real clients still get through.
    ctx = client_ctx(root.cert)
    with socket.create_connection(("127.0.0.1", port), timeout=10) as raw:
        with ctx.wrap_socket(raw, server_hostname="localhost") as t:
            t.sendall(b"x" * 70_000)
            assert recv_exact(t, 70_000) == b"x" * 70_000
    for s in stalled:
        s.close()
    assert wait_until(lambda: fw.fd_count() <= baseline, 15), (fw.fd_count(), baseline)
    assert fw.alive(), fw.text()
    # Every connection is closed and the backend has seen the end of each:
    # what it received is the warm-up and the last client, not a byte of the
    # garbage.
    assert wait_until(lambda: not serving, 15), len(serving)
    assert sum(received) == 20 * 1000 + 70_000


def connects(port):
    try:
        socket.create_connection(("127.0.0.1", port), timeout=1).close()
        return True
    except OSError:
        return False


def test_a_log_reader_that_stalls_never_stops_the_tunnels(tmp_path, backends):
    """Standard error is a pipe that is read up to the start line and then
    no more: a flood of warnings (every client of one tunnel fails its dial)
    fills it, and the other tunnel still serves every client. Once the pipe
    is read again, a line says how many lines were dropped."""
    good = backends(echo)
    failing, serving, dead = free_port(), free_port(), free_port()
    path = tmp_path / "ferrowire.json"
    path.write_text(json.dumps({"tunnels": [tunnel(failing, dead), tunnel(serving, good.port)]}))
    r, w = os.pipe()
    proc = subprocess.Popen([BIN, "--foreground", "--mono", "--config", str(path)],
                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=w)
    os.close(w)
    try:
        seen = b""
        deadline = time.monotonic() + 30
        while b"SUCCESS: Start successfully.\n" not in seen:
            assert time.monotonic() < deadline and proc.poll() is None, seen
            ready, _, _ = select.select([r], [], [], 1)
            if ready:
                seen += os.read(r, 65536)
        for port in (failing, serving):
            assert wait_until(lambda: connects(port), 10), port
        # From here nobody reads. Each refused dial writes a warning of some
        # 150 bytes: 10,000 of them fill the pipe and more than the queue.
        for _ in range(10000):
            with socket.create_connection(("127.0.0.1", failing), timeout=10) as s:
                s.settimeout(10)
                assert s.recv(10) == b""
        for i in range(20):
            payload = b"served %d" % i
            with socket.create_connection(("127.0.0.1", serving), timeout=10) as s:
                s.settimeout(10)
                s.sendall(payload)
                assert recv_exact(s, len(payload)) == payload
        # Reading again lets the queued lines out, and the count of the rest.
        os.set_blocking(r, False)
        text = b""
        deadline = time.monotonic() + 30
        while b"log lines were dropped" not in text and time.monotonic() < deadline:
            try:
                data = os.read(r, 1 << 20)
                text += data
            except BlockingIOError:
                time.sleep(0.05)
        assert re.search(rb"WARNING: [1-9][0-9]* log lines were dropped: standard error was not read in time\.\n",
                         text), text[-500:]
        assert proc.poll() is None
    finally:
        proc.kill()
        proc.wait(timeout=10)
        os.close(r)
