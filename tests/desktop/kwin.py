"""KDE's own compositor for a test: KWin (kwin_wayland --virtual) on a private session bus,
with the keyboard layouts of a kxkbrc in its configuration, and a relay in front of that bus
that notes where the host's device file stood at each of KWin's layoutChanged signals.

KWin is started from a copy of its binary: the installed one carries file capabilities, which
a process without them may not exec in these containers ("Operation not permitted"), and the
copy has none. It runs as the test's own user with a runtime directory of its own."""

import json
import os
import shutil
import socket
import struct
import subprocess
import tempfile
import threading
import time
import unittest

KWIN = "/usr/bin/kwin_wayland"
INTERFACE = "org.kde.KeyboardLayouts"


def missing():
    """The programs of this setup that are not installed."""
    return [p for p in ("kwin_wayland", "dbus-daemon", "busctl") if shutil.which(p) is None]


def skip_if_missing():
    """Skips the test on a machine without KWin; the test list of scripts/install-deps.sh
    installs it."""
    if missing():
        raise unittest.SkipTest("not installed: %s (scripts/install-deps.sh --tests installs "
                                "them)" % " ".join(missing()))


class KWin:
    def __init__(self, test, kxkbrc):
        """KWin on a bus of its own, reading `kxkbrc`; skips the test when it is not installed."""
        skip_if_missing()
        self.dir = tempfile.mkdtemp(prefix="qv-kwin-")
        test.addCleanup(shutil.rmtree, self.dir, True)
        self.runtime = os.path.join(self.dir, "run")
        os.mkdir(self.runtime, 0o700)
        self.config = os.path.join(self.dir, "config")
        os.mkdir(self.config)
        with open(os.path.join(self.config, "kxkbrc"), "w") as f:
            f.write(kxkbrc)
        self.bus = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address=1"],
                                    stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        test.addCleanup(self._stop, self.bus, self.bus.stdout)
        self.address = self.bus.stdout.readline().decode().strip()
        binary = os.path.join(self.dir, "kwin_wayland")
        shutil.copy(KWIN, binary)  # without the file capabilities of the installed one
        self.wayland = "qv-kwin-%d" % os.getpid()
        self.log = open(os.path.join(self.dir, "kwin.log"), "wb")
        self.proc = subprocess.Popen(
            [binary, "--virtual", "--socket", self.wayland],
            env={**self.env, "HOME": self.dir, "XDG_CONFIG_HOME": self.config},
            stdin=subprocess.DEVNULL, stdout=self.log, stderr=subprocess.STDOUT)
        test.addCleanup(self._stop, self.proc, self.log)
        self._wait_for(lambda: self._has_owner("org.kde.keyboard"), "its keyboard service")
        self._wait_for(lambda: os.path.exists(os.path.join(self.runtime, self.wayland)),
                       "its Wayland socket")

    @property
    def env(self):
        """What a client in KWin's session has: its bus, Wayland display and runtime dir."""
        return {"DBUS_SESSION_BUS_ADDRESS": self.address, "WAYLAND_DISPLAY": self.wayland,
                "XDG_RUNTIME_DIR": self.runtime, "PATH": "/usr/bin:/bin"}

    def call(self, method, *args):
        """A call to KWin's org.kde.keyboard /Layouts, as busctl gives its answer: the list of
        the reply's values."""
        signature = {"setLayout": ["u"]}.get(method, [])
        out = subprocess.run(["busctl", "--user", "--json=short", "call", "org.kde.keyboard",
                              "/Layouts", INTERFACE, method, *signature, *map(str, args)],
                             check=True, capture_output=True, env=self.env, timeout=20).stdout
        return json.loads(out)["data"] if out.strip() else []

    def _has_owner(self, name):
        r = subprocess.run(["busctl", "--user", "--json=short", "call", "org.freedesktop.DBus",
                            "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner", "s",
                            name], capture_output=True, env=self.env, timeout=20)
        return r.returncode == 0 and json.loads(r.stdout)["data"] == [True]

    def _wait_for(self, found, what, timeout=60.0):
        deadline = time.monotonic() + timeout
        while not found():
            if self.proc.poll() is not None or time.monotonic() > deadline:
                raise AssertionError("KWin (status %s): no %s:\n%s"
                                     % (self.proc.poll(), what, self.log_text()))
            time.sleep(0.05)

    def log_text(self):
        with open(os.path.join(self.dir, "kwin.log"), "rb") as f:
            return f.read().decode("utf-8", "replace")[-4000:]

    @staticmethod
    def _stop(proc, *streams):
        if proc.poll() is None:
            proc.kill()
        proc.wait(timeout=10)
        for stream in streams:
            stream.close()


# ---- the relay ------------------------------------------------------------------------------

def _align(n, to):
    return n + (-n) % to


