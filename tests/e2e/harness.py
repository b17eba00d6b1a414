"""Helpers of the end-to-end tests that keep the program running: loopback
ports, threaded backends, plain exchanges, and the program as a process whose
output is collected."""
import json
import os
import resource
import socket
import struct
import subprocess
import tempfile
import threading
import time

BIN = os.path.abspath(os.environ.get("FERROWIRE_BIN") or os.path.join(
    os.path.dirname(__file__), "..", "..", "build", "ferrowire"))

CLK_TCK = os.sysconf("SC_CLK_TCK")


def family_of(host):
    return socket.AF_INET6 if ":" in host else socket.AF_INET


def _ephemeral_low():
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            return int(f.read().split()[0])
    except (OSError, ValueError, IndexError):
        return 32768


# Ports for listeners come from below the ephemeral range, so that the
# thousands of outgoing connections other tests open at the same time can
# never take one between free_port() and the program's bind. Every process
# (pytest runs of this and of other checkouts on the machine) owns blocks of
# PORT_BLOCK ports through a lock file it holds until it ends; a port in an
# owned block is handed out once and only when nothing is bound to it.
PORT_BLOCK = 64
PORT_FIRST = 10000
_PORT_LAST = max(PORT_FIRST + 8 * PORT_BLOCK, _ephemeral_low()) - 1
# The demo and the README's examples listen on these fixed ports; their
# tests run beside the others, so no test gets them from free_port().
FIXED_PORTS = frozenset((18080, 18081, 18443))
_port_lock = threading.Lock()
_port_blocks = []   # lock files held: one per owned block
_port_next = []     # [next port, end of block]


def _claim_block():
    import fcntl
    # One directory for every run on the machine, whatever TMPDIR says.
    directory = "/tmp/ferrowire-test-ports"
    try:
        os.makedirs(directory, exist_ok=True)
    except OSError:
        directory = os.path.join(tempfile.gettempdir(), "ferrowire-test-ports")
        os.makedirs(directory, exist_ok=True)
    count = (_PORT_LAST + 1 - PORT_FIRST) // PORT_BLOCK
    start = os.getpid() % count
    for i in range(count):
        block = (start + i) % count
        fd = os.open(os.path.join(directory, "block-%d" % block), os.O_RDWR | os.O_CREAT, 0o666)
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except OSError:
            os.close(fd)
            continue
        _port_blocks.append(fd)
        first = PORT_FIRST + block * PORT_BLOCK
        return [first, first + PORT_BLOCK]
    raise RuntimeError("every block of test ports is taken")


def _bindable(host, port):
    with socket.socket(family_of(host)) as s:
        try:
            s.bind((host, port))
            return True
        except OSError:
            return False


def free_port(host="127.0.0.1"):
    """A port on `host` that nothing is bound to and that no other caller,
    in this process or another, gets."""
    with _port_lock:
        while True:
            if not _port_next or _port_next[0] >= _port_next[1]:
                _port_next[:] = _claim_block()
            port = _port_next[0]
            _port_next[0] += 1
            if port not in FIXED_PORTS and _bindable(host, port):
                return port


def tunnel(lport, cport, laddr="127.0.0.1", caddr="127.0.0.1", timeout=5):
    """A plain tunnel from `laddr`:`lport` to `caddr`:`cport`."""
    return {"listen": {"address": laddr, "port": lport},
            "connect": {"address": caddr, "port": cport, "timeout": timeout}}


def echo(conn):
    while data := conn.recv(65536):
        conn.sendall(data)


