"""SIGHUP renews the TLS material of running tunnels: certificate, key and CA
files are read again from the paths the tunnel started with, new handshakes
use them, connections in flight keep relaying, and a tunnel whose files fail
keeps what it has and says why."""
import json
import os
import shutil
import signal
import socket
import ssl
import subprocess

import pytest

from certs import CertFactory, openssl
from harness import BIN, free_port, plain_echo, recv_exact, wait_until
from tls_peers import client_ctx, connect_side, listen_side, server_ctx, tls_echo


@pytest.fixture(scope="module")
def pki(tmp_path_factory):
    f = CertFactory(tmp_path_factory.mktemp("pki"))
    p = {"dir": f.dir}
    p["root"] = f.ca("root")
    p["old"] = f.leaf("old", issuer=p["root"], dns=["localhost"])
    p["new"] = f.leaf("new", issuer=p["root"], dns=["localhost"])
    p["cli_old"] = f.leaf("cli-old", issuer=p["root"], client=True)
    p["cli_new"] = f.leaf("cli-new", issuer=p["root"], client=True)
    p["backend"] = f.leaf("backend", issuer=p["root"], dns=["localhost"])
    # The new key encrypted with another pass phrase than the old one.
    p["new_enc_key"] = f.path("new-enc.key")
    openssl("pkcs8", "-topk8", "-v2", "aes-256-cbc", "-in", str(p["new"].key), "-passout", "pass:other",
            "-out", str(p["new_enc_key"]))
    p["old_enc_key"] = f.path("old-enc.key")
    openssl("pkcs8", "-topk8", "-v2", "aes-256-cbc", "-in", str(p["old"].key), "-passout", "pass:secret",
            "-out", str(p["old_enc_key"]))
    p["new_enc_same"] = f.path("new-enc-same.key")
    openssl("pkcs8", "-topk8", "-v2", "aes-256-cbc", "-in", str(p["new"].key), "-passout", "pass:secret",
            "-out", str(p["new_enc_same"]))
    return p


def der(cert):
    return ssl.PEM_cert_to_DER_cert(cert.cert.read_text())


def install(dst_dir, name, cert=None, key=None):
    """Copies files into place under the names the tunnel reads (a new file
    each time, as renewal tools do)."""
    for src, ext in ((cert, ".crt"), (key, ".key")):
        if src is None:
            continue
        tmp = dst_dir / (name + ext + ".tmp")
        shutil.copyfile(src, tmp)
        os.replace(tmp, dst_dir / (name + ext))


def presented(port, pki):
    """The DER certificate a new TLS client of `port` is shown."""
    _, info = tls_echo(port, client_ctx(pki["root"].cert))
    return info[3]


def name(lport, cport):
    return f"<127.0.0.1:{lport} -> 127.0.0.1:{cport}>"


def hup(fw):
    os.kill(fw.proc.pid, signal.SIGHUP)


def test_new_clients_get_the_new_certificate_and_open_connections_keep_relaying(
        pki, tmp_path, started, backends):
    live = tmp_path / "live"
    live.mkdir()
    install(live, "server", pki["old"].cert, pki["old"].key)
    backend = backends()
    port = free_port()
    fw = started([{"listen": listen_side(port, [(live / "server.crt", live / "server.key")]),
                   "connect": connect_side(backend.port)}])
    fw.wait_listening(port)
    assert presented(port, pki) == der(pki["old"])

    # A connection opened (and handshaken) before the reload.
    raw = socket.create_connection(("127.0.0.1", port), timeout=10)
    before = client_ctx(pki["root"].cert).wrap_socket(raw, server_hostname="localhost")
    before.sendall(b"first")
    assert recv_exact(before, 5) == b"first"

    install(live, "server", pki["new"].cert, pki["new"].key)
    hup(fw)
    done = f"SUCCESS: Reload tunnel successfully: {name(port, backend.port)}.\n"
    fw.wait_for(done)
    assert presented(port, pki) == der(pki["new"])
    before.sendall(b"still there")
    assert recv_exact(before, 11) == b"still there"
    assert before.getpeercert(binary_form=True) == der(pki["old"])
    before.close()

    # Another reload with the same files works as often as asked.
    hup(fw)
    assert wait_until(lambda: fw.text().count(done) == 2, 10), fw.text()
    assert presented(port, pki) == der(pki["new"])
    assert fw.alive()
    assert fw.text() == "SUCCESS: Start successfully.\n" + done * 2


@pytest.mark.parametrize("case", ["missing key", "key of another certificate", "wrong pass phrase",
                                  "not a certificate"])
