"""TLS tunnels against real peers (Python's ssl module, openssl s_client):
both directions, key types and versions, client-certificate modes,
pinning, backend verification, server certificates chosen by name."""
import hashlib
import os
import ssl

import pytest

from certs import CertFactory
from harness import free_port, plain_echo
from tls_peers import (client_ctx, connect_side, exchange_ok, inline_ca, inline_pair, listen_side,
                       s_client, server_ctx, tls_echo)


@pytest.fixture(scope="module")
def pki(tmp_path_factory):
    f = CertFactory(tmp_path_factory.mktemp("pki"))
    p = {"dir": f.dir}
    p["root"] = f.ca("root")
    p["other"] = f.ca("other")
    p["inter"] = f.ca("inter", issuer=p["root"], kind="rsa")
    p["ec"] = f.leaf("srv-ec", issuer=p["root"], dns=["localhost"], ips=["127.0.0.1"])
    p["rsa"] = f.leaf("srv-rsa", issuer=p["root"], kind="rsa", dns=["localhost"], ips=["127.0.0.1"])
    p["named"] = f.leaf("srv-named", issuer=p["root"], dns=["other.test"])
    p["via_inter"] = f.leaf("srv-inter", issuer=p["inter"], dns=["localhost"])
    p["self"] = f.leaf("srv-self", dns=["localhost"])
    # No subjectAltName: only the common name says "localhost".
    p["cn_only"] = f.leaf("srv-cn", issuer=p["root"], cn="localhost")
    p["cli"] = f.leaf("cli", issuer=p["root"], client=True)
    p["cli_other"] = f.leaf("cli-other", issuer=p["other"], client=True)
    p["cli2"] = f.leaf("cli2", issuer=p["root"], client=True)
    p["cli_inter"] = f.leaf("cli-inter", issuer=p["inter"], client=True)
    p["rsa_enc_key"] = f.legacy_key(p["rsa"].key, "srv-rsa-enc.key", cipher="aes256",
                                    passphrase="s3cret")
    return p


def pair(cert, key=None, passphrase=""):
    return (cert.cert, key or cert.key, passphrase) if passphrase else (cert.cert, key or cert.key)


def test_bytes_intact_through_every_direction_key_type_and_version(pki, started, backends):
    plain = backends()
    tls_backend = backends(ctx=server_ctx(pki["ec"].cert, pki["ec"].key))
    ports = [free_port() for _ in range(4)]
    root = str(pki["root"].cert)
    fw = started([
        # TLS -> plain, ECDSA certificate
        {"listen": listen_side(ports[0], [pair(pki["ec"])]), "connect": connect_side(plain.port)},
        # TLS -> plain, RSA certificate whose key is legacy-encrypted
        {"listen": listen_side(ports[1], [pair(pki["rsa"], pki["rsa_enc_key"], "s3cret")]),
         "connect": connect_side(plain.port)},
        # plain -> TLS
        {"listen": listen_side(ports[2]),
         "connect": connect_side(tls_backend.port, tls=True, **{"server-name": "localhost", "ca": [root]})},
        # TLS -> TLS
        {"listen": listen_side(ports[3], [pair(pki["rsa"])]),
         "connect": connect_side(tls_backend.port, tls=True, **{"server-name": "localhost", "ca": [root]})},
    ])
    fw.wait_listening(*ports)
    payload = os.urandom(700_000)
    for version in (ssl.TLSVersion.TLSv1_2, ssl.TLSVersion.TLSv1_3):
        ctx = client_ctx(pki["root"].cert)
        ctx.minimum_version = ctx.maximum_version = version
        for port, cert in ((ports[0], pki["ec"]), (ports[1], pki["rsa"]), (ports[3], pki["rsa"])):
            got, (ver, _, _, der) = tls_echo(port, ctx, payload)
            assert hashlib.sha256(got).digest() == hashlib.sha256(payload).digest()
            assert ver == {ssl.TLSVersion.TLSv1_2: "TLSv1.2", ssl.TLSVersion.TLSv1_3: "TLSv1.3"}[version]
            assert der == cert.der()
    assert plain_echo(ports[2], payload) == payload
    assert "WARNING" not in fw.text()


