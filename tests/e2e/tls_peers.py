"""Peers for the TLS end-to-end tests: the program in the foreground, TLS
and plain backends built on Python's ssl module, and a TLS client."""
import json
import os
import socket
import ssl
import subprocess
import threading
import time

BIN = os.path.abspath(os.environ.get("FERROWIRE_BIN") or os.path.join(
    os.path.dirname(__file__), "..", "..", "build", "ferrowire"))


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def recv_exact(sock, n):
    out = bytearray()
    while len(out) < n:
        data = sock.recv(min(65536, n - len(out)))
        if not data:
            break
        out += data
    return bytes(out)


class Backend:
    """Echo server on 127.0.0.1:0; TLS when `ctx` is given. `seen` keeps, per
    TLS client, (version, cipher, alpn, peer certificate DER or None)."""

    def __init__(self, ctx=None, serve=None):
        self.ctx = ctx
        self.serve = serve
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(64)
        self.port = self.sock.getsockname()[1]
        self.seen = []
        threading.Thread(target=self._loop, daemon=True).start()

    def _loop(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            threading.Thread(target=self._one, args=(conn,), daemon=True).start()

    def _one(self, conn):
        try:
            conn.settimeout(20)
            if self.ctx is not None:
                conn = self.ctx.wrap_socket(conn, server_side=True)
                self.seen.append((conn.version(), conn.cipher()[0], conn.selected_alpn_protocol(),
                                  conn.getpeercert(binary_form=True)))
            if self.serve is not None:
                self.serve(conn)
                return
            while data := conn.recv(65536):
                conn.sendall(data)
        except (OSError, ssl.SSLError):
            pass
        finally:
            conn.close()

    def close(self):
        self.sock.close()


def server_ctx(cert, key=None, **kw):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(str(cert), str(key) if key else None)
    for k, v in kw.items():
        setattr(ctx, k, v)
    return ctx


def client_ctx(ca=None, cert=None, key=None, verify=True):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    if verify:
        ctx.load_verify_locations(str(ca))
    else:
        ctx.check_hostname = False
        ctx.verify_mode = ssl.CERT_NONE
    if cert:
        ctx.load_cert_chain(str(cert), str(key))
    return ctx


def tls_echo(port, ctx, payload=b"ping", server_hostname="localhost"):
    """One TLS exchange through `port`; returns (echoed bytes, tls socket info)."""
    with socket.create_connection(("127.0.0.1", port), timeout=10) as raw:
        with ctx.wrap_socket(raw, server_hostname=server_hostname) as s:
            s.sendall(payload)
            got = recv_exact(s, len(payload))
            return got, (s.version(), s.cipher()[0], s.selected_alpn_protocol(),
                         s.getpeercert(binary_form=True))


def plain_echo(port, payload=b"ping"):
    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        s.sendall(payload)
        return recv_exact(s, len(payload))


def listen_side(port, certs=(), **kw):
    side = {"address": "127.0.0.1", "port": port}
    if certs:
        side["certs"] = [{"cert": str(c), "key": str(k), **({"passphrase": p} if p else {})}
                         for c, k, *rest in certs for p in [rest[0] if rest else ""]]
    side.update(kw)
    return side


def connect_side(port, tls=False, **kw):
    side = {"address": "127.0.0.1", "port": port, "timeout": 5}
    if tls:
        side["tls"] = True
    side.update(kw)
    return side


def inline_pair(cert, key, passphrase=""):
    return {"cert": str(cert), "key": str(key), "cert_pem": open(cert).read(),
            "key_pem": open(key).read(), "passphrase": passphrase}


def inline_ca(*paths):
    """The "ca" and "ca_pem" entries of a side for these files."""
    return {"ca": [str(p) for p in paths],
            "ca_pem": [{"cert": str(p), "cert_pem": open(p).read()} for p in paths]}


class Ferrowire:
    """`ferrowire --foreground --mono` on a configuration of `tunnels`."""

    def __init__(self, directory, tunnels, mode="--foreground"):
        """`mode` "--daemon" runs a configuration whose PEM texts are inline
        (see inline_pair, inline_ca), as the background copy does."""
        cfg = directory / ("fw-%d.json" % free_port())
        cfg.write_text(json.dumps({"tunnels": tunnels}))
        self.proc = subprocess.Popen([BIN, mode, "--mono", "--config", str(cfg)],
                                     stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE)
        self.err = bytearray()
        self.reader = threading.Thread(target=self._drain, daemon=True)
        self.reader.start()

    def _drain(self):
        while data := self.proc.stderr.read1(4096):
            self.err += data

    def text(self):
        return bytes(self.err).decode(errors="replace")

    def wait_for(self, text, timeout=10):
        deadline = time.monotonic() + timeout
        while text not in self.text():
            if time.monotonic() > deadline or self.proc.poll() is not None:
                time.sleep(0.2)
                break
            time.sleep(0.02)
        assert text in self.text(), self.text()

    def wait_listening(self, *ports):
        self.wait_for("SUCCESS: Start successfully.\n")
        for port in ports:
            deadline = time.monotonic() + 10
            while True:
                try:
                    socket.create_connection(("127.0.0.1", port), timeout=1).close()
                    break
                except OSError:
                    assert time.monotonic() < deadline, "port %d not listening" % port
                    time.sleep(0.02)

    def finish(self, timeout=15):
        code = self.proc.wait(timeout=timeout)
        self.reader.join(timeout)
        return code

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait(timeout=10)
        self.reader.join(5)
