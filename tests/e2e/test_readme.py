"""The README's command blocks that run a tunnel work as pasted: each runs
in bash from the top of the source tree, with the tested binary in place of
build/ferrowire, and leaves nothing running. Their ports (18081, 18443,
18080) are fixed by the README; no other test uses them."""
import glob
import gzip
import os
import re
import signal
import subprocess

import pytest

from harness import BIN, wait_until
from test_demo import still_the_copy

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
README = open(os.path.join(ROOT, "README.md")).read()


def blocks(heading):
    """The ```sh blocks that follow `heading` (before the next heading)."""
    start = README.index("\n" + heading + "\n")
    section = README[start:]
    nxt = re.search(r"\n#{2,3} ", section[len(heading) + 2:])
    if nxt:
        section = section[:len(heading) + 2 + nxt.start()]
    found = re.findall(r"```sh\n(.*?)```", section, re.S)
    assert found, "no sh block under " + heading
    return found


def block(heading):
    return blocks(heading)[0]


def listening(port):
    want = ":%04X" % port
    for name in ("/proc/net/tcp", "/proc/net/tcp6"):
        for line in open(name).read().splitlines()[1:]:
            f = line.split()
            if f[3] == "0A" and f[1].endswith(want):
                return True
    return False


def group_alive(pgid):
    try:
        os.killpg(pgid, 0)
        return True
    except ProcessLookupError:
        return False


def paste(text, ports, tmp_path):
    """Runs `text` as a pasted block; returns (exit code, output)."""
    busy = [p for p in ports if listening(p)]
    if busy:
        pytest.skip("the README's ports are in use here: %s" % busy)
    text = re.sub(r"(\$PWD/)?build/ferrowire", BIN, text)
    env = dict(os.environ, TMPDIR=str(tmp_path))
    # Output goes to a file, not a pipe: a process the block leaves behind
    # must not keep this test waiting.
    log = tmp_path / "block.log"
    with open(log, "wb") as f:
        proc = subprocess.Popen(["bash", "-c", text], cwd=ROOT, env=env, start_new_session=True,
                                stdout=f, stderr=subprocess.STDOUT)
        try:
            proc.wait(timeout=60)
        except subprocess.TimeoutExpired:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.wait()
    # What the block started in its process group must end (a signal the
    # block sent may still be on its way).
    left = not wait_until(lambda: not group_alive(proc.pid), 10)
    if left:
        os.killpg(proc.pid, signal.SIGKILL)
    out = log.read_text(errors="replace")
    assert not left, "the block left processes running:\n" + out
    return proc.returncode, out


def test_tls_in_30_seconds(tmp_path):
    code, out = paste(block("## TLS in 30 seconds"), (18081, 18443), tmp_path)
    assert code == 0, out
    assert re.search(r"^hello through the tunnel$", out, re.M), out
    assert wait_until(lambda: not listening(18081) and not listening(18443), 10), \
        "the block left a listener:\n" + out


def test_reload_renews_the_certificate_and_logs_connections(tmp_path):
    code, out = paste(block("### Reload"), (18081, 18443), tmp_path)
    assert code == 0, out
    assert re.search(r"^hello$", out, re.M), out
    assert "SUCCESS: Reload tunnel successfully: <127.0.0.1:18443 -> 127.0.0.1:18081>.\n" in out, out
    assert re.search(r"^subject=CN = renewed$", out, re.M), out
    assert re.search(r"^CONNECTION: Tunnel <127.0.0.1:18443 -> 127.0.0.1:18081>: client 127\.0\.0\.1:\d+ "
                     r"\(TLSv1\.3, [A-Z0-9_]+\), backend 127\.0\.0\.1:18081, ", out, re.M), out
    assert wait_until(lambda: not listening(18081) and not listening(18443), 10), \
        "the block left a listener:\n" + out


def test_stopping_the_background_copy_by_its_pid(tmp_path):
    code, out = paste(block("### Stopping the background copy"), (18080,), tmp_path)
    assert code == 0, out
    m = re.search(r"^the background copy runs as pid (\d+)$", out, re.M)
    assert m, out
    pid = int(m.group(1))
    # The copy ends (it may take a moment after the signal) and frees its port.
    if not wait_until(lambda: not still_the_copy(pid), 10):
        os.kill(pid, signal.SIGKILL)
        pytest.fail("the block did not stop pid %d" % pid)
    assert wait_until(lambda: not listening(18080), 10)


def test_no_block_ends_processes_by_name():
    assert not re.search(r"\b(pkill|killall)\b", README)


def test_install_blocks_work_in_a_build_dir_the_demo_configured(tmp_path):
    """The demo configures build/ without the tests and builds only the
    program; the package and the install must work there all the same. The
    blocks run with `build` being such a build dir (the tested binary in
    place of the one the demo builds), the install into a scratch DESTDIR,
    and apt-get, which would install onto this machine, is left out: the
    package it names must be there."""
    build = tmp_path / "build"
    env = dict(os.environ, BUILD_DIR=str(build), DEMO_CONFIGURE_ONLY="1")
    r = subprocess.run(["bash", os.path.join(ROOT, "scripts", "demo.sh")], env=env,
                       capture_output=True, text=True, timeout=300)
    assert r.returncode == 0, r.stdout + r.stderr
    assert not os.path.exists(build / "ferrowire"), "the demo's configure built the program"
    subprocess.run(["cp", BIN, str(build / "ferrowire")], check=True)

    package, install = blocks("## Install")[:2]
    apt = [line for line in package.splitlines() if line.startswith("apt-get ")]
    assert apt == ["apt-get install -y ./build/pkg/ferrowire_1.1-*.deb"], package
    package = "\n".join(l for l in package.splitlines() if not l.startswith("apt-get "))
    dest = tmp_path / "dest"
    for text in (package, install):
        r = subprocess.run(["bash", "-ec", text], cwd=tmp_path, env=dict(os.environ, DESTDIR=str(dest)),
                           capture_output=True, text=True, timeout=300)
        assert r.returncode == 0, text + r.stdout + r.stderr

    debs = glob.glob(str(tmp_path / "build/pkg/ferrowire_1.1-*.deb"))
    assert len(debs) == 1, debs
    listing = subprocess.run(["dpkg-deb", "-c", debs[0]], capture_output=True, text=True, check=True)
    paths = [line.split()[5] for line in listing.stdout.splitlines()]
    for path in ("./usr/bin/ferrowire", "./usr/share/man/man1/ferrowire.1.gz"):
        assert path in paths, listing.stdout
    page = open(os.path.join(ROOT, "man", "ferrowire.1"), "rb").read()
    with gzip.open(dest / "usr/local/share/man/man1/ferrowire.1.gz") as f:
        assert f.read() == page
    assert os.path.exists(dest / "usr/local/bin/ferrowire")
