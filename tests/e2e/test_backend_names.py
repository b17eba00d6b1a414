"""Backends named by host name: a burst of clients whose backend name takes
a while to resolve is served in parallel, within the dial time limit.

The program runs in a mount namespace of its own (unshare -m) whose
/etc/resolv.conf names a small DNS server of the test, on a loopback address
of its own at port 53; that needs root."""
import asyncio
import heapq
import os
import random
import shutil
import socket
import struct
import subprocess
import threading
import time

import pytest

from harness import Backend, Ferrowire, free_port, wait_until

NAME = "backend.ferrowire.test"
DELAY = 0.05
CLIENTS = 200
DIAL_TIMEOUT = 3

pytestmark = [
    pytest.mark.skipif(os.geteuid() != 0,
                       reason="needs root: a DNS server on port 53 and a mount namespace"),
    pytest.mark.skipif(shutil.which("unshare") is None, reason="needs unshare (util-linux)"),
]


class SlowDns:
    """Answers A questions for NAME with 127.0.0.1, AAAA questions for it
    with no address and everything else with NXDOMAIN, each DELAY seconds
    after the question came, on UDP port 53 of a loopback address."""

    def __init__(self, delay=DELAY):
        self.delay = delay
        self.questions = 0
        self.names = []
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        for _ in range(50):
            self.addr = "127.77.%d.%d" % (random.randrange(1, 255), random.randrange(1, 255))
            try:
                self.sock.bind((self.addr, 53))
                break
            except OSError:
                continue
        else:
            pytest.skip("no loopback address with a free port 53")
        # Room for the whole burst of questions while this thread waits for
        # its turn (beyond the system's limit: the test runs as root).
        self.sock.setsockopt(socket.SOL_SOCKET, getattr(socket, "SO_RCVBUFFORCE", 33), 4 << 20)
        self.sock.settimeout(0.1)
        self.due = []
        self.cond = threading.Condition()
        self.stopped = False
        self.threads = [threading.Thread(target=self._receive, daemon=True),
                        threading.Thread(target=self._send, daemon=True)]
        for t in self.threads:
            t.start()

    def _receive(self):
        while not self.stopped:
            try:
                data, peer = self.sock.recvfrom(512)
            except socket.timeout:
                continue
            except OSError:
                return
            reply = self.answer(data)
            if reply is None:
                continue
            with self.cond:
                self.questions += 1
                heapq.heappush(self.due, (time.monotonic() + self.delay, self.questions, reply, peer))
                self.cond.notify()

    def _send(self):
        with self.cond:
            while not self.stopped:
                if not self.due:
                    self.cond.wait(0.1)
                    continue
                wait = self.due[0][0] - time.monotonic()
                if wait > 0:
                    self.cond.wait(wait)
                    continue
                _, _, reply, peer = heapq.heappop(self.due)
                try:
                    self.sock.sendto(reply, peer)
                except OSError:
                    pass

    def answer(self, q):
        if len(q) < 17:
            return None
        i, labels = 12, []
        while i < len(q) and q[i] != 0:
            labels.append(q[i + 1:i + 1 + q[i]].decode(errors="replace"))
            i += q[i] + 1
        if i + 5 > len(q):
            return None
        qtype = struct.unpack(">H", q[i + 1:i + 3])[0]
        question = q[12:i + 5]
        name = ".".join(labels).lower()
        self.names.append(name)
        flags = 0x8180 | (q[2] & 0x01) << 8
        if name != NAME:
            return q[:2] + struct.pack(">HHHHH", flags | 3, 1, 0, 0, 0) + question
        answers = b""
        if qtype == 1:
            answers = b"\xc0\x0c" + struct.pack(">HHIH", 1, 1, 60, 4) + socket.inet_aton("127.0.0.1")
        return q[:2] + struct.pack(">HHHHH", flags, 1, 1 if answers else 0, 0, 0) + question + answers

    def close(self):
        with self.cond:
            self.stopped = True
            self.cond.notify()
        for t in self.threads:
            t.join(timeout=5)
        self.sock.close()


@pytest.fixture
def dns():
    server = SlowDns()
    yield server
    server.close()


def resolv_conf(server_addr, timeout=1):
    # A lost answer is asked for again after `timeout` seconds.
    return "nameserver %s\noptions timeout:%d attempts:2\n" % (server_addr, timeout)


def under_resolv_conf(tmp_path, server, timeout=1):
    """A wrapper that runs the program in a mount namespace in which
    /etc/resolv.conf is tmp_path/resolv.conf, naming `server` only."""
    conf = tmp_path / "resolv.conf"
    conf.write_text(resolv_conf(server.addr, timeout))
    probe = subprocess.run(["unshare", "-m", "true"], capture_output=True)
    if probe.returncode != 0:
        pytest.skip("unshare -m refused: %s" % probe.stderr.decode(errors="replace").strip())
    # One worker (the program runs one per CPU it may use), so that the
    # burst meets one resolver.
    cpu = min(os.sched_getaffinity(0))
    return ["unshare", "-m", "--propagation", "private", "sh", "-c",
            'mount --bind "$0" /etc/resolv.conf && cpu=$1 && shift && exec taskset -c "$cpu" "$@"', str(conf), str(cpu)]


async def exchange(port, payload):
    reader, writer = await asyncio.open_connection("127.0.0.1", port)
    try:
        writer.write(payload)
        await writer.drain()
        return await read_exact(reader, len(payload))
    finally:
        writer.close()


