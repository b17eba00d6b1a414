"""Start-up up to the loading of certificate, key and CA files, in --foreground
mode with --mono: the warnings of every problem, the end of the first failing
tunnel with exit code 2, the pass phrase prompt fed from a pipe and the
resolution of relative and absolute paths."""

import json
import os
import pty
import selectors
import signal
import subprocess
import sys
import termios
import time
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent))
from certs import CertFactory, openssl  # noqa: E402
from harness import BIN  # noqa: E402

FATAL = "ABORTED: Failed read certiticate or private key files."
NAME0 = "<127.0.0.1:0 -> 127.0.0.1:9>"

# Every text the loading step may print, to tell its lines from later ones.
LOADING_TEXTS = (
    "The server certificate file is required", "The client certificate file is required",
    "Failed to read server certificate file", "Failed to read client certificate file",
    "The server private file is required", "The client private file is required",
    "Failed to read server private key file", "Failed to read client private key file",
    "Failed to load server certificate", "Failed to load client certificate",
    "Failed to read CA certificate file", "Falied to load CA certificate file",
    "The CA certificate is required", "Failed read certiticate",
)


@pytest.fixture(scope="module")
def pki(tmp_path_factory):
    d = tmp_path_factory.mktemp("pki")
    f = CertFactory(d)
    root = f.ca("root")
    server = f.leaf("server", issuer=root, dns=["localhost"], ips=["127.0.0.1"])
    client = f.leaf("client", issuer=root, client=True, kind="rsa")
    f.legacy_key(client.key, "client-enc.key", cipher="aes128", passphrase="secret")
    (d / "nocert.pem").write_text("# no certificate in here\n" + server.key.read_text())
    # Keys as OpenSSL 3 encrypts them by default: PKCS #8, PBES2.
    openssl("pkcs8", "-topk8", "-v2", "aes-256-cbc", "-in", str(client.key), "-passout", "pass:secret",
            "-out", str(d / "client-p8.key"))
    openssl("genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-aes256",
            "-pass", "pass:secret", "-out", str(d / "genpkey.key"))
    openssl("req", "-x509", "-new", "-key", str(d / "genpkey.key"), "-passin", "pass:secret",
            "-subj", "/CN=genpkey", "-days", "2", "-out", str(d / "genpkey.crt"))
    return {"dir": d, "root": root, "server": server, "client": client,
            "enc_key": d / "client-enc.key", "nocert": d / "nocert.pem",
            # encrypted key kinds: (certificate, key)
            "encrypted": {"legacy": (client.cert, d / "client-enc.key"),
                          "pkcs8": (client.cert, d / "client-p8.key"),
                          "genpkey": (d / "genpkey.crt", d / "genpkey.key")}}


def tunnel(listen=None, connect=None):
    t = {"listen": {"address": "127.0.0.1", "port": 0},
         "connect": {"address": "127.0.0.1", "port": 9, "timeout": 2}}
    t["listen"].update(listen or {})
    t["connect"].update(connect or {})
    return t


def write_config(path: Path, tunnels):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(json.dumps({"user": "", "group": "", "tunnels": tunnels}, indent=2))
    return path


def run_failing(config, stdin=b"", cwd=None):
    """Runs to the end of loading; returns (exit code, stderr lines)."""
    proc = subprocess.run([BIN, "--foreground", "--mono", "--config", str(config)],
                          input=stdin, capture_output=True, cwd=cwd, timeout=60)
    return proc.returncode, proc.stderr.decode().splitlines()


def run_passing(config, stdin=b"", cwd=None, limit=15.0):
    """Starts the program and stops it (by its pid) once loading is over:
    when it says it started, ends by itself, or after `limit` seconds.
    Returns (exit code or None when it was still running, stderr text).
    `stdin`: the bytes to pipe in, or a descriptor to read from instead."""
    proc = subprocess.Popen([BIN, "--foreground", "--mono", "--config", str(config)],
                            stdin=stdin if isinstance(stdin, int) else subprocess.PIPE,
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, cwd=cwd)
    err = b""
    try:
        if proc.stdin:
            proc.stdin.write(stdin)
            proc.stdin.close()
        sel = selectors.DefaultSelector()
        sel.register(proc.stderr, selectors.EVENT_READ)
        deadline = time.monotonic() + limit
        while time.monotonic() < deadline and b"Start successfully." not in err:
            if not sel.select(timeout=max(0.0, deadline - time.monotonic())):
                break
            chunk = os.read(proc.stderr.fileno(), 4096)
            if not chunk:
                break
            err += chunk
        sel.close()
        try:
            code = proc.wait(timeout=0.5)
        except subprocess.TimeoutExpired:
            code = None
    finally:
        if proc.poll() is None:
            os.kill(proc.pid, signal.SIGTERM)
            try:
                proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                os.kill(proc.pid, signal.SIGKILL)
                proc.wait(timeout=5)
        proc.stderr.close()
    return code, err.decode()


