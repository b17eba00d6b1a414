"""Load end to end: thousands of concurrent connections through plain and TLS
tunnels, every byte checked in both directions, and a stop signal in the
middle of the traffic. Loopback only; counts from FERROWIRE_LOAD_CONNS."""
import asyncio
import hashlib
import os
import random
import resource
import signal
import ssl
import struct
import time

import pytest

from harness import Ferrowire, free_port, tunnel
from tls_peers import client_ctx, tls_tunnel

CONNS = int(os.environ.get("FERROWIRE_LOAD_CONNS", "2000"))


@pytest.fixture(autouse=True, scope="module")
def many_descriptors():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    if hard < 3 * CONNS + 100:
        pytest.skip("descriptor limit %d too low for %d connections" % (hard, CONNS))
    yield hard
    resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))


def reply_of(ident, size):
    return random.Random(ident).randbytes(size)


async def backend_serve(reader, writer):
    """Reads one request (8-byte id, 4-byte payload size, 4-byte reply size,
    payload) and answers with the request's SHA-256 and the reply for the id."""
    try:
        head = await reader.readexactly(16)
        ident, size, reply_size = struct.unpack(">QII", head)
        payload = await reader.readexactly(size)
        writer.write(hashlib.sha256(head + payload).digest() + reply_of(ident, reply_size))
        await writer.drain()
    except (OSError, asyncio.IncompleteReadError):
        pass
    finally:
        writer.close()


async def one_client(port, ident, ctx, start, stats):
    reader, writer = await asyncio.open_connection(
        "127.0.0.1", port, ssl=ctx, server_hostname="localhost" if ctx else None)
    stats["connected"] += 1
    await start.wait()
    rng = random.Random(ident * 7919)
    payload = rng.randbytes(rng.randrange(0, 40_000))
    reply_size = rng.randrange(1, 40_000)
    request = struct.pack(">QII", ident, len(payload), reply_size) + payload
    writer.write(request)
    await writer.drain()
    answer = await reader.readexactly(32 + reply_size)
    writer.close()
    ok = answer[:32] == hashlib.sha256(request).digest() and answer[32:] == reply_of(ident, reply_size)
    stats["ok" if ok else "bad"] += 1


async def run_load(port, backend_port_holder, ctx, count, on_half=None):
    stats = {"connected": 0, "ok": 0, "bad": 0, "failed": 0}
    start = asyncio.Event()

    async def guarded(i):
        try:
            await asyncio.wait_for(one_client(port, i, ctx, start, stats), 240)
        except (OSError, asyncio.TimeoutError, asyncio.IncompleteReadError, ssl.SSLError):
            stats["failed"] += 1

    tasks = [asyncio.create_task(guarded(i)) for i in range(count)]
    deadline = time.monotonic() + 120
    while stats["connected"] + stats["failed"] < count and time.monotonic() < deadline:
        await asyncio.sleep(0.05)
    all_connected = stats["connected"] == count
    start.set()
    if on_half is not None:
        deadline = time.monotonic() + 120
        while stats["ok"] + stats["bad"] + stats["failed"] < count // 4 and time.monotonic() < deadline:
            await asyncio.sleep(0.01)
        on_half()
    await asyncio.gather(*tasks)
    return all_connected, stats


async def scenario(tmp_path, tls, pki_pair, count, stop_midway):
    root, srv = pki_pair
    server = await asyncio.start_server(backend_serve, "127.0.0.1", 0, backlog=4096)
    bport = server.sockets[0].getsockname()[1]
    port = free_port()
    t = tls_tunnel(port, bport, srv, timeout=30) if tls else tunnel(port, bport, timeout=30)
    fw = Ferrowire(tmp_path, [t], nofile=6 * count + 200)
    try:
        deadline = time.monotonic() + 30
        while "SUCCESS: Start successfully." not in fw.text():
            assert fw.alive() and time.monotonic() < deadline, fw.text()
            await asyncio.sleep(0.05)
        ctx = client_ctx(root.cert) if tls else None
        stop = (lambda: fw.proc.send_signal(signal.SIGTERM)) if stop_midway else None
        connected, stats = await run_load(port, bport, ctx, count, stop)
        return fw, connected, stats
    finally:
        if not stop_midway:
            assert fw.alive(), fw.text()
            fw.proc.send_signal(signal.SIGTERM)
        code = await asyncio.get_running_loop().run_in_executor(None, lambda: fw.proc.wait(30))
        fw.stop()
        server.close()
        assert code == 0, fw.text()


@pytest.mark.parametrize("tls", [False, True], ids=["plain", "tls"])
def test_thousands_of_concurrent_connections_carry_every_byte(tmp_path, pki, tls):
    fw, connected, stats = asyncio.run(scenario(tmp_path, tls, pki, CONNS, False))
    assert connected, stats
    assert stats == {"connected": CONNS, "ok": CONNS, "bad": 0, "failed": 0}
    assert "WARNING" not in fw.text(), fw.text()[-2000:]


def test_stop_signal_under_load_exits_0(tmp_path, pki):
    fw, connected, stats = asyncio.run(scenario(tmp_path, False, pki, CONNS // 2, True))
    # Whatever was cut short by the stop, nothing arrived corrupted.
    assert stats["bad"] == 0, stats
    assert stats["ok"] >= CONNS // 8, stats
