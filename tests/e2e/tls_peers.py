"""TLS peers of the end-to-end tests, built on Python's ssl module and
openssl s_client, and the tunnel sides that use certificates."""
import socket
import ssl
import subprocess

from harness import recv_exact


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


def exchange_ok(port, ctx, payload=b"x" * 1000):
    """Whether one TLS exchange through `port` comes back whole; False when
    the tunnel refuses the client."""
    try:
        got, _ = tls_echo(port, ctx, payload)
        return got == payload
    except (OSError, ssl.SSLError):
        return False


def s_client(port, *args, data=b""):
    """What `openssl s_client` to `port` prints on stdout."""
    proc = subprocess.run(["openssl", "s_client", "-connect", "127.0.0.1:%d" % port, *args],
                          input=data, capture_output=True, timeout=20)
    return proc.stdout.decode(errors="replace")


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


def tls_tunnel(lport, cport, srv, timeout=5):
    """A tunnel from TLS with `srv`'s certificate on `lport` to plain `cport`."""
    return {"listen": listen_side(lport, certs=[(srv.cert, srv.key)]),
            "connect": connect_side(cport, timeout=timeout)}


def inline_pair(cert, key, passphrase=""):
    return {"cert": str(cert), "key": str(key), "cert_pem": open(cert).read(),
            "key_pem": open(key).read(), "passphrase": passphrase}


def inline_ca(*paths):
    """The "ca" and "ca_pem" entries of a side for these files."""
    return {"ca": [str(p) for p in paths],
            "ca_pem": [{"cert": str(p), "cert_pem": open(p).read()} for p in paths]}
