#!/usr/bin/env python3
"""Seeds for the ClientHello fuzz targets from real handshakes: runs a few
TLS clients (openssl s_client, curl, Python's ssl) against a loopback socket
that only reads their ClientHello, takes the extension bodies apart and
writes each target's input to tests/fuzz/corpus/<target>/<client>.

Run from anywhere: python3 tests/fuzz/hello_seeds.py"""
import os
import socket
import ssl
import struct
import subprocess
import threading

CORPUS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus")
SERVER_NAME, SIGALGS, ALPN, SUPPORTED_VERSIONS = 0, 13, 16, 43
# The listener's ALPN names that the alpn seeds pair with the client's list.
LISTENER_ALPN = b"h2,http/1.1"


def recv_exact(conn, n):
    out = b""
    while len(out) < n:
        data = conn.recv(n - len(out))
        if not data:
            raise EOFError("hello cut short")
        out += data
    return out


def read_hello(conn):
    """The handshake message of the first records: the ClientHello."""
    msg = b""
    while len(msg) < 4 or len(msg) < 4 + int.from_bytes(msg[1:4], "big"):
        kind, _, length = struct.unpack("!BHH", recv_exact(conn, 5))
        assert kind == 22, "not a handshake record"
        msg += recv_exact(conn, length)
    assert msg[0] == 1, "not a ClientHello"
    return msg[4:4 + int.from_bytes(msg[1:4], "big")]


def parse_hello(body):
    """(cipher suite list, {extension type: body})."""
    i = 2 + 32  # version, random
    i += 1 + body[i]  # session id
    n = int.from_bytes(body[i:i + 2], "big")
    suites = body[i + 2:i + 2 + n]
    i += 2 + n
    i += 1 + body[i]  # compression methods
    end = i + 2 + int.from_bytes(body[i:i + 2], "big")
    i += 2
    exts = {}
    while i + 4 <= end:
        kind, n = struct.unpack("!HH", body[i:i + 4])
        exts[kind] = body[i + 4:i + 4 + n]
        i += 4 + n
    return suites, exts


def capture(client):
    """Runs `client(port)` and returns the ClientHello it sent."""
    srv = socket.socket()
    srv.bind(("127.0.0.1", 0))
    srv.listen(1)
    srv.settimeout(10)
    port = srv.getsockname()[1]
    got = []

    def serve():
        conn, _ = srv.accept()
        with conn:
            conn.settimeout(10)
            got.append(read_hello(conn))

    t = threading.Thread(target=serve)
    t.start()
    client(port)
    t.join(15)
    srv.close()
    return got[0]


def openssl(*args):
    def run(port):
        subprocess.run(["openssl", "s_client", "-connect", "127.0.0.1:%d" % port, *args],
                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                       timeout=15, check=False)
    return run


def curl(port):
    subprocess.run(["curl", "-sk", "--max-time", "3", "--resolve", "fuzz.example:%d:127.0.0.1" % port,
                    "https://fuzz.example:%d/" % port],
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=15, check=False)


def python(port):
    ctx = ssl.create_default_context()
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    ctx.set_alpn_protocols(["http/1.1", "h2"])
    with socket.create_connection(("127.0.0.1", port), timeout=10) as raw:
        try:
            ctx.wrap_socket(raw, server_hostname="py.example.org")
        except OSError:
            pass


CLIENTS = {
    "openssl-default": openssl("-servername", "localhost"),
    "openssl-alpn": openssl("-servername", "api.example.com", "-alpn", "h2,http/1.1,acme-tls/1"),
    "openssl-tls12": openssl("-tls1_2", "-servername", "legacy.example", "-alpn", "http/1.1"),
    "openssl-tls13": openssl("-tls1_3", "-servername", "x.example", "-sigalgs", "ed25519:rsa_pss_pss_sha256"),
    "openssl-rsa-sigalgs": openssl("-servername", "rsa.example", "-sigalgs", "RSA+SHA256:RSA-PSS+SHA384"),
    "curl": curl,
    "python": python,
}


WRITTEN = {}  # target: the seeds' bytes written so far


def write(target, name, data):
    """Writes a seed unless the target already has one with these bytes."""
    seen = WRITTEN.setdefault(target, set())
    if data in seen:
        return
    seen.add(data)
    d = os.path.join(CORPUS, target)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, name), "wb") as f:
        f.write(data)


def main():
    for name, client in CLIENTS.items():
        suites, exts = parse_hello(capture(client))
        if SERVER_NAME in exts:
            write("server_name", name, exts[SERVER_NAME])
        if SUPPORTED_VERSIONS in exts:
            write("supported_versions", name, exts[SUPPORTED_VERSIONS])
        if ALPN in exts:
            # The callback gets the list without its 2-byte length.
            write("alpn", name, LISTENER_ALPN + b"\0" + exts[ALPN][2:])
        sigalgs = exts.get(SIGALGS, b"")
        if sigalgs:
            write("sigalgs", name, sigalgs)
        write("key_fit", name, len(sigalgs).to_bytes(2, "big") + sigalgs + suites)
        print(name, sorted(exts))


if __name__ == "__main__":
    main()