# client-auth mode -> accepted with (no certificate, one from the CA, one from another CA)
AUTH_CASES = {
    "request": (True, True, True),
    "any": (False, True, True),
    "optional": (True, True, False),
    "REQUIRED": (False, True, False),
    "": (True, True, True),
    " required": (True, True, True),  # not a mode: no certificate is asked for
}


def test_client_certificate_modes_and_pinning(pki, started, backends):
    b = backends()
    root = str(pki["root"].cert)
    modes = list(AUTH_CASES)
    ports = {m: free_port() for m in modes}
    tunnels = [{"listen": listen_side(ports[m], [pair(pki["ec"])], **{"client-auth": m, "ca": [root]}),
                "connect": connect_side(b.port)} for m in modes]
    # Pinned to the client's own certificate, in a mode that does not verify.
    pin_ports = {m: free_port() for m in ("request", "any", "no")}
    tunnels += [{"listen": listen_side(pin_ports[m], [pair(pki["ec"])],
                                       **{"client-auth": m, "client-verify": "cert",
                                          "ca": [str(pki["cli"].cert)]}),
                 "connect": connect_side(b.port)} for m in pin_ports]
    fw = started(tunnels)
    fw.wait_listening(*ports.values(), *pin_ports.values())

    clients = (client_ctx(pki["root"].cert),
               client_ctx(pki["root"].cert, pki["cli"].cert, pki["cli"].key),
               client_ctx(pki["root"].cert, pki["cli_other"].cert, pki["cli_other"].key))
    for mode, expected in AUTH_CASES.items():
        got = tuple(exchange_ok(ports[mode], c) for c in clients)
        assert got == expected, mode
    pin_expected = {"request": (False, True, False), "any": (False, True, False),
                    "no": (True, True, True)}
    for mode, expected in pin_expected.items():
        got = tuple(exchange_ok(pin_ports[mode], c) for c in clients)
        assert got == expected, "pinned " + mode
    # Refused handshakes happen inside the relay: nothing is reported. The
    # only warning is start-up's about the word the listener does not know.
    warnings = [l for l in fw.text().splitlines() if l.startswith("WARNING")]
    assert warnings == ['WARNING: Unknown client-auth " required" asks for no client certificate: '
                        f'{modes.index(" required")}:<127.0.0.1:{ports[" required"]} -> 127.0.0.1:{b.port}>.']


def test_client_pinning_sends_bad_certificate_alert(pki, started, backends):
    b = backends()
    port = free_port()
    fw = started([{"listen": listen_side(port, [pair(pki["ec"])],
                                         **{"client-auth": "any", "client-verify": "cert",
                                            "ca": [str(pki["cli"].cert)]}),
                   "connect": connect_side(b.port)}])
    fw.wait_listening(port)
    ctx = client_ctx(pki["root"].cert, pki["cli_other"].cert, pki["cli_other"].key)
    ctx.maximum_version = ssl.TLSVersion.TLSv1_2
    with pytest.raises(ssl.SSLError, match="BAD_CERTIFICATE"):
        tls_echo(port, ctx)


def joined(pki, name, *certs):
    """A PEM file of these certificates, in this order."""
    path = pki["dir"] / name
    path.write_text("".join(c.pem() for c in certs))
    return path