def test_a_broken_replacement_keeps_the_old_certificate_and_warns(pki, tmp_path, started, backends, case):
    live = tmp_path / "live"
    live.mkdir()
    install(live, "server", pki["old"].cert, pki["old_enc_key"])
    backend = backends()
    port = free_port()
    fw = started([{"listen": listen_side(port, [(live / "server.crt", live / "server.key", "secret")]),
                   "connect": connect_side(backend.port)}])
    fw.wait_listening(port)
    crt, key = live / "server.crt", live / "server.key"
    if case == "missing key":
        install(live, "server", pki["new"].cert)
        key.unlink()
        error = f"stat {key}: No such file or directory"
    elif case == "key of another certificate":
        install(live, "server", pki["new"].cert, pki["old"].key)
        error = f"server certificate {crt}: tls: private key does not match public key"
    elif case == "wrong pass phrase":
        # The key was renewed with a pass phrase other than the one the
        # tunnel started with: never asked for, it fails.
        install(live, "server", pki["new"].cert, pki["new_enc_key"])
        error = f"server certificate {crt}: x509: decryption password incorrect"
    else:
        install(live, "server", pki["new"].key, pki["new"].key)
        error = f"server certificate {crt}: tls: failed to find \"CERTIFICATE\" PEM block in certificate input"
    hup(fw)
    warning = (f"WARNING: Failed to reload tunnel: {name(port, backend.port)}.\n"
               f"         Error: {error}.\n")
    fw.wait_for(warning)
    assert fw.text() == "SUCCESS: Start successfully.\n" + warning
    assert presented(port, pki) == der(pki["old"])
    assert fw.alive()

    # Mended, the next reload takes the new files, with the pass phrase the
    # tunnel started with.
    install(live, "server", pki["new"].cert, pki["new_enc_same"])
    hup(fw)
    fw.wait_for(f"SUCCESS: Reload tunnel successfully: {name(port, backend.port)}.\n")
    assert presented(port, pki) == der(pki["new"])


def test_one_tunnel_failing_does_not_hold_back_the_others(pki, tmp_path, started, backends):
    live = tmp_path / "live"
    live.mkdir()
    install(live, "a", pki["old"].cert, pki["old"].key)
    install(live, "b", pki["old"].cert, pki["old"].key)
    ca = live / "clients.crt"
    shutil.copyfile(pki["root"].cert, ca)
    backend = backends()
    plain_port, a_port, b_port = free_port(), free_port(), free_port()
    fw = started([
        {"listen": listen_side(plain_port), "connect": connect_side(backend.port)},
        {"listen": listen_side(a_port, [(live / "a.crt", live / "a.key")], ca=[str(ca)]),
         "connect": connect_side(backend.port)},
        {"listen": listen_side(b_port, [(live / "b.crt", live / "b.key")]),
         "connect": connect_side(backend.port)},
    ])
    fw.wait_listening(plain_port, a_port, b_port)
    install(live, "a", pki["new"].cert, pki["new"].key)
    install(live, "b", pki["new"].cert, pki["new"].key)
    ca.write_text("no certificate here\n")
    hup(fw)
    b_done = f"SUCCESS: Reload tunnel successfully: {name(b_port, backend.port)}.\n"
    fw.wait_for(b_done)
    # In configuration order; the plain tunnel has nothing to reload.
    assert fw.text() == ("SUCCESS: Start successfully.\n"
                         f"WARNING: Failed to reload tunnel: {name(a_port, backend.port)}.\n"
                         f"         Error: CA certificate file {ca}: no certificate in it.\n" + b_done)
    assert presented(a_port, pki) == der(pki["old"])
    assert presented(b_port, pki) == der(pki["new"])
    assert plain_echo(plain_port) == b"ping"


def test_listen_side_client_ca_is_renewed(pki, tmp_path, started, backends):
    f = CertFactory(tmp_path / "other-pki")
    other_root = f.ca("other-root")
    other_cli = f.leaf("other-cli", issuer=other_root, client=True)
    live = tmp_path / "live"
    live.mkdir()
    ca = live / "clients.crt"
    shutil.copyfile(pki["root"].cert, ca)
    backend = backends()
    port = free_port()
    fw = started([{"listen": listen_side(port, [(pki["old"].cert, pki["old"].key)], ca=[str(ca)],
                                         **{"client-auth": "required"}),
                   "connect": connect_side(backend.port)}])
    fw.wait_listening(port)

    def served(cli):
        ctx = client_ctx(pki["root"].cert, cli.cert, cli.key)
        try:
            return tls_echo(port, ctx)[0] == b"ping"
        except OSError:
            return False

    assert served(pki["cli_old"]) and not served(other_cli)
    shutil.copyfile(other_root.cert, ca)
    hup(fw)
    fw.wait_for(f"SUCCESS: Reload tunnel successfully: {name(port, backend.port)}.\n")
    assert served(other_cli) and not served(pki["cli_old"])