def message_length(buf):
    """The length of the D-Bus message at the start of `buf`, or None while its fixed header
    is incomplete."""
    if len(buf) < 16:
        return None
    order = "<" if buf[:1] == b"l" else ">"
    body, fields = struct.unpack_from(order + "I", buf, 4)[0], struct.unpack_from(order + "I", buf, 12)[0]
    return _align(16 + fields, 8) + body


def layout_changed(msg):
    """The index a layoutChanged signal of KWin's interface carries, else None."""
    order = "<" if msg[:1] == b"l" else ">"
    if msg[1] != 4:  # a signal
        return None
    end = 16 + struct.unpack_from(order + "I", msg, 12)[0]
    pos, fields = 16, {}
    while pos < end:
        pos = _align(pos, 8)
        code, size = msg[pos], msg[pos + 1]
        sig = msg[pos + 2:pos + 2 + size]
        pos += 3 + size
        if sig in (b"s", b"o"):
            pos = _align(pos, 4)
            n = struct.unpack_from(order + "I", msg, pos)[0]
            fields[code] = msg[pos + 4:pos + 4 + n].decode()
            pos += 5 + n
        elif sig == b"g":
            fields[code] = msg[pos + 1:pos + 1 + msg[pos]].decode()
            pos += 2 + msg[pos]
        elif sig == b"u":
            pos = _align(pos, 4) + 4
        else:
            return None
    if fields.get(2) != INTERFACE or fields.get(3) != "layoutChanged" or fields.get(8) != "u":
        return None
    return struct.unpack_from(order + "I", msg, _align(end, 8))[0]


class BusTap:
    """A byte-for-byte relay between the host and the bus. KWin sends layoutChanged before
    its reply to setLayout, and the host writes no key while it waits for that reply: so the
    size of the device file, taken as the signal passes towards the host and before anything
    after it does, is exactly where the switch stands among the host's keys.
    `switches` lists (offset, index) in the order the signals came."""

    def __init__(self, test, upstream, events):
        self.events = events
        self.switches = []
        self.lock = threading.Lock()
        self.target = self._target(upstream)
        self.dir = tempfile.mkdtemp(prefix="qv-tap-")
        test.addCleanup(shutil.rmtree, self.dir, True)
        path = os.path.join(self.dir, "bus")
        self.listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.listener.bind(path)
        self.listener.listen(8)
        self.address = "unix:path=" + path
        self.sockets = [self.listener]
        test.addCleanup(self.close)
        threading.Thread(target=self._accept, daemon=True).start()

    @staticmethod
    def _target(address):
        for entry in address.split(";"):
            kind, _, rest = entry.partition(":")
            keys = dict(kv.split("=", 1) for kv in rest.split(",") if "=" in kv)
            if kind == "unix" and "path" in keys:
                return keys["path"]
            if kind == "unix" and "abstract" in keys:
                return "\0" + keys["abstract"]
        raise AssertionError("no unix address in " + address)

    def noted(self):
        with self.lock:
            return list(self.switches)

    def _accept(self):
        while True:
            try:
                client, _ = self.listener.accept()
            except OSError:
                return
            bus = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            bus.connect(self.target)
            with self.lock:
                self.sockets += [client, bus]
            threading.Thread(target=self._copy, args=(client, bus), daemon=True).start()
            threading.Thread(target=self._copy, args=(bus, client, self._noting()),
                             daemon=True).start()

    @staticmethod
    def _shut(*sockets):
        for s in sockets:
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    def _copy(self, src, dst, through=lambda data: data):
        """Relays src to dst, each piece read passed `through` first, until either ends."""
        try:
            while True:
                data = src.recv(65536)
                if not data:
                    break
                out = through(data)
                if out:
                    dst.sendall(out)
        except OSError:
            pass
        self._shut(src, dst)

    def _noting(self):
        """A `through` for the bus's side: holds back a message until it is whole, and notes
        the device file's size for a layoutChanged before passing it on."""
        state = {"buf": b"", "binary": False}

        def through(data):
            buf, out = state["buf"] + data, b""
            while True:
                if not state["binary"]:
                    # The bus's answers during authentication are text lines; the first
                    # message starts with its byte order mark.
                    if buf[:1] in (b"l", b"B"):
                        state["binary"] = True
                        continue
                    end = buf.find(b"\r\n")
                    if end < 0:
                        break
                    out, buf = out + buf[:end + 2], buf[end + 2:]
                    continue
                n = message_length(buf)
                if n is None or len(buf) < n:
                    break
                msg, buf = buf[:n], buf[n:]
                index = layout_changed(msg)
                if index is not None:
                    with self.lock:
                        self.switches.append((os.path.getsize(self.events), index))
                out += msg
            state["buf"] = buf
            return out
        return through

    def close(self):
        with self.lock:
            self._shut(*self.sockets)
            for s in self.sockets:
                s.close()
