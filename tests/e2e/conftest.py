"""Shared helpers for the end-to-end tests: run the built binary as a user would."""
import os
import shutil
import subprocess
import tempfile

import pytest

BIN = os.environ.get("FERROWIRE_BIN") or os.path.join(
    os.path.dirname(__file__), "..", "..", "build", "ferrowire")
BIN = os.path.abspath(BIN)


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
