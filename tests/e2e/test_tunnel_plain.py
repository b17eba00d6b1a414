"""Plain TCP tunnels end to end: `ferrowire --foreground --mono` in front of
small Python backends on the loopback interface."""
import hashlib
import os
import signal
import socket
import threading
import time

import pytest

from harness import echo, free_port, read_all, recv_exact, tunnel


def name(lport, cport, laddr="127.0.0.1", caddr="127.0.0.1"):
    return "<%s:%d -> %s:%d>" % (laddr, lport, caddr, cport)


def test_bytes_arrive_intact_both_ways_for_many_clients(started, backends):
    b = backends(echo)
    port = free_port()
    fw = started([tunnel(port, b.port)])
    fw.wait_listening(port)
    results = {}

    def client(i):
        payload = os.urandom((i + 1) * 300_000)
        with socket.create_connection(("127.0.0.1", port), timeout=20) as s:
            sender = threading.Thread(target=lambda: (s.sendall(payload), s.shutdown(socket.SHUT_WR)))
            sender.start()
            got = read_all(s)
            sender.join()
        results[i] = hashlib.sha256(got).digest() == hashlib.sha256(payload).digest()

    threads = [threading.Thread(target=client, args=(i,)) for i in range(12)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(60)
    assert results == {i: True for i in range(12)}
    assert b"WARNING" not in fw.err


def test_client_half_close_still_receives_whole_reply(started, backends):
    reply = os.urandom(3_000_000)

    def answer_after_request(conn):
        request = read_all(conn)  # up to the client's end of sending
        conn.sendall(hashlib.sha256(request).digest() + reply)

    b = backends(answer_after_request)
    port = free_port()
    fw = started([tunnel(port, b.port)])
    fw.wait_listening(port)
    request = os.urandom(200_000)
    with socket.create_connection(("127.0.0.1", port), timeout=20) as s:
        s.sendall(request)
        s.shutdown(socket.SHUT_WR)
        got = read_all(s)  # ends only when ferrowire closes the client
    assert got == hashlib.sha256(request).digest() + reply


def test_backend_that_answers_and_closes(started, backends):
    b = backends(lambda conn: conn.sendall(b"banner and goodbye\n"))
    port = free_port()
    fw = started([tunnel(port, b.port)])
    fw.wait_listening(port)
    with socket.create_connection(("127.0.0.1", port), timeout=20) as s:
        assert read_all(s) == b"banner and goodbye\n"


@pytest.mark.parametrize("case", ["refused", "negative-timeout", "full-backlog"])
def test_failed_dial_warns_and_closes_client_without_data(started, case):
    port = free_port()
    holder = socket.socket()
    fillers = []
    try:
        timeout = 5
        if case == "refused":
            cport = free_port()
            why = "connect: connection refused"
        else:
            # A backend that never accepts: backlog 0, already filled.
            holder.bind(("127.0.0.1", 0))
            holder.listen(0)
            cport = holder.getsockname()[1]
            for _ in range(3):
                f = socket.socket()
                f.setblocking(False)
                f.connect_ex(("127.0.0.1", cport))
                fillers.append(f)
            timeout = -1 if case == "negative-timeout" else 1
            why = "i/o timeout"
        fw = started([tunnel(port, cport, timeout=timeout)])
        fw.wait_listening(port)  # its probe leaves at once: that dial is given up unreported
        with socket.create_connection(("127.0.0.1", port), timeout=20) as s:
            assert s.recv(100) == b""
        expected = ("WARNING: Failed to dial to backend server: %s.\n"
                    "         Error: dial tcp 127.0.0.1:%d: %s.\n" % (name(port, cport), cport, why))
        fw.wait_for(expected)
        assert fw.proc.poll() is None
    finally:
        holder.close()
        for f in fillers:
            f.close()


def test_two_tunnels_on_one_port_the_second_fails_the_first_serves(started, backends):
    b = backends(echo)
    port = free_port()
    fw = started([tunnel(port, b.port), tunnel(port, b.port + 0, caddr="localhost")])
    fw.wait_listening(port)
    fw.wait_for("WARNING: Failed to start tunnel: %s.\n"
                "         Error: listen tcp 127.0.0.1:%d: bind: address already in use.\n"
                % (name(port, b.port, caddr="localhost"), port))
    with socket.create_connection(("127.0.0.1", port), timeout=20) as s:
        s.sendall(b"ping")
        assert s.recv(4) == b"ping"
    assert fw.proc.poll() is None
    assert b"No tunnels were activated." not in fw.err


@pytest.mark.parametrize("laddr, error", [
    ("127.0.0.1", "listen tcp 127.0.0.1:{port}: bind: address already in use"),
    ("[::1]", "listen tcp: address [[::1]]:{port}: missing port in address"),
])
def test_single_tunnel_that_cannot_listen_ends_with_code_4(started, laddr, error):
    taken = socket.socket()
    taken.bind(("127.0.0.1", 0))
    taken.listen(1)
    port = taken.getsockname()[1]
    try:
        fw = started([tunnel(port, 9, laddr=laddr)])
        assert fw.finish() == 4
    finally:
        taken.close()
    err = bytes(fw.err).decode()
    assert err.endswith("WARNING: Failed to start tunnel: %s.\n"
                        "         Error: %s.\n"
                        "ABORTED: No tunnels were activated.\n"
                        % (name(port, 9, laddr=laddr), error.format(port=port)))
    assert "SUCCESS: Start successfully.\n" in err
    assert fw.out.endswith(b"\n")


def test_empty_tunnel_list_starts_and_waits(started):
    fw = started([])
    fw.wait_for("SUCCESS: Start successfully.\n")
    fw.wait_blocked()
    assert fw.proc.poll() is None
    fw.proc.send_signal(signal.SIGTERM)
    assert fw.finish() == 0
    assert b"No tunnels were activated." not in fw.err


def test_ipv6_loopback_on_both_sides(started, backends):
    b = backends(echo, host="::1")
    port = free_port("::1")
    fw = started([tunnel(port, b.port, laddr="::1", caddr="::1")])
    fw.wait_listening(port, host="::1")
    with socket.create_connection(("::1", port), timeout=20) as s:
        s.sendall(b"over six")
        assert s.recv(8) == b"over six"
    assert b"WARNING" not in fw.err


def bindv6only():
    try:
        with open("/proc/sys/net/ipv6/bindv6only") as f:
            return f.read().strip() == "1"
    except OSError:
        return True  # no IPv6 here


@pytest.mark.skipif(bindv6only(), reason="the system makes IPv6 sockets IPv6-only")
def test_listener_on_any_ipv6_address_takes_ipv4_clients_too(started, backends):
    b = backends(echo)
    port = free_port("::")
    fw = started([tunnel(port, b.port, laddr="::")])
    fw.wait_listening(port, host="::1")
    for host in ("127.0.0.1", "::1"):
        with socket.create_connection((host, port), timeout=20) as s:
            s.sendall(b"both " + host.encode())
            assert recv_exact(s, 5 + len(host)) == b"both " + host.encode()
    assert b"WARNING" not in fw.err


@pytest.mark.parametrize("sig", [signal.SIGINT, signal.SIGTERM, signal.SIGQUIT])
def test_stop_signal_prints_line_feed_and_exits_0_with_clients_connected(started, backends, sig):
    b = backends(echo)
    port = free_port()
    fw = started([tunnel(port, b.port)])
    fw.wait_listening(port)
    with socket.create_connection(("127.0.0.1", port), timeout=20) as s:
        s.sendall(b"x")
        assert s.recv(1) == b"x"
        before = len(fw.out)
        fw.proc.send_signal(sig)
        assert fw.finish() == 0
    assert bytes(fw.out[before:]) == b"\n"


def test_show_pid_line(started):
    fw = started([], extra=("--show-pid",))
    fw.wait_for("SUCCESS: Start successfully.\n")
    deadline = time.monotonic() + 5
    line = b"\nFerroWire PID: %d\n" % fw.proc.pid
    while line not in fw.out and time.monotonic() < deadline:
        time.sleep(0.02)
    assert line in fw.out


def test_descriptor_limit_is_raised_to_the_hard_limit(started, backends):
    # Started with a soft limit far below the hard one, the process serves
    # with the hard limit.
    b = backends(echo)
    port = free_port()
    fw = started([tunnel(port, b.port)], wrapper=("prlimit", "--nofile=64:4096"))
    fw.wait_listening(port)
    with open("/proc/%d/limits" % fw.proc.pid) as f:
        line = next(l for l in f if l.startswith("Max open files"))
    assert line.split()[3:5] == ["4096", "4096"]
