"""Soak: connections churning through a plain and a TLS tunnel for
FERROWIRE_SOAK_SECONDS (default 30) with the program under valgrind's
memcheck, or, in a sanitizer build, under the sanitizer's own checks (the
leak check runs when the program ends). No memory errors, no leaks, and
descriptors and memory back where they were once the traffic stops."""
import os
import shutil
import signal
import socket
import threading
import time

import pytest

from harness import BIN, Backend, Ferrowire, free_port, recv_exact, reset, tunnel, wait_until, warm_up
from tls_peers import client_ctx, tls_tunnel

SECONDS = float(os.environ.get("FERROWIRE_SOAK_SECONDS", "30"))


def built_with_sanitizer():
    """A sanitizer build cannot run under valgrind; AddressSanitizer's leak
    check does the same job there, failing the exit code at the end."""
    with open(BIN, "rb") as f:
        data = f.read()
    return b"__asan_init" in data or b"__tsan_init" in data


def churn(port, ctx, stop, counts):
    rounds = 0
    while not stop.is_set():
        rounds += 1
        try:
            raw = socket.create_connection(("127.0.0.1", port), timeout=30)
            s = ctx.wrap_socket(raw, server_hostname="localhost") if ctx else raw
            payload = os.urandom(1000 + rounds % 20_000)
            s.sendall(payload)
            if rounds % 7 == 0:
                reset(s)  # gone in the middle of the traffic
                counts["reset"] += 1
                continue
            ok = recv_exact(s, len(payload)) == payload
            s.close()
            counts["ok" if ok else "bad"] += 1
        except OSError as e:
            counts["failed"] += 1
            counts["last error"] = repr(e)


def test_connection_churn_leaks_nothing_and_gives_back_descriptors(tmp_path, pki):
    sanitized = built_with_sanitizer()
    if not sanitized and shutil.which("valgrind") is None:
        pytest.skip("valgrind is not installed")
    root, srv = pki
    backend = Backend(backlog=256, timeout=30)
    plain_port, tls_port = free_port(), free_port()
    log = tmp_path / "memcheck.log"
    wrapper = () if sanitized else ("valgrind", "--tool=memcheck", "--leak-check=full",
                                    "--errors-for-leak-kinds=definite", "--error-exitcode=99",
                                    "--log-file=%s" % log)
    fw = Ferrowire(tmp_path, [tunnel(plain_port, backend.port, timeout=30),
                              tls_tunnel(tls_port, backend.port, srv, timeout=30)], wrapper=wrapper)
    try:
        fw.wait_listening(plain_port, timeout=120)
        ctx = client_ctx(root.cert)
        warm_up(plain_port)
        warm_up(tls_port, ctx=ctx)
        fw.wait_idle()
        fds_before, rss_before = fw.fd_count(), fw.rss_kb()

        stop = threading.Event()
        counts = {"ok": 0, "bad": 0, "reset": 0, "failed": 0}
        workers = [threading.Thread(target=churn, args=(p, c, stop, counts))
                   for p, c in ((plain_port, None), (plain_port, None), (tls_port, ctx), (tls_port, ctx))]
        for w in workers:
            w.start()
        time.sleep(SECONDS)
        stop.set()
        for w in workers:
            w.join(60)

        assert counts["bad"] == counts["failed"] == 0 and counts["ok"] > 20, counts
        assert wait_until(lambda: fw.fd_count() <= fds_before, 30), (fw.fd_count(), fds_before)
        rss_after = fw.rss_kb()
        print("soak: %s; fds %d -> %d; rss %d kB -> %d kB" %
              (counts, fds_before, fw.fd_count(), rss_before, rss_after))
        if not sanitized:  # AddressSanitizer holds freed memory back on purpose
            assert rss_after - rss_before < 64 * 1024, (rss_before, rss_after)
        assert fw.alive(), fw.text()

        fw.proc.send_signal(signal.SIGTERM)
        code = fw.proc.wait(timeout=120)
        if sanitized:
            assert code == 0, fw.text()[-4000:]
            return
        report = log.read_text()
        assert code == 0, report[-4000:]
        assert "ERROR SUMMARY: 0 errors" in report, report[-4000:]
        assert "definitely lost: 0 bytes" in report or "no leaks are possible" in report, report[-4000:]
    finally:
        fw.stop()
        backend.close()