def test_pinning_counts_the_peer_and_its_verified_issuers_only(pki, started, backends):
    b = backends()
    root, inter, cli = pki["root"], pki["inter"], pki["cli"]
    # The pinned certificate appended to another client's own chain.
    cli2_plus_pin = joined(pki, "cli2-plus-cli.crt", pki["cli2"], cli)
    clients = {
        "cli": client_ctx(root.cert, cli.cert, cli.key),
        "cli2": client_ctx(root.cert, pki["cli2"].cert, pki["cli2"].key),
        "cli2+cli": client_ctx(root.cert, cli2_plus_pin, pki["cli2"].key),
        "cli-inter": client_ctx(root.cert, pki["cli_inter"].chain_file(), pki["cli_inter"].key),
    }
    # (client-auth, "ca" files) -> clients accepted
    cases = [
        ("required", [root, cli], {"cli"}),
        ("required", [root, inter], {"cli-inter"}),
        ("optional", [root], set()),  # the root alone pins nothing
        ("any", [cli], {"cli"}),      # no verification: the leaf alone counts
        ("request", [inter], set()),
    ]
    ports = [free_port() for _ in cases]
    fw = started([{"listen": listen_side(p, [pair(pki["ec"])],
                                         **{"client-auth": mode, "client-verify": "cert",
                                            "ca": [str(c.cert) for c in cas]}),
                   "connect": connect_side(b.port)} for p, (mode, cas, _) in zip(ports, cases)])
    fw.wait_listening(*ports)
    for p, (mode, cas, accepted) in zip(ports, cases):
        got = {name for name, ctx in clients.items() if exchange_ok(p, ctx)}
        assert got == accepted, (mode, [c.name for c in cas])

    # The same rule for backends.
    ec_plus_pin = joined(pki, "rsa-plus-ec.crt", pki["rsa"], pki["ec"])
    servers = {
        "ec": backends(ctx=server_ctx(pki["ec"].cert, pki["ec"].key)),
        "rsa": backends(ctx=server_ctx(pki["rsa"].cert, pki["rsa"].key)),
        "rsa+ec": backends(ctx=server_ctx(ec_plus_pin, pki["rsa"].key)),
        "via-inter": backends(ctx=server_ctx(pki["via_inter"].chain_file(), pki["via_inter"].key)),
    }
    server_cases = [([root, pki["ec"]], {"ec"}), ([root, inter], {"via-inter"}), ([root], set())]
    tunnels, expected = [], []
    for cas, accepted in server_cases:
        for name, be in servers.items():
            tunnels.append({"listen": listen_side(free_port()),
                            "connect": connect_side(be.port, tls=True,
                                                    **{"server-name": "localhost", "server-verify": "cert",
                                                       "ca": [str(c.cert) for c in cas]})})
            expected.append((name, [c.name for c in cas], name in accepted))
    fw2 = started(tunnels)
    fw2.wait_listening(*[t["listen"]["port"] for t in tunnels])
    for t, (name, cas, ok) in zip(tunnels, expected):
        try:
            got = plain_echo(t["listen"]["port"], b"hello")
        except OSError:
            got = b""
        assert got == (b"hello" if ok else b""), (name, cas)
        if not ok:
            fw2.wait_for("WARNING: Failed to dial to backend server: <127.0.0.1:%d -> 127.0.0.1:%d>.\n"
                         "         Error: Failed to verify server certificate.\n"
                         % (t["listen"]["port"], t["connect"]["port"]))


def test_pinning_refuses_a_missing_certificate_with_bad_certificate(pki, started, backends):
    # Modes in which the client may send no certificate: with pinning, no
    # certificate is refused like an unpinned one, in TLS 1.2 and 1.3.
    b = backends()
    modes = ("request", "optional", "request without tickets")
    ports = {m: free_port() for m in modes}
    pinned = [str(pki["root"].cert), str(pki["cli"].cert)]
    fw = started([{"listen": listen_side(ports[m], [pair(pki["ec"])],
                                         **{"client-auth": m.split()[0], "client-verify": "cert", "ca": pinned,
                                            "custom": "sessionTicketsDisabled: true" if "tickets" in m else ""}),
                   "connect": connect_side(b.port)} for m in modes])
    fw.wait_listening(*ports.values())
    clients = {"no certificate": None, "unpinned": pki["cli2"], "pinned": pki["cli"]}
    for mode in modes:
        for version in (ssl.TLSVersion.TLSv1_2, ssl.TLSVersion.TLSv1_3):
            for what, cert in clients.items():
                ctx = client_ctx(pki["root"].cert, cert and cert.cert, cert and cert.key)
                ctx.minimum_version = ctx.maximum_version = version
                if what == "pinned":
                    assert tls_echo(ports[mode], ctx, b"pinned")[0] == b"pinned"
                    continue
                with pytest.raises(ssl.SSLError, match="SSLV3_ALERT_BAD_CERTIFICATE"):
                    tls_echo(ports[mode], ctx)
    assert "WARNING" not in fw.text()


