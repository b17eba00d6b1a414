"""listen "max-connections": at the limit the tunnel accepts no more clients
until one of its connections ends; the waiting ones stay in the kernel's
backlog and are served afterwards, none is dropped."""
import socket

import pytest

from harness import accept_queue, free_port, recv_exact, wait_until


def connect(port):
    return socket.create_connection(("127.0.0.1", port), timeout=10)


def served(s, payload):
    s.sendall(payload)
    return recv_exact(s, len(payload)) == payload


def test_third_client_waits_until_one_closes(started, backends):
    backend = backends()
    lport = free_port()
    fw = started([{"listen": {"address": "127.0.0.1", "port": lport, "max-connections": 2},
                   "connect": {"address": "127.0.0.1", "port": backend.port, "timeout": 5}}])
    fw.wait_for("SUCCESS: Start successfully.\n")
    first = second = third = None
    try:
        assert wait_until(lambda: accept_queue(lport) is not None, 10)
        first, second = connect(lport), connect(lport)
        assert served(first, b"one") and served(second, b"two")
        third = connect(lport)  # the kernel completes the handshake
        third.sendall(b"three")
        assert wait_until(lambda: accept_queue(lport) == 1, 10)
        third.settimeout(1)
        with pytest.raises(socket.timeout):
            third.recv(5)
        assert accept_queue(lport) == 1
        assert served(second, b"still")
        first.close()
        third.settimeout(10)
        assert recv_exact(third, 5) == b"three"
        assert accept_queue(lport) == 0
        # The freed slot went to the third client: a fourth waits again.
        fourth = connect(lport)
        try:
            fourth.sendall(b"four")
            assert wait_until(lambda: accept_queue(lport) == 1, 10)
            second.close()
            fourth.settimeout(10)
            assert recv_exact(fourth, 4) == b"four"
        finally:
            fourth.close()
    finally:
        for s in (first, second, third):
            if s is not None:
                s.close()


def test_failed_dials_give_their_slot_back(started):
    dead = free_port()  # nothing listens there
    lport = free_port()
    fw = started([{"listen": {"address": "127.0.0.1", "port": lport, "max-connections": 1},
                   "connect": {"address": "127.0.0.1", "port": dead, "timeout": 5}}])
    fw.wait_for("SUCCESS: Start successfully.\n")
    assert wait_until(lambda: accept_queue(lport) is not None, 10)
    for _ in range(3):
        with connect(lport) as s:
            assert s.recv(1) == b""  # closed by the tunnel once the dial failed
    assert wait_until(lambda: fw.text().count("WARNING: Failed to dial to backend server:") == 3, 10), fw.text()
