"""Shared helpers for the end-to-end tests: run the built binary as a user
would (short runs here, running processes and backends in harness.py)."""
import os
import subprocess

import pytest

from certs import CertFactory
from harness import BIN, Backend, Ferrowire


def run(args, *, input=None, env=None, cwd=None, timeout=30, binary=None, argv0=None):
    """Runs ferrowire with `args`; returns (exit code, stdout bytes, stderr bytes).

    `env` entries are added to a minimal environment (HOME points at an empty
    scratch directory unless given)."""
    full_env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin")}
    if env:
        full_env.update(env)
    exe = binary or BIN
    proc = subprocess.run([argv0 or exe, *args] if argv0 is None else [argv0, *args],
                          executable=exe, input=input if input is not None else b"",
                          capture_output=True, env=full_env, cwd=cwd, timeout=timeout)
    return proc.returncode, proc.stdout, proc.stderr


@pytest.fixture
def tmp(tmp_path):
    """A private scratch directory, also used as HOME by default."""
    return tmp_path


@pytest.fixture
def home(tmp_path):
    d = tmp_path / "home"
    d.mkdir()
    return d


def write(path, text):
    path = str(path)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(text)
    return path


@pytest.fixture
def started(tmp_path):
    """Starts the program: started(config, **kw) takes harness.Ferrowire's
    arguments. Whatever is still running at the end is killed."""
    running = []

    def start(config, **kw):
        fw = Ferrowire(tmp_path, config, **kw)
        running.append(fw)
        return fw

    yield start
    for fw in running:
        fw.stop()


@pytest.fixture
def backends():
    """Makes harness.Backend servers, closed at the end."""
    made = []

    def make(serve=None, **kw):
        b = Backend(serve, **kw)
        made.append(b)
        return b

    yield make
    for b in made:
        b.close()


@pytest.fixture(scope="module")
def pki(tmp_path_factory):
    """A root CA and a server certificate for localhost and 127.0.0.1. Files
    that need more certificates define a pki of their own."""
    f = CertFactory(tmp_path_factory.mktemp("pki"))
    root = f.ca("root")
    srv = f.leaf("server", issuer=root, dns=["localhost"], ips=["127.0.0.1"])
    return root, srv