async def read_exact(reader, n):
    try:
        return await reader.readexactly(n)
    except asyncio.IncompleteReadError as e:
        return e.partial


async def burst(port, count):
    payloads = [b"client %d of the burst\n" % i for i in range(count)]
    replies = await asyncio.wait_for(
        asyncio.gather(*(exchange(port, p) for p in payloads), return_exceptions=True),
        timeout=60)
    return sum(1 for p, r in zip(payloads, replies) if r == p)


def test_burst_of_clients_behind_a_slow_name_is_served_within_the_dial_limit(tmp_path, dns):
    backend = Backend(backlog=CLIENTS + 16)
    lport = free_port()
    fw = Ferrowire(tmp_path, [{"listen": {"address": "127.0.0.1", "port": lport},
                               "connect": {"address": NAME, "port": backend.port,
                                           "timeout": DIAL_TIMEOUT}}],
                   wrapper=under_resolv_conf(tmp_path, dns))
    try:
        fw.wait_listening(lport)
        # The name resolves through the test's server, slowly.
        asked = dns.questions
        assert asyncio.run(burst(lport, 1)) == 1, fw.text()
        assert dns.questions > asked

        started = time.monotonic()
        served = asyncio.run(burst(lport, CLIENTS))
        took = time.monotonic() - started
        print("\n%d of %d clients served in %.2f s (names answered after %d ms, %d questions)"
              % (served, CLIENTS, took, DELAY * 1000, dns.questions))
        assert served == CLIENTS, fw.text()[-2000:]
        assert "Failed to dial" not in fw.text()
        assert fw.alive()
    finally:
        fw.stop()
        backend.close()


def test_unknown_name_and_numeric_backend(tmp_path, dns):
    backend = Backend()
    bad, good = free_port(), free_port()
    fw = Ferrowire(tmp_path, [
        {"listen": {"address": "127.0.0.1", "port": bad},
         "connect": {"address": "nope.ferrowire.test", "port": backend.port, "timeout": 5}},
        {"listen": {"address": "127.0.0.1", "port": good},
         "connect": {"address": "127.0.0.1", "port": backend.port, "timeout": 5}},
    ], wrapper=under_resolv_conf(tmp_path, dns))
    try:
        fw.wait_listening(bad, good)
        assert asyncio.run(burst(good, 3)) == 3
        # An address needs no lookup (the other tunnel's name may be asked).
        assert set(dns.names) <= {"nope.ferrowire.test"}, dns.names

        assert asyncio.run(burst(bad, 1)) == 0
        expected = ("WARNING: Failed to dial to backend server: <127.0.0.1:%d -> nope.ferrowire.test:%d>.\n"
                    "         Error: dial tcp: lookup nope.ferrowire.test: no such host.\n"
                    % (bad, backend.port))
        assert wait_until(lambda: expected in fw.text(), 10), fw.text()
    finally:
        fw.stop()
        backend.close()


def test_edited_resolv_conf_is_followed(tmp_path, dns):
    backend = Backend()
    port = free_port()
    wrapper = under_resolv_conf(tmp_path, dns)
    # First a name server that is not there (nothing listens on port 53 of
    # the address beside the test's server).
    conf = tmp_path / "resolv.conf"
    dead = dns.addr.rsplit(".", 1)[0] + ".%d" % (int(dns.addr.rsplit(".", 1)[1]) % 254 + 1)
    conf.write_text(resolv_conf(dead))
    fw = Ferrowire(tmp_path, [{"listen": {"address": "127.0.0.1", "port": port},
                               "connect": {"address": NAME, "port": backend.port, "timeout": 10}}],
                   wrapper=wrapper)
    try:
        fw.wait_listening(port)
        assert asyncio.run(burst(port, 1)) == 0
        assert wait_until(lambda: "lookup %s: no such host" % NAME in fw.text(), 10), fw.text()
        # The same file, edited in place (as the bind mount needs).
        conf.write_text(resolv_conf(dns.addr))
        assert wait_until(lambda: asyncio.run(burst(port, 1)) == 1, 15), fw.text()
    finally:
        fw.stop()
        backend.close()


def test_clients_that_leave_during_the_lookup_leave_nothing_behind(tmp_path):
    dns = SlowDns(delay=1.0)
    accepted = []

    def count(conn):
        accepted.append(1)
        while data := conn.recv(65536):
            conn.sendall(data)

    backend = Backend(count)
    port = free_port()
    fw = Ferrowire(tmp_path, [{"listen": {"address": "127.0.0.1", "port": port},
                               "connect": {"address": NAME, "port": backend.port, "timeout": 10}}],
                   wrapper=under_resolv_conf(tmp_path, dns, timeout=5))
    try:
        fw.wait_listening(port)
        # wait_listening's own probes dial too: let them settle first.
        assert wait_until(lambda: fw.tcp_connections() == 0, 15)
        before = len(accepted)
        clients = [socket.create_connection(("127.0.0.1", port), timeout=10) for _ in range(50)]
        assert wait_until(lambda: dns.questions >= 2, 10)
        for c in clients:
            c.close()
        fw.wait_idle()
        # The answers (for A and AAAA of each client) come after the clients
        # left: no backend connection is made for them.
        assert wait_until(lambda: dns.questions >= 2 * len(clients) and not dns.due, 15), \
            dns.questions
        assert asyncio.run(burst(port, 1)) == 1, fw.text()
        assert len(accepted) == before + 1
        assert fw.alive()
    finally:
        fw.stop()
        backend.close()
        dns.close()
