"""Custom TLS settings of both tunnel sides, each seen from the peer: the
version, suite, group and application protocol agreed on, session tickets
issued or not, record sizes; invalid texts end the program."""
import socket
import ssl

import pytest

from certs import CertFactory
from harness import free_port, plain_echo, recv_exact
from tls_peers import client_ctx, connect_side, listen_side, s_client, server_ctx, tls_echo


@pytest.fixture(scope="module")
def pki(tmp_path_factory):
    f = CertFactory(tmp_path_factory.mktemp("pki"))
    root = f.ca("root")
    return {"root": root, "ec": f.leaf("srv-ec", issuer=root, dns=["localhost"], ips=["127.0.0.1"]),
            "cli": f.leaf("cli", issuer=root, client=True)}


LISTEN_CUSTOM = [
    "",
    "maxVersion: tls1.2",
    "minVersion: TLS1.3",
    "maxVersion: tls1.2; cipherSuites: ecdhe_ecdsa-aes_256_gcm_sha384, ecdhe_ecdsa-aes_128_gcm_sha256",
    "curvePreferences: p384",
    "nextProtos: h2, http/1.1",
    "sessionTicketsDisabled: true",
    "dynamicRecordSizingDisabled: true",
]


def record_lengths(msg_out):
    """Lengths of the encrypted records s_client -msg received."""
    lens = []
    lines = msg_out.splitlines()
    for i, line in enumerate(lines):
        if line.startswith("<<<") and "RecordHeader" in line and i + 1 < len(lines):
            b = lines[i + 1].split()
            if len(b) >= 5 and b[0] == "17":
                lens.append(int(b[3] + b[4], 16))
    return lens


def test_listen_side_settings_seen_by_clients(pki, started, backends):
    echo = backends()
    stream = backends(lambda conn: conn.sendall(b"y" * 60000))
    ports = {c: free_port() for c in LISTEN_CUSTOM}
    tunnels = [{"listen": listen_side(ports[c], [(pki["ec"].cert, pki["ec"].key)], custom=c),
                "connect": connect_side(echo.port)} for c in LISTEN_CUSTOM]
    # The same two record-sizing settings in front of a backend that streams.
    drs = [free_port(), free_port()]
    tunnels += [{"listen": listen_side(p, [(pki["ec"].cert, pki["ec"].key)], custom=c),
                 "connect": connect_side(stream.port)}
                for p, c in zip(drs, ("", "dynamicRecordSizingDisabled: true"))]
    fw = started(tunnels)
    fw.wait_listening(*ports.values(), *drs)
    ctx = client_ctx(pki["root"].cert)

    assert tls_echo(ports[""], ctx)[1][0] == "TLSv1.3"
    assert tls_echo(ports["maxVersion: tls1.2"], ctx)[1][0] == "TLSv1.2"
    old = client_ctx(pki["root"].cert)
    old.maximum_version = ssl.TLSVersion.TLSv1_2
    with pytest.raises(ssl.SSLError):
        tls_echo(ports["minVersion: TLS1.3"], old)

    # The server's order wins over the client's.
    c = client_ctx(pki["root"].cert)
    c.set_ciphers("ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384")
    assert tls_echo(ports[LISTEN_CUSTOM[3]], c)[1][1] == "ECDHE-ECDSA-AES256-GCM-SHA384"

    assert "Server Temp Key: ECDH, secp384r1" in s_client(ports["curvePreferences: p384"])
    assert "Server Temp Key: X25519" in s_client(ports[""])

    a = client_ctx(pki["root"].cert)
    a.set_alpn_protocols(["http/1.1", "h2"])
    assert tls_echo(ports["nextProtos: h2, http/1.1"], a)[1][2] == "h2"
    a.set_alpn_protocols(["spdy/1"])
    with pytest.raises(ssl.SSLError, match="no application protocol"):
        tls_echo(ports["nextProtos: h2, http/1.1"], a)
    assert tls_echo(ports[""], a)[1][2] is None

    def ticket(port, version):
        t = client_ctx(pki["root"].cert)
        t.maximum_version = version
        with socket.create_connection(("127.0.0.1", port), timeout=10) as raw:
            with t.wrap_socket(raw, server_hostname="localhost") as s:
                s.sendall(b"x")
                recv_exact(s, 1)
                return s.session.has_ticket

    for v in (ssl.TLSVersion.TLSv1_2, ssl.TLSVersion.TLSv1_3):
        assert ticket(ports[""], v)
        assert not ticket(ports["sessionTicketsDisabled: true"], v)

    # Dynamic record sizing: a connection starts with records that fit one
    # TCP segment, unless it is switched off.
    small = record_lengths(s_client(drs[0], "-msg", "-ign_eof"))
    full = record_lengths(s_client(drs[1], "-msg", "-ign_eof"))
    assert small and max(small) <= 1369 + 22
    assert max(full) > 1369 + 22
    assert "WARNING" not in fw.text()


