"""Files the configuration names that are no plain files or too big (a FIFO,
a device, a directory, a file over 64 MiB) end start-up with a clear error
instead of a hang; PEM text full of broken BEGIN lines loads in linear time."""
import json
import os

import pytest

from conftest import run, write

FATAL = "ABORTED: Failed read certiticate or private key files."
LIMIT = 64 << 20


def make(kind, path):
    """Puts a file of `kind` at `path` (or names one); returns its path."""
    if kind == "fifo":
        os.mkfifo(path)
    elif kind == "device":
        return "/dev/zero"  # would never end if read
    elif kind == "directory":
        os.mkdir(path)
    elif kind == "too big":
        with open(path, "wb") as f:
            f.truncate(LIMIT + 1)
    return path


def fault(kind, path):
    return f"{path} is larger than 64 MiB" if kind == "too big" else f"{path} isn't a regular file"


KINDS = ["fifo", "device", "too big"]


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("mode", ["--foreground", "--showcfg"])
def test_configuration_and_include(tmp_path, kind, mode):
    # The configuration file itself, then an include line naming the file.
    path = make(kind, str(tmp_path / "named"))
    rc, out, err = run([mode, "--mono", "--config", path], env={"HOME": str(tmp_path)}, timeout=60)
    assert rc == 3
    assert err == (f"ABORTED: Failed to read configuration file: {path}.\n"
                   f"         Error: {fault(kind, path)}.\n").encode()

    cfg = write(tmp_path / "cfg" / "ferrowire.json", '{\n%' + path + '\n}\n')
    rc, out, err = run([mode, "--mono", "--config", cfg], env={"HOME": str(tmp_path)}, timeout=60)
    assert rc == 3
    assert err == (f"ABORTED: Failed to read configuration file: {cfg}.\n"
                   f"         Error: {fault(kind, path)}.\n").encode()


@pytest.mark.parametrize("kind", KINDS + ["directory"])
def test_certificate_key_and_ca_files(tmp_path, kind):
    path = make(kind, str(tmp_path / "named"))
    texts = {"cert": "Failed to read server certificate file: %s.",
             "key": "Failed to read server private key file: %s.",
             "ca": "Failed to read CA certificate file: %s."}
    for field, text in texts.items():
        listen = {"address": "127.0.0.1", "port": 0,
                  "certs": [{"cert": path if field == "cert" else "",
                             "key": path if field == "key" else ""}]}
        if field == "ca":
            listen["ca"] = [path]
        cfg = write(tmp_path / field / "ferrowire.json", json.dumps({"tunnels": [
            {"listen": listen, "connect": {"address": "127.0.0.1", "port": 9}}]}))
        rc, out, err = run(["--foreground", "--mono", "--config", cfg], timeout=60)
        lines = err.decode().splitlines()
        assert rc == 2, (field, err)
        at = lines.index("WARNING: " + text % path)
        assert lines[at + 1] == f"         Error: {fault(kind, path)}.", (field, lines)
        assert lines[-1] == FATAL


def test_file_at_the_limit_is_read(tmp_path):
    # Exactly 64 MiB (of zeros) is read; it just holds no certificate.
    path = str(tmp_path / "ca.pem")
    with open(path, "wb") as f:
        f.truncate(LIMIT)
    cfg = write(tmp_path / "ferrowire.json", json.dumps({"tunnels": [
        {"listen": {"address": "127.0.0.1", "port": 0, "ca": [path]},
         "connect": {"address": "127.0.0.1", "port": 9}}]}))
    rc, out, err = run(["--foreground", "--mono", "--config", cfg], timeout=60)
    assert (rc, err.decode().splitlines()) == (2, [f"WARNING: Falied to load CA certificate file: {path}.",
                                                  FATAL])


# Shapes of text that made each failing BEGIN line look at the rest of the
# text again: no END line at all, header lines up to the end, and one body
# that many BEGIN lines share and that does not decode.
PEM_FLOODS = {
    "begin lines": "-----BEGIN CERTIFICATE-----\n" * (4 << 20 >> 5),
    "header lines": "-----BEGIN :-----\n" * (4 << 20 >> 5) + "x\n",
    "shared bad body": "-----BEGIN :-----\n" * (2 << 20 >> 5) + "A" * (2 << 20) + "A\n-----END :-----\n",
}


@pytest.mark.parametrize("shape", PEM_FLOODS)
def test_pem_floods_load_quickly(tmp_path, shape):
    # About 4 MB each: quadratic scanning would take many minutes here.
    path = write(tmp_path / "flood.pem", PEM_FLOODS[shape])
    cfg = write(tmp_path / "ferrowire.json", json.dumps({"tunnels": [
        {"listen": {"address": "127.0.0.1", "port": 0, "ca": [path]},
         "connect": {"address": "127.0.0.1", "port": 9}}]}))
    rc, out, err = run(["--foreground", "--mono", "--config", cfg], timeout=60)
    assert (rc, err.decode().splitlines()) == (2, [f"WARNING: Falied to load CA certificate file: {path}.",
                                                  FATAL])