def assert_loaded(code, err):
    lines = [l for l in err.splitlines() if any(t in l for t in LOADING_TEXTS) or "pass phrase" in l]
    assert lines == [], err
    assert code != 2 or "settings is invalid" in err, err


def test_listen_side_warnings(pki, tmp_path):
    d = pki["dir"]
    cfg = write_config(tmp_path / "ferrowire.json", [
        tunnel(listen={
            "certs": [{"cert": "", "key": ""},
                      {"cert": "missing.crt", "key": "missing.key"},
                      {"cert": str(pki["server"].cert), "key": str(pki["client"].key)}],
            "client-auth": "required",
            "ca": ["", str(pki["nocert"]), "missing-ca.pem", str(pki["root"].cert)]}),
        # Never looked at: the first tunnel ends the process.
        tunnel(listen={"certs": [{"cert": "", "key": ""}]}),
    ])
    code, lines = run_failing(cfg)
    t = tmp_path
    assert lines == [
        f"WARNING: The server certificate file is required: 0:{NAME0} - 0.",
        f"WARNING: The server private file is required: 0:{NAME0} - 0.",
        "WARNING: Failed to load server certificate: .",
        "         Error: tls: failed to find any PEM data in certificate input.",
        f"WARNING: Failed to read server certificate file: {t}/missing.crt.",
        f"         Error: open {t}/missing.crt: No such file or directory.",
        f"WARNING: Failed to read server private key file: {t}/missing.key.",
        f"         Error: open {t}/missing.key: No such file or directory.",
        "WARNING: Failed to load server certificate: missing.crt.",
        "         Error: tls: failed to find any PEM data in certificate input.",
        f"WARNING: Failed to load server certificate: {pki['server'].cert}.",
        "         Error: tls: private key does not match public key.",
        "WARNING: Failed to read CA certificate file: .",
        "         Error: open : No such file or directory.",
        f"WARNING: Falied to load CA certificate file: {pki['nocert']}.",
        f"WARNING: Failed to read CA certificate file: {t}/missing-ca.pem.",
        f"         Error: open {t}/missing-ca.pem: No such file or directory.",
        FATAL,
    ]
    assert code == 2


def test_connect_side_warnings_only_with_tls(pki, tmp_path):
    bad = {"certs": [{"cert": "missing.crt", "key": ""}], "ca": ["missing-ca.pem"]}
    cfg = write_config(tmp_path / "ferrowire.json", [
        tunnel(connect=dict(bad, tls=False)),  # nothing of this side is read
        tunnel(connect=dict(bad, tls=True, **{"server-verify": "cert"})),
    ])
    code, lines = run_failing(cfg)
    t = tmp_path
    assert lines == [
        f"WARNING: Failed to read client certificate file: {t}/missing.crt.",
        f"         Error: open {t}/missing.crt: No such file or directory.",
        f"WARNING: The client private file is required: 1:{NAME0} - 0.",
        "WARNING: Failed to load client certificate: missing.crt.",
        "         Error: tls: failed to find any PEM data in certificate input.",
        f"WARNING: Failed to read CA certificate file: {t}/missing-ca.pem.",
        f"         Error: open {t}/missing-ca.pem: No such file or directory.",
        FATAL,
    ]
    assert code == 2


@pytest.mark.parametrize("auth", [" Required ", "ANY", "optional"])
def test_client_auth_needs_a_ca(pki, tmp_path, auth):
    s = pki["server"]
    cfg = write_config(tmp_path / "ferrowire.json", [tunnel(listen={
        "certs": [{"cert": str(s.cert), "key": str(s.key)}], "client-auth": auth})])
    code, lines = run_failing(cfg)
    # With its blanks the word is unknown to the listener, which is said first.
    unknown = [f'WARNING: Unknown client-auth "{auth}" asks for no client certificate: 0:{NAME0}.']
    assert lines == (unknown if auth != auth.strip() else []) + [
        f"WARNING: The CA certificate is required to validate client certificates: 0:{NAME0}.",
        FATAL,
    ]
    assert code == 2


@pytest.mark.parametrize("listen", [
    {"client-auth": "request", "with_certs": True},
    {"client-auth": "required", "with_certs": False},
    {"client-auth": "required", "with_certs": True, "ca": True},
])
def test_client_auth_passes(pki, tmp_path, listen):
    s = pki["server"]
    side = {"client-auth": listen["client-auth"]}
    if listen["with_certs"]:
        side["certs"] = [{"cert": str(s.cert), "key": str(s.key)}]
    if listen.get("ca"):
        side["ca"] = [str(pki["root"].cert)]
    cfg = write_config(tmp_path / "ferrowire.json", [tunnel(listen=side)])
    assert_loaded(*run_passing(cfg))


ENCRYPTED = ["legacy", "pkcs8", "genpkey"]


def passphrase_config(pki, tmp_path, passphrase="", kind="legacy"):
    cert, key = pki["encrypted"][kind]
    return write_config(tmp_path / "ferrowire.json", [tunnel(connect={
        "tls": True, "certs": [{"cert": str(cert), "key": str(key), "passphrase": passphrase}]})])