def test_connect_side_client_certificate_and_ca_are_renewed(pki, tmp_path, started, backends):
    live = tmp_path / "live"
    live.mkdir()
    install(live, "client", pki["cli_old"].cert, pki["cli_old"].key)
    ca = live / "backend-ca.crt"
    shutil.copyfile(pki["root"].cert, ca)
    backend_ctx = server_ctx(pki["backend"].cert, pki["backend"].key)
    backend_ctx.verify_mode = ssl.CERT_REQUIRED
    backend_ctx.load_verify_locations(str(pki["root"].cert))
    backend = backends(ctx=backend_ctx)
    port = free_port()
    fw = started([{"listen": listen_side(port),
                   "connect": connect_side(backend.port, tls=True, **{
                       "server-name": "localhost", "ca": [str(ca)],
                       "certs": [{"cert": str(live / "client.crt"), "key": str(live / "client.key")}]})}])
    fw.wait_listening(port)
    assert plain_echo(port) == b"ping"
    assert backend.seen[-1][3] == der(pki["cli_old"])

    install(live, "client", pki["cli_new"].cert, pki["cli_new"].key)
    hup(fw)
    fw.wait_for(f"SUCCESS: Reload tunnel successfully: {name(port, backend.port)}.\n")
    assert plain_echo(port) == b"ping"
    assert backend.seen[-1][3] == der(pki["cli_new"])

    # A CA file that now trusts someone else: new dials fail verification.
    shutil.copyfile(pki["old"].cert, ca)
    hup(fw)
    assert wait_until(lambda: fw.text().count("Reload tunnel successfully") == 2, 10), fw.text()
    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        assert s.recv(10) == b""
    fw.wait_for("WARNING: Failed to dial to backend server: " + name(port, backend.port) + ".\n"
                "         Error: x509: certificate signed by unknown authority")


def test_sighup_leaves_a_plain_tunnel_running_and_silent(started, backends):
    backend = backends()
    port = free_port()
    fw = started([{"listen": listen_side(port), "connect": connect_side(backend.port)}])
    fw.wait_listening(port)
    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        hup(fw)
        hup(fw)
        s.sendall(b"through")
        assert recv_exact(s, 7) == b"through"
    assert plain_echo(port) == b"ping"
    assert fw.alive()
    assert fw.text() == "SUCCESS: Start successfully.\n"
    fw.proc.send_signal(signal.SIGTERM)
    assert fw.finish() == 0


def test_background_copy_reloads_from_relative_paths(pki, tmp_path, backends):
    """The default mode: the background copy knows the files' paths, relative
    to the working directory the program was started in."""
    work = tmp_path / "work"
    (work / "tls").mkdir(parents=True)
    install(work / "tls", "server", pki["old"].cert, pki["old"].key)
    backend = backends()
    port = free_port()
    (work / "ferrowire.json").write_text(json.dumps({"tunnels": [
        {"listen": listen_side(port, [("tls/server.crt", "tls/server.key")]),
         "connect": connect_side(backend.port)}]}))
    err_path, out_path = tmp_path / "stderr", tmp_path / "stdout"
    with open(err_path, "wb") as err, open(out_path, "wb") as out:
        # The background copy keeps these streams: files, not pipes.
        proc = subprocess.run([BIN, "--mono", "--show-pid", "--config", "ferrowire.json"], cwd=work,
                              stdin=subprocess.DEVNULL, stdout=out, stderr=err, timeout=30)
    assert proc.returncode == 0
    assert wait_until(lambda: "FerroWire PID: " in out_path.read_text(), 10)
    pid = int(out_path.read_text().split("FerroWire PID: ")[1].split()[0])
    try:
        def text():
            return err_path.read_text()
        assert wait_until(lambda: "Start successfully." in text(), 10), text()
        assert wait_until(lambda: presented_or_none(port, pki) == der(pki["old"]), 10)
        install(work / "tls", "server", pki["new"].cert, pki["new"].key)
        os.kill(pid, signal.SIGHUP)
        done = f"SUCCESS: Reload tunnel successfully: {name(port, backend.port)}.\n"
        assert wait_until(lambda: done in text(), 10), text()
        assert presented(port, pki) == der(pki["new"])
    finally:
        os.kill(pid, signal.SIGTERM)
    assert wait_until(lambda: not os.path.exists(f"/proc/{pid}") or
                      open(f"/proc/{pid}/stat").read().split()[2] == "Z", 10)


def presented_or_none(port, pki):
    try:
        return presented(port, pki)
    except OSError:
        return None
