"""Starts a Quorvel host binary for end-to-end tests and talks to it over loopback TCP.

The host runs with its own temporary configuration directory, the simulated input node
(QUORVEL_SIM_UINPUT) and the pairing-code test hook, headless. Its standard output (log and
console texts) is collected line by line so tests can wait for and assert on it.
"""

import os
import re
import resource
import shutil
import socket
import subprocess
import tempfile
import threading
import time
import weakref

# Inside a test's namespace with loopback only, the host cannot register its service: then the
# line says "not advertised".
PORT_LINE = re.compile(r"Quorvel Host running\. Listening on port (\d+), "
                       r"(?:advertising _hsbtk\._tcp|not advertised)\.")
LOG_PREFIX = re.compile(r"^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} ")


SANITIZER_REPORT = ("ERROR: AddressSanitizer", "WARNING: ThreadSanitizer", "ERROR: LeakSanitizer",
                    "runtime error:", "ERROR: ThreadSanitizer")


def sanitized(binary):
    """True for a host built with AddressSanitizer or ThreadSanitizer."""
    with open(binary, "rb") as f:
        data = f.read()
    return b"__asan_init" in data or b"__tsan_init" in data


def sanitizer_reports(host):
    """Lines of a sanitizer report on the host's standard error (sanitizer builds only)."""
    with host.cond:
        return [l for l in host.stderr_lines if any(s in l for s in SANITIZER_REPORT)]