@pytest.mark.parametrize("kind", ENCRYPTED)
def test_passphrase_right_answer_from_pipe(pki, tmp_path, kind):
    cfg = passphrase_config(pki, tmp_path, kind=kind)
    code, err = run_passing(cfg, stdin=b"secret\n")
    prompt = f"Enter {pki['encrypted'][kind][1]} pass phrase: \n"
    assert err.startswith(prompt), err
    assert_loaded(code, err[len(prompt):])


def test_passphrase_typed_ahead_on_a_terminal(pki, tmp_path):
    # The answer is typed before the prompt appears; switching echo off must
    # not throw it away.
    cfg = passphrase_config(pki, tmp_path)
    master, slave = pty.openpty()
    try:
        os.write(master, b"secret\n")
        code, err = run_passing(cfg, stdin=slave)
        assert termios.tcgetattr(master)[3] & termios.ECHO  # echo is back on
    finally:
        os.close(slave)
        os.close(master)
    prompt = f"Enter {pki['encrypted']['legacy'][1]} pass phrase: \n"
    assert err.startswith(prompt), err
    assert_loaded(code, err[len(prompt):])
    assert "Start successfully." in err


@pytest.mark.parametrize("kind", ENCRYPTED)
def test_passphrase_in_file_asks_nothing(pki, tmp_path, kind):
    cfg = passphrase_config(pki, tmp_path, passphrase="secret", kind=kind)
    assert_loaded(*run_passing(cfg, stdin=b"unused\n"))


@pytest.mark.parametrize("kind", ENCRYPTED)
@pytest.mark.parametrize("stdin", [b"wrong\nbad\nworse\nsecret\n", b"", b"\n\n\n"],
                         ids=["wrong answers", "empty input", "empty lines"])
def test_passphrase_failures(pki, tmp_path, stdin, kind):
    cfg = passphrase_config(pki, tmp_path, kind=kind)
    cert, key = pki["encrypted"][kind]
    code, lines = run_failing(cfg, stdin=stdin)
    prompt = f"Enter {key} pass phrase: "
    assert lines == [prompt] * 3 + [
        f"WARNING: Failed to load client certificate: {cert}.",
        "         Error: x509: decryption password incorrect.",
        FATAL,
    ]
    assert code == 2


def test_paths_relative_to_the_config_file(pki, tmp_path):
    s = pki["server"]
    conf_dir = tmp_path / "conf"
    (conf_dir / "certs").mkdir(parents=True)
    (conf_dir / "certs" / "server.crt").write_text(s.pem())
    # Relative paths (with blanks around them) are joined to the directory of
    # the configuration file as typed; absolute ones are kept.
    cfg = write_config(conf_dir / "ferrowire.json", [tunnel(listen={
        "certs": [{"cert": " certs/server.crt ", "key": str(s.key)}],
        "client-auth": "required", "ca": ["../conf/certs/../certs/server.crt"]})])
    assert_loaded(*run_passing(Path("conf/ferrowire.json"), cwd=tmp_path))

    cfg = write_config(conf_dir / "ferrowire.json", [tunnel(listen={
        "certs": [{"cert": " certs/missing.crt", "key": str(tmp_path / "x" / ".." / "gone.key")}]})])
    code, lines = run_failing(Path("conf/ferrowire.json"), cwd=tmp_path)
    assert lines[:4] == [
        "WARNING: Failed to read server certificate file: conf/certs/missing.crt.",
        "         Error: open conf/certs/missing.crt: No such file or directory.",
        f"WARNING: Failed to read server private key file: {tmp_path}/x/../gone.key.",
        f"         Error: open {tmp_path}/x/../gone.key: No such file or directory.",
    ]
    assert lines[4] == "WARNING: Failed to load server certificate:  certs/missing.crt."
    assert lines[-1] == FATAL and code == 2


@pytest.mark.parametrize("auth, warns", [
    ("requried", True), (" required", True), ("none", True),
    ("REQUIRED", False), ("No", False), ("request", False), ("", False),
])
def test_unknown_client_auth_word_is_named(pki, tmp_path, auth, warns):
    # The listener asks for no certificate unless it knows the word (after
    # lower-casing, blanks count): start-up says so once per tunnel.
    s = pki["server"]
    side = {"certs": [{"cert": str(s.cert), "key": str(s.key)}], "client-auth": auth,
            "ca": [str(pki["root"].cert)]}
    cfg = write_config(tmp_path / "ferrowire.json", [tunnel(listen=side), tunnel(listen=side)])
    code, err = run_passing(cfg)
    assert_loaded(code, err)
    lines = [l for l in err.splitlines() if "client-auth" in l]
    expected = [f'WARNING: Unknown client-auth "{auth}" asks for no client certificate: {i}:{NAME0}.'
                for i in (0, 1)]
    assert lines == (expected if warns else [])
