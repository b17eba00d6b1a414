"""The service runs as an unprivileged account that holds only
CAP_NET_BIND_SERVICE (ambient), with no new privileges. Run the built binary
the same way through setpriv and check that a tunnel on a port below 1024
comes up and relays, and that without the capability it does not.
Needs root (to change account) and setpriv; exits 77 (skipped) otherwise."""
import os
import random
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

BIN = os.path.abspath(sys.argv[1])


def skip(why):
    print("SKIP: " + why)
    sys.exit(77)


def free_low_port():
    for port in random.sample(range(600, 1024), 424):
        s = socket.socket()
        try:
            s.bind(("127.0.0.1", port))
            return port
        except OSError:
            continue
        finally:
            s.close()
    skip("no free port below 1024")


def echo_backend():
    srv = socket.socket()
    srv.bind(("127.0.0.1", 0))
    srv.listen(4)
    srv.settimeout(20)

    def serve():
        try:
            conn, _ = srv.accept()
            with conn:
                conn.settimeout(10)
                while data := conn.recv(4096):
                    conn.sendall(data)
        except OSError:
            pass
    threading.Thread(target=serve, daemon=True).start()
    return srv


def run_as_nobody(config, caps):
    cmd = ["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", "--no-new-privs",
           "--inh-caps=-all" + caps, "--ambient-caps=-all" + caps,
           "--bounding-set=-all" + caps,
           BIN, "--foreground", "--mono", "--config", config]
    return subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.PIPE, env={"PATH": "/usr/bin:/bin"})


def first_line(proc):
    line = proc.stderr.readline().decode()
    return line


def main():
    if os.geteuid() != 0:
        skip("needs root to run as another account")
    if shutil.which("setpriv") is None:
        skip("setpriv is not installed (Debian package util-linux)")
    if not os.access(BIN, os.X_OK):
        print("FAIL: no binary " + BIN)
        return 1

    with tempfile.TemporaryDirectory() as d:
        os.chmod(d, 0o755)
        backend = echo_backend()
        port = free_low_port()
        config = os.path.join(d, "ferrowire.json")
        with open(config, "w") as f:
            f.write('{ "tunnels": [ { "listen": { "address": "127.0.0.1", "port": %d },\n'
                    '  "connect": { "address": "127.0.0.1", "port": %d, "timeout": 5 } } ] }\n'
                    % (port, backend.getsockname()[1]))
        os.chmod(config, 0o644)

        # Without the capability the low port cannot be listened on.
        proc = run_as_nobody(config, "")
        try:
            out, err = proc.communicate(timeout=20)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
        if proc.returncode != 4 or b"No tunnels were activated." not in err:
            print("FAIL: without CAP_NET_BIND_SERVICE: exit %s, %r" % (proc.returncode, err))
            return 1

        proc = run_as_nobody(config, ",+net_bind_service")
        try:
            line = first_line(proc)
            if "SUCCESS: Start successfully." not in line:
                print("FAIL: with CAP_NET_BIND_SERVICE: %r" % line)
                return 1
            # The success line comes as the tunnels start; the listener may
            # follow a moment later.
            deadline = time.monotonic() + 10
            while True:
                try:
                    c = socket.create_connection(("127.0.0.1", port), timeout=10)
                    break
                except ConnectionRefusedError:
                    if time.monotonic() > deadline or proc.poll() is not None:
                        print("FAIL: nothing listens on %d: %r" % (port, proc.stderr.read1(4096) if proc.poll() is not None else b""))
                        return 1
                    time.sleep(0.05)
            with c:
                c.sendall(b"low port\n")
                got = b""
                while len(got) < 9:
                    chunk = c.recv(64)
                    if not chunk:
                        break
                    got += chunk
            if got != b"low port\n":
                print("FAIL: relay returned %r" % got)
                return 1
            proc.send_signal(signal.SIGTERM)
            proc.wait(timeout=10)
            if proc.returncode != 0:
                print("FAIL: SIGTERM ended with %s" % proc.returncode)
                return 1
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
            backend.close()
    print("low port as an unprivileged account: ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