def sanitizer_options():
    """The sanitizer settings of the test's own environment, handed on to the host."""
    return {k: v for k, v in os.environ.items()
            if k in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS")}


def build_setting(binary, name):
    """A setting of the CMake build the binary belongs to (its CMakeCache.txt), or None."""
    d = os.path.dirname(os.path.abspath(binary))
    while d != os.path.dirname(d):
        cache = os.path.join(d, "CMakeCache.txt")
        if os.path.exists(cache):
            with open(cache) as f:
                for line in f:
                    key, sep, value = line.rstrip("\n").partition("=")
                    if sep and key.split(":")[0] == name:
                        return value
            return None
        d = os.path.dirname(d)
    return None


def uinput_advice(binary, cause):
    """The lines the host prints on standard error after "Could not open /dev/uinput: ...", by
    cause ("module", "permission" or "other"), with the install directories of its build."""
    prefix = build_setting(binary, "CMAKE_INSTALL_PREFIX")
    # GNUInstallDirs leaves the cache entries empty when they keep their defaults.
    docdir = os.path.join(prefix, build_setting(binary, "CMAKE_INSTALL_DOCDIR") or
                          os.path.join(build_setting(binary, "CMAKE_INSTALL_DATAROOTDIR") or "share",
                                       "doc", "quorvel-host"))
    modules = build_setting(binary, "QUORVEL_MODULESLOADDIR")
    lines = {
        "module": [
            "Fix: the uinput kernel module is not loaded. Load it now with: sudo modprobe uinput",
            "  The package's %s/quorvel-uinput.conf loads it at every boot from then on." % modules,
        ],
        "permission": [
            "Fix: you have no access to /dev/uinput yet. The package's udev rule gives it to the "
            "user at the computer's screen: log out and back in (or reboot) once after installing.",
            "  Not at the screen (over SSH, or another user is there)? Add yourself to the 'input' "
            "group instead: sudo usermod -aG input \"$USER\", then log out and back in.",
        ],
        "other": [],
    }[cause]
    return lines + ['See "Access to /dev/uinput" in %s/README.md, or: man quorvel-host' % docdir]


def for_another_user(binary, directory):
    """(binary, sanitizer settings) to run as another user, who may not be able to enter the
    checkout (a 0700 home, /root): a copy of the binary and of every file the settings name
    (e.g. TSAN_OPTIONS=suppressions=...), in `directory`, readable by everyone."""
    os.makedirs(directory, exist_ok=True)
    os.chmod(directory, 0o755)

    def copied(path):
        dest = os.path.join(directory, os.path.basename(path))
        shutil.copy(path, dest)
        os.chmod(dest, 0o755)
        return dest

    env = {}
    for name, value in sanitizer_options().items():
        fields = []
        for field in value.split(":"):
            key, sep, path = field.partition("=")
            if sep and os.path.isabs(path) and os.path.isfile(path):
                field = key + "=" + copied(path)
            fields.append(field)
        env[name] = ":".join(fields)
    return copied(binary), env


class Host:
    def __init__(self, binary, args=("-no-tray",), env=None, sim_node=True, workdir=None, nofile=None,
                 soft_nofile=None):
        self.dir = workdir or tempfile.mkdtemp(prefix="qv-e2e-")
        self.config = os.path.join(self.dir, "config")
        self.code_file = os.path.join(self.dir, "code.txt")
        self.sim_node = os.path.join(self.dir, "uinput.events")
        if sim_node and not os.path.exists(self.sim_node):
            open(self.sim_node, "wb").close()
        full_env = {
            "PATH": "/usr/bin:/bin",
            "HOME": self.dir,
            "XDG_CONFIG_HOME": self.config,
            "QUORVEL_QV1_TEST_CODE_FILE": self.code_file,
            "QUORVEL_SIM_UINPUT": self.sim_node,
            "QUORVEL_LAYOUT": "us",
            "TZ": "UTC",
        }
        full_env.update(sanitizer_options())
        if env:
            full_env.update(env)
        self.lines = []
        self.cond = threading.Condition()
        def limit():
            if nofile is not None:
                resource.setrlimit(resource.RLIMIT_NOFILE, (nofile, nofile))
            if soft_nofile is not None:  # as a desktop session starts programs: a low soft limit only
                resource.setrlimit(resource.RLIMIT_NOFILE,
                                   (soft_nofile, resource.getrlimit(resource.RLIMIT_NOFILE)[1]))
        self.proc = subprocess.Popen([binary, *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     stdin=subprocess.DEVNULL, env=full_env, preexec_fn=limit)
        self.stderr_lines = []
        threading.Thread(target=self._pump, args=(self.proc.stdout, self.lines), daemon=True).start()
        threading.Thread(target=self._pump, args=(self.proc.stderr, self.stderr_lines), daemon=True).start()
        self.port = None

    def _pump(self, stream, sink):
        for raw in iter(stream.readline, b""):
            with self.cond:
                sink.append(raw.decode("utf-8", "replace").rstrip("\n"))
                self.cond.notify_all()
        with self.cond:
            self.cond.notify_all()

    def messages(self):
        """Log lines without their date-time prefix, and console lines as printed."""
        with self.cond:
            return [LOG_PREFIX.sub("", l) for l in self.lines]

    def wait_for(self, predicate, timeout=20.0, what="output"):
        deadline = time.monotonic() + timeout
        with self.cond:
            while True:
                msgs = [LOG_PREFIX.sub("", l) for l in self.lines]
                for i, m in enumerate(msgs):
                    if predicate(m):
                        return m
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError("timed out waiting for %s; output so far:\n%s" % (what, "\n".join(msgs)))
                self.cond.wait(min(left, 0.2))

    def wait_line(self, text, timeout=20.0):
        return self.wait_for(lambda m: m == text, timeout, repr(text))

    def count(self, text):
        return sum(1 for m in self.messages() if m == text)

    def settle(self, timeout=20.0):
        """Waits until every connection the host logged as connected has also ended."""
        def balanced(_):
            msgs = self.messages()
            return (sum(m.startswith("Phone connected: ") for m in msgs)
                    == sum(m == "Phone disconnected." for m in msgs))
        self.wait_for(balanced, timeout, "all connections to end")

    def wait_listening(self, timeout=30.0):
        line = self.wait_for(lambda m: PORT_LINE.match(m) is not None, timeout, "the listening line")
        self.port = int(PORT_LINE.match(line).group(1))
        return self.port

    def connect(self, timeout=10.0):
        s = socket.create_connection(("127.0.0.1", self.port), timeout=timeout)
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        return s

    def code(self, timeout=10.0):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            try:
                with open(self.code_file) as f:
                    text = f.read().strip()
                if text:
                    return text
            except FileNotFoundError:
                pass
            time.sleep(0.02)
        raise AssertionError("no pairing code was written")

    def cpu_seconds(self):
        """User plus system CPU time the host has used so far."""
        with open("/proc/%d/stat" % self.proc.pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

    def events(self):
        with open(self.sim_node, "rb") as f:
            return f.read()

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait(timeout=10)

    def cleanup(self):
        self.stop()
        for stream in (self.proc.stdout, self.proc.stderr):
            try:
                stream.close()
            except OSError:
                pass
        shutil.rmtree(self.dir, ignore_errors=True)


_pending = weakref.WeakKeyDictionary()


def read_line(sock, timeout=10.0):
    """One line from the socket without its LF (None at end of stream)."""
    sock.settimeout(timeout)
    buf = _pending.get(sock, b"")
    while b"\n" not in buf:
        try:
            chunk = sock.recv(65536)
        except ConnectionResetError:
            chunk = b""
        if not chunk:
            _pending[sock] = b""
            return None if not buf else buf
        buf += chunk
    line, _, rest = buf.partition(b"\n")
    _pending[sock] = rest
    return line


def run(binary, args, env=None, timeout=30):
    """Runs the binary to completion with a private config dir; returns (status, stdout, stderr, dir)."""
    d = tempfile.mkdtemp(prefix="qv-cli-")
    full_env = {"PATH": "/usr/bin:/bin", "HOME": d, "XDG_CONFIG_HOME": os.path.join(d, "config"),
                "QUORVEL_LAYOUT": "us", "TZ": "UTC"}
    full_env.update(sanitizer_options())
    if env:
        full_env.update(env)
    p = subprocess.run([binary, *args], capture_output=True, env=full_env, timeout=timeout,
                       stdin=subprocess.DEVNULL)
    return p.returncode, p.stdout.decode("utf-8", "replace"), p.stderr.decode("utf-8", "replace"), d


# ---- The tray's menu over a private session bus -------------------------------------------


def gdbus(bus, *args):
    """gdbus call on the session bus at address `bus`; its output."""
    env = dict(os.environ, DBUS_SESSION_BUS_ADDRESS=bus)
    p = subprocess.run(["gdbus", "call", "--session", *args], capture_output=True, text=True,
                       env=env, timeout=20)
    if p.returncode != 0:
        raise AssertionError("gdbus %s failed: %s" % (args, p.stderr))
    return p.stdout


def bus_name_of(bus, pid, timeout=10.0):
    """The unique bus name whose process is pid."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        names = re.findall(r"'(:[0-9.]+)'", gdbus(bus, "--dest", "org.freedesktop.DBus",
                                                  "--object-path", "/org/freedesktop/DBus",
                                                  "--method", "org.freedesktop.DBus.ListNames"))
        for n in names:
            try:
                out = gdbus(bus, "--dest", "org.freedesktop.DBus", "--object-path",
                            "/org/freedesktop/DBus", "--method",
                            "org.freedesktop.DBus.GetConnectionUnixProcessID", n)
            except AssertionError:
                continue
            if int(re.search(r"uint32 (\d+)", out).group(1)) == pid:
                return n
        time.sleep(0.1)
    raise AssertionError("process %d is not on the bus" % pid)


def menu_layout(bus, name):
    """The tray menu's whole layout as gdbus prints it."""
    return gdbus(bus, "--dest", name, "--object-path", "/MenuBar", "--method",
                 "com.canonical.dbusmenu.GetLayout", "--", "0", "-1", "@as []")


def menu_item_id(bus, name, label, timeout=60.0):
    """The id of the entry `label`. The host builds its menu on a task of its own after it is
    on the bus (slowly under a sanitizer), so this waits for the entry, as a user waits for it
    to be drawn."""
    deadline = time.monotonic() + timeout
    while True:
        layout = menu_layout(bus, name)
        m = re.search(r"\((\d+), \{'label': <'" + re.escape(label) + "'>", layout)
        if m is not None:
            return int(m.group(1))
        if time.monotonic() > deadline:
            raise AssertionError("no menu entry %r after %.0f s in %s" % (label, timeout, layout))
        time.sleep(0.1)


def menu_click(bus, name, label):
    """Clicks the menu entry as a panel does, by a dbusmenu event."""
    gdbus(bus, "--dest", name, "--object-path", "/MenuBar", "--method",
          "com.canonical.dbusmenu.Event", "--", str(menu_item_id(bus, name, label)), "clicked",
          "<''>", "0")


# ---- Polling and process figures ----------------------------------------------------------


def wait_until(predicate, timeout, what):
    """Polls `predicate` every 50 ms until it holds; fails after `timeout` seconds."""
    deadline = time.monotonic() + timeout
    for _ in range(int(timeout / 0.05) + 1):
        if predicate():
            return
        if time.monotonic() > deadline:
            break
        time.sleep(0.05)
    raise AssertionError("timed out waiting for %s" % what)


def accept_queue(port):
    """Connections waiting on the host's listening sockets for it to take them (a crowd is
    mostly not logged one by one, so its "Phone connected" lines cannot tell)."""
    waiting = 0
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(table) as f:
                rows = f.read().splitlines()[1:]
        except OSError:
            continue
        for row in rows:
            cols = row.split()
            local, state, queues = cols[1], cols[3], cols[4]
            if state == "0A" and int(local.rsplit(":", 1)[1], 16) == port:
                waiting += int(queues.split(":")[1], 16)
    return waiting


def proc_status(pid):
    """VmHWM (KiB), VmRSS (KiB) and Threads of a process."""
    out = {}
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            key, _, rest = line.partition(":")
            if key in ("VmRSS", "VmHWM", "Threads"):
                out[key] = int(rest.split()[0])
    return out


_next_source = [0]
_source_lock = threading.Lock()


def loopback_source():
    """A loopback address of its own for each call (127.0.8.1, 127.0.8.2, ...): the host holds
    each address to a few new pairing codes, as it would a device on the network."""
    with _source_lock:
        n = _next_source[0]
        _next_source[0] += 1
    return "127.%d.%d.%d" % (8 + n // 62500, (n // 250) % 250, 1 + n % 250)