def test_backend_verification(pki, started, backends):
    ec_backend = backends(ctx=server_ctx(pki["ec"].cert, pki["ec"].key))
    named_backend = backends(ctx=server_ctx(pki["named"].cert, pki["named"].key))
    self_backend = backends(ctx=server_ctx(pki["self"].cert, pki["self"].key))
    cn_backend = backends(ctx=server_ctx(pki["cn_only"].cert, pki["cn_only"].key))
    inter_backend = backends(ctx=server_ctx(pki["via_inter"].chain_file(), pki["via_inter"].key))
    root, other = str(pki["root"].cert), str(pki["other"].cert)
    cases = [
        # (backend, connect settings, error text or None)
        (self_backend, {"server-verify": "skip", "ca": [root]}, None),
        (self_backend, {"server-verify": "Skip", "server-name": "localhost"},
         "x509: certificate signed by unknown authority"),
        (ec_backend, {"server-name": "localhost", "ca": [root]}, None),
        (ec_backend, {"server-name": "wrong.test", "ca": [root]},
         "x509: certificate is not valid for wrong.test"),
        (ec_backend, {"ca": [root]}, None),  # checked as IP address 127.0.0.1
        (named_backend, {"ca": [root]}, "x509: certificate is not valid for 127.0.0.1"),
        (cn_backend, {"server-name": "localhost", "ca": [root]},
         "x509: certificate is not valid for localhost"),
        (ec_backend, {"server-name": "localhost", "ca": [other]},
         "x509: certificate signed by unknown authority"),
        (ec_backend, {"server-name": "localhost", "server-verify": "cert",
                      "ca": [root, str(pki["ec"].cert)]}, None),
        (inter_backend, {"server-name": "localhost", "server-verify": "cert",
                         "ca": [root, str(pki["inter"].cert)]}, None),
    ]
    ports = [free_port() for _ in cases]
    tunnels = [{"listen": listen_side(p), "connect": connect_side(be.port, tls=True, **settings)}
               for p, (be, settings, _) in zip(ports, cases)]
    fw = started(tunnels)
    fw.wait_listening(*ports)
    for p, (be, settings, error) in zip(ports, cases):
        got = b""
        try:
            got = plain_echo(p, b"hello")
        except OSError:
            pass
        if error is None:
            assert got == b"hello", settings
        else:
            assert got == b"", settings
            name = "<127.0.0.1:%d -> 127.0.0.1:%d>" % (p, be.port)
            fw.wait_for("WARNING: Failed to dial to backend server: %s.\n         Error: %s"
                        % (name, error))


def test_server_pinning_and_dial_errors_repeat_per_client(pki, started, backends):
    # A "ca_pem" text without any certificate: warned about on every dial,
    # and the empty pool refuses the backend.
    junk = pki["dir"] / "junk.pem"
    junk.write_text("not a certificate\n")
    be = backends(ctx=server_ctx(pki["ec"].cert, pki["ec"].key))
    port = free_port()
    # A client pair whose key is not its certificate's: warned about on every
    # dial as well, and left out.
    bad_pair = inline_pair(pki["cli"].cert, pki["cli_other"].key)
    fw = started([{"listen": listen_side(port),
                   "connect": connect_side(be.port, tls=True,
                                           **{"server-name": "localhost", "server-verify": "cert",
                                              "certs": [inline_pair(pki["cli"].cert, pki["cli"].key), bad_pair],
                                              **inline_ca(junk)})}], mode="--daemon")
    fw.wait_listening(port)
    for _ in range(2):
        try:
            assert plain_echo(port) == b""
        except ConnectionResetError:
            pass
    fw.wait_for("x509: certificate signed by unknown authority")
    name = "<127.0.0.1:%d -> 127.0.0.1:%d>" % (port, be.port)
    assert fw.text().count("WARNING: Falied to load CA certificate file: %s.\n" % junk) >= 2
    assert fw.text().count("WARNING: Failed to load client certificate and private key: %s - 1.\n"
                           % name) >= 2


def test_server_certificate_chosen_by_name_and_key_type(pki, started, backends):
    b = backends()
    port, port2 = free_port(), free_port()
    fw = started([
        {"listen": listen_side(port, [pair(pki["ec"]), pair(pki["named"])]), "connect": connect_side(b.port)},
        {"listen": listen_side(port2, [pair(pki["ec"]), pair(pki["rsa"])]), "connect": connect_side(b.port)},
    ])
    fw.wait_listening(port, port2)
    ctx = client_ctx(verify=False)
    for sni, cert in (("other.test", pki["named"]), ("localhost", pki["ec"]), ("nomatch.test", pki["ec"])):
        _, (_, _, _, der) = tls_echo(port, ctx, server_hostname=sni)
        assert der == cert.der(), sni
    # A client that can verify RSA signatures only gets the RSA certificate.
    out = s_client(port2, "-servername", "localhost", "-sigalgs", "RSA-PSS+SHA256:RSA+SHA256")
    assert "CN = srv-rsa" in out and "Server public key is 2048 bit" in out
    out = s_client(port2, "-servername", "localhost")
    assert "CN = srv-ec" in out