def test_connect_side_settings_seen_by_backends(pki, started, backends):
    ctx = server_ctx(pki["ec"].cert, pki["ec"].key)
    ctx.set_alpn_protocols(["h2", "http/1.1"])
    plain = backends(ctx=ctx)
    p521 = server_ctx(pki["ec"].cert, pki["ec"].key)
    p521.set_ecdh_curve("secp521r1")
    only521 = backends(ctx=p521)
    cases = [
        (plain, "maxVersion: tls1.2; cipherSuites: ecdhe_ecdsa-aes_256_gcm_sha384; nextProtos: http/1.1", True),
        (plain, "nextProtos: h2", True),
        (only521, "curvePreferences: p521", True),
        (only521, "curvePreferences: x25519, p256", False),
    ]
    ports = [free_port() for _ in cases]
    fw = started([{"listen": listen_side(p),
                   "connect": connect_side(b.port, tls=True, custom=c,
                                           **{"server-name": "localhost", "ca": [str(pki["root"].cert)]})}
                  for p, (b, c, _) in zip(ports, cases)])
    fw.wait_listening(*ports)
    for p, (b, c, ok) in zip(ports, cases):
        try:
            got = plain_echo(p, b"hello")
        except ConnectionResetError:
            got = b""
        assert (got == b"hello") == ok, c
    seen = {s[:3] for s in plain.seen}
    assert seen == {("TLSv1.2", "ECDHE-ECDSA-AES256-GCM-SHA384", "http/1.1"),
                    ("TLSv1.3", "TLS_AES_256_GCM_SHA384", "h2")}


def test_backend_sessions_resume_unless_tickets_are_disabled(pki, started, backends):
    """The relay offers the backend the session its previous connection got,
    in TLS 1.3 and 1.2, and keeps none with "sessionTicketsDisabled: true";
    a resumed connection still carries the client certificate. Sessions are
    kept per worker: one CPU makes one worker, so every dial after the first
    can resume."""
    cli = pki["cli"]
    tls13 = server_ctx(pki["ec"].cert, pki["ec"].key)
    tls12 = server_ctx(pki["ec"].cert, pki["ec"].key)
    tls12.maximum_version = ssl.TLSVersion.TLSv1_2
    asks = server_ctx(pki["ec"].cert, pki["ec"].key)
    asks.verify_mode = ssl.CERT_REQUIRED
    asks.load_verify_locations(str(pki["root"].cert))
    cases = [(backends(ctx=tls13), "", {}, True), (backends(ctx=tls12), "", {}, True),
             (backends(ctx=tls13), "sessionTicketsDisabled: true", {}, False),
             (backends(ctx=tls12), "sessionTicketsDisabled: true", {}, False),
             (backends(ctx=asks), "", {"certs": [{"cert": str(cli.cert), "key": str(cli.key)}]}, True)]
    ports = [free_port() for _ in cases]
    fw = started([{"listen": listen_side(p),
                   "connect": connect_side(b.port, tls=True, custom=c, **extra,
                                           **{"server-name": "localhost", "ca": [str(pki["root"].cert)]})}
                  for p, (b, c, extra, _) in zip(ports, cases)], wrapper=("taskset", "-c", "0"))
    fw.wait_listening(*ports)
    for p, (b, c, extra, resumes) in zip(ports, cases):
        for _ in range(3):
            assert plain_echo(p, b"hello") == b"hello"
        assert [s[4] for s in b.seen] == [False, resumes, resumes], (b.seen[0][0], c)
        if extra:
            assert {s[3] for s in b.seen} == {cli.der()}
    assert "WARNING" not in fw.text()


@pytest.mark.parametrize("side,text,error", [
    ("listen", "foo: 1", 'Unknown custom setting: "foo"'),
    ("connect", "minVersion: tls 1.2", 'Invalid custom setting: "minVersion: tls 1.2"'),
    ("listen", "\uff26\uff2f\uff2f: 1", 'Unknown custom setting: "\uff46\uff4f\uff4f"'),
    # A name ALPN cannot carry fails the start, not every dial.
    ("connect", "nextProtos: h2,", 'tls: invalid application protocol name "" in nextProtos'),
    ("connect", "nextProtos: " + "x" * 256, 'tls: invalid application protocol name "%s" in nextProtos' % ("x" * 256)),
])
def test_invalid_custom_text_ends_the_program(pki, started, side, text, error):
    lport, cport = free_port(), free_port()
    listen = listen_side(lport, [(pki["ec"].cert, pki["ec"].key)], custom=text if side == "listen" else "")
    connect = connect_side(cport, tls=True, custom=text if side == "connect" else "")
    fw = started([{"listen": listen, "connect": connect}])
    assert fw.finish(15) == 2
    name = "<127.0.0.1:%d -> 127.0.0.1:%d>" % (lport, cport)
    assert fw.text().endswith("ABORTED: Tunnel %s %s settings is invalid.\n         Error: %s.\n"
                              % (name, side, error))
