"""The keys "log-connections", "max-connections" and "proxy-protocol": how
they are read, shown by --showcfg, refused, and handed to the background copy."""
import json
import os
import re
import signal
import socket
import time

import pytest

from conftest import run, write
from harness import accept_queue, free_port, read_all, wait_until

ALL_KEYS = """\
{
    "Log-Connections": true,
    "tunnels": [ {
        "listen": { "address": "127.0.0.1", "port": 8443, "MAX-CONNECTIONS": 100 },
        "connect": { "address": "127.0.0.1", "port": 80, "proxy-protocol": "V2" }
    } ]
}
"""

ALL_KEYS_DISPLAY = b"""\
{
    "user": "",
    "group": "",
    "tunnels": [
        {
            "listen": {
                "address": "127.0.0.1",
                "port": 8443,
                "certs": [],
                "client-auth": "",
                "client-verify": "",
                "ca": [],
                "custom": "",
                "max-connections": 100
            },
            "connect": {
                "address": "127.0.0.1",
                "port": 80,
                "timeout": 0,
                "tls": false,
                "server-name": "",
                "certs": [],
                "server-verify": "",
                "ca": [],
                "custom": "",
                "proxy-protocol": "V2"
            }
        }
    ],
    "log-connections": true
}
"""

# Values that mean "not set" are not shown: the display is the one of a
# configuration without the keys.
DEFAULTS = """\
{
    "log-connections": false,
    "tunnels": [ {
        "listen": { "address": "127.0.0.1", "port": 8443, "max-connections": 0 },
        "connect": { "address": "127.0.0.1", "port": 80, "proxy-protocol": "" }
    } ]
}
"""

DEFAULTS_DISPLAY = ALL_KEYS_DISPLAY.replace(b',\n                "max-connections": 100', b"") \
    .replace(b',\n                "proxy-protocol": "V2"', b"").replace(b',\n    "log-connections": true', b"")


def shown(out):
    return out[out.index(b"\n{\n") + 1:-1]


@pytest.mark.parametrize("text,display", [(ALL_KEYS, ALL_KEYS_DISPLAY), (DEFAULTS, DEFAULTS_DISPLAY)],
                         ids=["set", "defaults"])
def test_showcfg_shows_the_keys_only_when_set(tmp_path, text, display):
    path = write(tmp_path / "ferrowire.json", text)
    rc, out, err = run(["--showcfg", "--mono", "--config", path])
    assert (rc, err) == (0, b"")
    assert shown(out) == display


# the key's place, its value, the error text
BAD_VALUES = [
    ('"listen": {"max-connections": -1}',
     'json: invalid value -1 for field "tunnels[0].listen.max-connections": want 0 (no limit) or more'),
    ('"listen": {"max-connections": "10"}',
     'json: cannot unmarshal string into field "tunnels[0].listen.max-connections" of type integer'),
    ('"listen": {"max-connections": 1.5}',
     'json: cannot unmarshal number 1.5 into field "tunnels[0].listen.max-connections" of type integer'),
    ('"connect": {"proxy-protocol": "v3"}',
     'json: invalid value "v3" for field "tunnels[0].connect.proxy-protocol": want "v1" or "v2"'),
    ('"connect": {"Proxy-Protocol": " v1"}',
     'json: invalid value " v1" for field "tunnels[0].connect.proxy-protocol": want "v1" or "v2"'),
    ('"connect": {"proxy-protocol": 1}',
     'json: cannot unmarshal number 1 into field "tunnels[0].connect.proxy-protocol" of type string'),
]


@pytest.mark.parametrize("mode", [["--showcfg"], ["--foreground"]], ids=["showcfg", "foreground"])
def test_bad_values_name_the_field(tmp_path, mode):
    cases = [('{"tunnels": [{%s}]}' % side, error) for side, error in BAD_VALUES]
    cases.append(('{"log-connections": "yes"}',
                  'json: cannot unmarshal string into field "log-connections" of type bool'))
    for text, error in cases:
        path = write(tmp_path / "ferrowire.json", text)
        rc, out, err = run(mode + ["--mono", "--config", path])
        assert rc == 3, text
        assert err == ("ABORTED: Failed to read configuration file: %s.\n         Error: %s.\n"
                       % (path, error)).encode(), text


def copy_pid(fw, timeout=10):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        m = re.search(rb"FerroWire PID: (\d+)\n", fw.out)
        if m:
            return int(m.group(1))
        time.sleep(0.05)
    raise AssertionError("no PID line: %r / %r" % (fw.out, fw.err))


def test_keys_reach_the_background_copy(tmp_path, started, backends):
    headers = []

    def serve(conn):
        line = b""
        while not line.endswith(b"\r\n"):
            line += conn.recv(1)
        headers.append(line)
        while data := conn.recv(65536):
            conn.sendall(data)

    backend = backends(serve)
    lport = free_port()
    cfg = {"log-connections": True,
           "tunnels": [{"listen": {"address": "127.0.0.1", "port": lport, "max-connections": 1},
                        "connect": {"address": "127.0.0.1", "port": backend.port, "timeout": 5,
                                    "proxy-protocol": "v1"}}]}
    path = write(tmp_path / "cfg" / "ferrowire.json", json.dumps(cfg))
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "TMPDIR": str(tmp_path), "HOME": str(tmp_path)}
    bg = started(path, mode=None, extra=("--show-pid",), env=env)
    pid = None
    try:
        assert bg.finish(30) == 0
        pid = copy_pid(bg)
        bg.wait_for("SUCCESS: Start successfully.\n")
        first = None
        deadline = time.monotonic() + 10
        while first is None:
            try:
                first = socket.create_connection(("127.0.0.1", lport), timeout=10)
            except ConnectionRefusedError:
                assert time.monotonic() < deadline
                time.sleep(0.02)
        cport = first.getsockname()[1]
        first.sendall(b"one")
        assert first.recv(3) == b"one"
        # The limit of one holds the second client back until the first ends.
        second = socket.create_connection(("127.0.0.1", lport), timeout=10)
        second.sendall(b"two")
        assert wait_until(lambda: accept_queue(lport) == 1, 10)
        first.shutdown(socket.SHUT_WR)
        assert read_all(first) == b""
        first.close()
        assert second.recv(3) == b"two"
        second.close()
        assert headers[0] == b"PROXY TCP4 127.0.0.1 127.0.0.1 %d %d\r\n" % (cport, lport)
        bg.wait_for("CONNECTION: Tunnel <127.0.0.1:%d -> 127.0.0.1:%d>: client 127.0.0.1:%d, backend "
                    "127.0.0.1:%d, 3 bytes up, 3 bytes down, " % (lport, backend.port, cport, backend.port))
    finally:
        if pid:
            os.kill(pid, signal.SIGKILL)