def test_server_certificate_chosen_by_dns_names_only(pki, started, backends):
    # The first pair's common name is the requested name, but it has no DNS
    # name: the second pair is the one that suits the client.
    b = backends()
    port = free_port()
    fw = started([{"listen": listen_side(port, [pair(pki["cn_only"]), pair(pki["ec"])]),
                   "connect": connect_side(b.port)}])
    fw.wait_listening(port)
    ctx = client_ctx(verify=False)
    for sni, cert in (("localhost", pki["ec"]), ("nomatch.test", pki["cn_only"])):
        _, (_, _, _, der) = tls_echo(port, ctx, server_hostname=sni)
        assert der == cert.der(), sni


# TLS 1.2 client's cipher suites (and version) -> certificate presented, with
# an RSA pair listed before an ECDSA one; TLS 1.3 goes by signature
# algorithms alone.
SUITE_CASES = [
    (("-tls1_2", "-cipher", "ECDHE-ECDSA-AES128-GCM-SHA256"), "srv-ec"),
    (("-tls1_2", "-cipher", "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-ECDSA-CHACHA20-POLY1305"), "srv-ec"),
    (("-tls1_2", "-cipher", "ECDHE-RSA-AES128-GCM-SHA256"), "srv-rsa"),
    (("-tls1_2", "-cipher", "AES128-GCM-SHA256"), "srv-rsa"),  # RSA key exchange
    (("-tls1_2",), "srv-rsa"),
    (("-tls1_3",), "srv-rsa"),
    (("-tls1_3", "-sigalgs", "ECDSA+SHA256"), "srv-ec"),
]


def test_tls12_certificate_chosen_by_cipher_suites(pki, started, backends):
    b = backends()
    port = free_port()
    fw = started([{"listen": listen_side(port, [pair(pki["rsa"]), pair(pki["ec"])]),
                   "connect": connect_side(b.port)}])
    fw.wait_listening(port)
    for args, cn in SUITE_CASES:
        out = s_client(port, "-servername", "localhost", *args, data=b"ping")
        assert "CN = %s" % cn in out and "Verification" in out, (args, out)
        assert "Cipher is (NONE)" not in out, (args, out)


def test_chain_block_that_does_not_parse_keeps_the_pair(pki, started, backends):
    # Leaf, a CERTIFICATE block that is no certificate, the intermediate: the
    # pair loads and the intermediate still reaches the client, which
    # trusts only the root.
    leaf, inter = pki["via_inter"], pki["inter"]
    junk = "-----BEGIN CERTIFICATE-----\nAAECAwQF\n-----END CERTIFICATE-----\n"
    chain = pki["dir"] / "leaf-junk-inter.pem"
    chain.write_text(leaf.pem() + junk + inter.pem())
    b = backends()
    port = free_port()
    fw = started([{"listen": listen_side(port, [(chain, leaf.key)]), "connect": connect_side(b.port)}])
    fw.wait_listening(port)
    got, (_, _, _, der) = tls_echo(port, client_ctx(pki["root"].cert), b"chained")
    assert (got, der) == (b"chained", leaf.der())
    assert "WARNING" not in fw.text()


def test_tunnel_without_loadable_certificate(pki, tmp_path, started):
    port = free_port()
    side = listen_side(port)
    side["certs"] = [inline_pair(pki["rsa"].cert, pki["rsa_enc_key"], "wrong")]
    fw = started([{"listen": side, "connect": connect_side(free_port())}], mode="--daemon")
    assert fw.finish(15) == 4
    name = "<127.0.0.1:%d -> 127.0.0.1:" % port
    text = fw.text()
    assert ("WARNING: Failed to load server certificate: %s.\n"
            "         Error: x509: decryption password incorrect.\n" % pki["rsa"].cert) in text
    assert "WARNING: Failed to start tunnel: " + name in text
    assert "ABORTED: No tunnels were activated.\n" in text