class Backend:
    """A threaded TCP server on `host`, port 0, running `serve(conn)` per
    client (echo when None); TLS when `ctx` is given. `seen` keeps, per TLS
    client, (version, cipher, alpn, peer certificate DER or None, whether
    the session was resumed); `accepted` counts the connections taken."""

    def __init__(self, serve=None, ctx=None, host="127.0.0.1", backlog=64, timeout=20):
        self.serve = serve or echo
        self.ctx = ctx
        self.timeout = timeout
        self.seen = []
        self.accepted = 0
        self.sock = socket.socket(family_of(host))
        self.sock.bind((host, 0))
        self.sock.listen(backlog)
        self.port = self.sock.getsockname()[1]
        threading.Thread(target=self._loop, daemon=True).start()

    def _loop(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            self.accepted += 1
            threading.Thread(target=self._one, args=(conn,), daemon=True).start()

    def _one(self, conn):
        try:
            conn.settimeout(self.timeout)
            if self.ctx is not None:
                conn = self.ctx.wrap_socket(conn, server_side=True)
                self.seen.append((conn.version(), conn.cipher()[0], conn.selected_alpn_protocol(),
                                  conn.getpeercert(binary_form=True), conn.session_reused))
            self.serve(conn)
        except OSError:  # ssl.SSLError included
            pass
        finally:
            conn.close()

    def close(self):
        self.sock.close()


def recv_exact(sock, n):
    out = bytearray()
    while len(out) < n:
        data = sock.recv(min(65536, n - len(out)))
        if not data:
            break
        out += data
    return bytes(out)


def read_all(sock):
    out = bytearray()
    while data := sock.recv(65536):
        out += data
    return bytes(out)


def plain_echo(port, payload=b"ping"):
    """One plain exchange through `port`; returns what came back."""
    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        s.sendall(payload)
        return recv_exact(s, len(payload))


def reset(sock):
    """Closes `sock` with a TCP reset instead of an orderly end."""
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    sock.close()


def warm_up(port, rounds=20, ctx=None):
    """Sequential exchanges, so that every worker has filled its small cache
    of idle splice pipes before descriptors are counted."""
    for _ in range(rounds):
        with socket.create_connection(("127.0.0.1", port), timeout=10) as raw:
            s = ctx.wrap_socket(raw, server_hostname="localhost") if ctx else raw
            s.sendall(b"w" * 1000)
            assert recv_exact(s, 1000) == b"w" * 1000
            s.close()


def wait_until(cond, timeout):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if cond():
            return True
        time.sleep(0.05)
    return cond()


def threads_sleeping(pid):
    """Whether process `pid` exists and every thread of it sleeps (waits in
    its event loop rather than running or having ended)."""
    task_dir = "/proc/%d/task" % pid
    try:
        states = []
        for tid in os.listdir(task_dir):
            with open(os.path.join(task_dir, tid, "stat")) as f:
                states.append(f.read().rsplit(")", 1)[1].split()[0])
    except OSError:
        return False
    return bool(states) and all(st == "S" for st in states)


class Ferrowire:
    """`ferrowire <mode> --mono <extra> --config <file>` with stdout and
    stderr collected in files next to the configuration.

    `config` is a list of tunnels, written to a fresh configuration file, or
    the path of a configuration file. `mode` is "--foreground", "--daemon"
    (which runs configurations whose PEM texts are inline, see
    tls_peers.inline_pair) or None for the default mode, whose background copy
    goes on writing to the same files after this process has ended. `nofile`
    sets the descriptor limit, `wrapper` is a command to run the program under,
    `env` the whole environment (None: this one)."""

    def __init__(self, directory, config, mode="--foreground", extra=(), nofile=None,
                 wrapper=(), env=None):
        self.dir = tempfile.mkdtemp(prefix="fw-", dir=directory)
        if isinstance(config, list):
            path = os.path.join(self.dir, "ferrowire.json")
            with open(path, "w") as f:
                json.dump({"tunnels": config}, f)
            config = path
        if mode == "--daemon":
            # Stands in for a hand-off file, which must be private.
            os.chmod(config, 0o600)
        self.hands_off = mode is None
        self.out_path = os.path.join(self.dir, "stdout")
        self.err_path = os.path.join(self.dir, "stderr")

        def limits():
            resource.setrlimit(resource.RLIMIT_NOFILE, (nofile, nofile))

        with open(self.out_path, "wb") as out, open(self.err_path, "wb") as err:
            self.proc = subprocess.Popen(
                [*wrapper, BIN, *([mode] if mode else []), "--mono", *extra, "--config", str(config)],
                stdin=subprocess.DEVNULL, stdout=out, stderr=err, env=env,
                preexec_fn=limits if nofile else None)

    @property
    def out(self):
        with open(self.out_path, "rb") as f:
            return f.read()

    @property
    def err(self):
        with open(self.err_path, "rb") as f:
            return f.read()

    def text(self):
        return self.err.decode(errors="replace")

    def alive(self):
        return self.proc.poll() is None

    def wait_for(self, text, timeout=10):
        """Waits for `text` on stderr; a process that has ended (unless it
        handed off to a background copy) says no more."""
        deadline = time.monotonic() + timeout
        while text not in self.text() and time.monotonic() < deadline:
            if not self.hands_off and not self.alive():
                break
            time.sleep(0.02)
        assert text in self.text(), self.text()

    def wait_listening(self, *ports, host="127.0.0.1", timeout=10):
        """Waits for the start report and then for each port to take a
        connection, each within `timeout` seconds."""
        self.wait_for("SUCCESS: Start successfully.\n", timeout)
        for port in ports:
            deadline = time.monotonic() + timeout
            while True:
                try:
                    socket.create_connection((host, port), timeout=1).close()
                    break
                except OSError:
                    assert time.monotonic() < deadline, "%s port %d not listening" % (host, port)
                    time.sleep(0.02)

    def finish(self, timeout=10):
        """Waits for the process to end; returns its exit code."""
        return self.proc.wait(timeout=timeout)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait(timeout=10)

    def cpu_seconds(self):
        with open("/proc/%d/stat" % self.proc.pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / CLK_TCK

    def rss_kb(self):
        with open("/proc/%d/status" % self.proc.pid) as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
        return 0

    def fd_count(self):
        return len(os.listdir("/proc/%d/fd" % self.proc.pid))

    def tcp_connections(self):
        """How many of the process's TCP sockets are not listening ones."""
        inodes = set()
        fd_dir = "/proc/%d/fd" % self.proc.pid
        for name in os.listdir(fd_dir):
            try:
                link = os.readlink(os.path.join(fd_dir, name))
            except OSError:
                continue
            if link.startswith("socket:["):
                inodes.add(link[8:-1])
        count = 0
        for table in ("/proc/net/tcp", "/proc/net/tcp6"):
            try:
                with open(table) as f:
                    next(f)
                    for line in f:
                        fields = line.split()
                        if fields[9] in inodes and fields[3] != "0A":  # 0A: LISTEN
                            count += 1
            except FileNotFoundError:
                pass
        return count

    def wait_idle(self, timeout=30):
        """Waits until the process holds no TCP connection any more (every
        client and backend connection closed), so that descriptor and memory
        baselines taken next count listeners and pools only."""
        assert wait_until(lambda: self.tcp_connections() == 0, timeout), self.tcp_connections()

    def wait_blocked(self, timeout=10):
        """Waits until every thread of the process sleeps: started, it
        runs on and waits for work."""
        assert wait_until(lambda: threads_sleeping(self.proc.pid), timeout), self.text()

def accept_queue(port):
    """Connections the kernel holds for the listener on 127.0.0.1:`port`,
    not yet accepted (the receive queue of a listening socket)."""
    with open("/proc/net/tcp") as f:
        next(f)
        for line in f:
            fields = line.split()
            local, state, queues = fields[1], fields[3], fields[4]
            if state == "0A" and local == "0100007F:%04X" % port:
                return int(queues.split(":")[1], 16)
    return None
