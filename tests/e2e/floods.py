"""Hostile floods against a running host, and a phone that pairs and types through them.

Shared by the end-to-end test (tests/e2e/test_hostile.py) and the benchmark
(bench/e2e/bench_hostile.py). Every flood is bounded in connections and in time, and sends
only to loopback addresses inside the namespace the caller runs in (127.0.0.1, and
127.0.1.x as 64 distinct sources).
"""

import os
import resource
import selectors
import socket
import stat
import struct
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(HERE)), "tools", "phone"))
from qv1phone import peer, qv1  # noqa: E402
from hostrun import accept_queue, proc_status, wait_until  # noqa: E402,F401

RECORD = struct.Struct("<qqHHi")
EV_KEY = 1
# "hi" typed under the US tables.
TYPED = "hi"
TYPED_KEYS = [(35, 1), (35, 0), (23, 1), (23, 0)]

ONE_SOURCE = ["127.0.0.1"]
SIXTY_FOUR_SOURCES = ["127.0.1.%d" % i for i in range(1, 65)]
# Phones come from an address no flood uses.
PHONE_SOURCE = "127.0.2.1"

CODE_TITLE = "Quorvel pairing code"
# The title of the notice that takes the place of a code that no longer works.
STATUS_TITLE = "Quorvel"

# A stand-in for the desktop's notification program: appends one line per run to a file (the
# title, the id it replaced or "-", the id it answers, the body's first line, tab-separated) and
# answers "--print-id" as notify-send does: the notification's id and a line feed, the replaced
# one's id when it replaces one, a new id (counting runs from 1) otherwise.
FAKE_NOTIFY = """#!/bin/sh
replace=- print=
for a in "$@"; do
  case "$a" in --replace-id=*) replace=${a#--replace-id=};; --print-id) print=1;; esac
done
eval title=\\"\\${$(($# - 1))}\\" body=\\"\\${$#}\\"
exec 9>>"$QV_NOTIFY_LOG.lock"
flock 9
if [ "$replace" = - ]; then id=$(( $(wc -l < "$QV_NOTIFY_LOG") + 1 )); else id=$replace; fi
printf '%s\\t%s\\t%s\\t%s\\n' "$title" "$replace" "$id" "$(printf '%s\\n' "$body" | head -n 1)" >> "$QV_NOTIFY_LOG"
[ -n "$print" ] && echo "$id"
exit 0
"""


def raise_own_fd_limit():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < hard:
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    return resource.getrlimit(resource.RLIMIT_NOFILE)[0]


def fake_notify_env(workdir):
    """Environment for a host whose "notify-send" is the counting stand-in."""
    bindir = os.path.join(workdir, "fakebin")
    os.makedirs(bindir, exist_ok=True)
    path = os.path.join(bindir, "notify-send")
    with open(path, "w") as f:
        f.write(FAKE_NOTIFY)
    os.chmod(path, stat.S_IRWXU)
    log = os.path.join(workdir, "notify.log")
    open(log, "w").close()
    return {"PATH": bindir + ":/usr/bin:/bin", "QV_NOTIFY_LOG": log}, log


def notifications(log):
    """Titles of the notifications raised so far."""
    return [n[0] for n in notification_runs(log)]


def notification_runs(log):
    """(title, replaced id or "-", id, first line of the body) of every run so far."""
    with open(log) as f:
        return [tuple(l.rstrip("\n").split("\t")) for l in f]


def connect_from(source, port, timeout=10.0):
    """A connection to the host on loopback from `source` (an IPv4 or IPv6 address)."""
    v6 = ":" in source
    s = socket.socket(socket.AF_INET6 if v6 else socket.AF_INET, socket.SOCK_STREAM)
    s.settimeout(timeout)
    s.bind((source, 0))
    s.connect(("::1" if v6 else "127.0.0.1", port))
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return s


def pair_begin_line():
    return peer.encode_json({"t": "pair.begin", "dev": os.urandom(8).hex(), "name": "Flood",
                             "plat": "flood", "spk": qv1.b64e(qv1.marshal_public(qv1.generate_private())),
                             "epk": qv1.b64e(qv1.marshal_public(qv1.generate_private()))}) + b"\n"


class Flood:
    """Opens `per_source` connections from each source and drives them from one thread until
    stop() or `seconds` have passed.

    kinds: "idle" sends nothing; "halfline" sends `half_bytes` of a line that never ends;
    "bytewise" sends one byte of a never-ending line per connection every `dribble` seconds;
    "pairbegin" repeats a valid "pair.begin" on each connection as fast as the host answers.
    """

    def __init__(self, kind, port, sources, per_source, seconds=60.0, half_bytes=32768, dribble=0.25):
        self.kind = kind
        self.port = port
        self.sources = sources
        self.per_source = per_source
        self.seconds = seconds
        self.half_bytes = half_bytes
        self.dribble = dribble
        self.sel = selectors.DefaultSelector()
        self.socks = []
        self.opened = 0
        self.closed_by_host = 0
        self.answers = 0
        self._stop = threading.Event()
        self._thread = None
        self._line = pair_begin_line() if kind == "pairbegin" else None

    def start(self):
        """Opens every connection (the host takes them as fast as it can), then drives them."""
        for i in range(self.per_source):
            for src in self.sources:
                s = connect_from(src, self.port)
                s.setblocking(False)
                self.socks.append(s)
                self.opened += 1
                self.sel.register(s, selectors.EVENT_READ, {"out": bytearray(), "inbuf": bytearray(), "next": 0.0})
        for key in list(self.sel.get_map().values()):
            self._prepare(key.fileobj, key.data)
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()
        return self

    def _prepare(self, s, st):
        if self.kind == "halfline":
            st["out"] += b'{"t":"ping","pad":"' + b"x" * self.half_bytes
        elif self.kind == "bytewise":
            st["out"] += b'{"t":"ping","pad":"' + b"y" * 100000
        elif self.kind == "pairbegin":
            st["out"] += self._line

    def _forget(self, s):
        try:
            self.sel.unregister(s)
        except (KeyError, ValueError):
            pass
        self.closed_by_host += 1

    def _run(self):
        end = time.monotonic() + self.seconds
        while not self._stop.is_set() and time.monotonic() < end:
            now = time.monotonic()
            for key in list(self.sel.get_map().values()):
                s, st = key.fileobj, key.data
                if not st["out"] or now < st["next"]:
                    continue
                chunk = bytes(st["out"][:1]) if self.kind == "bytewise" else bytes(st["out"][:65536])
                try:
                    n = s.send(chunk)
                except BlockingIOError:
                    continue
                except OSError:
                    self._forget(s)
                    continue
                del st["out"][:n]
                if self.kind == "bytewise":
                    st["next"] = now + self.dribble
            for key, _ in self.sel.select(timeout=0.005):
                s, st = key.fileobj, key.data
                try:
                    data = s.recv(65536)
                except BlockingIOError:
                    continue
                except OSError:
                    data = b""
                if not data:
                    self._forget(s)
                    continue
                if self.kind == "pairbegin":
                    st["inbuf"] += data
                    while b"\n" in st["inbuf"]:
                        _, _, rest = bytes(st["inbuf"]).partition(b"\n")
                        st["inbuf"] = bytearray(rest)
                        self.answers += 1
                        st["out"] += self._line

    def join(self, timeout=60.0):
        """Waits for the flood's time to run out; its connections stay open."""
        self._thread.join(timeout)

    def stop(self):
        self._stop.set()
        if self._thread is not None:
            self._thread.join(30)
        for s in self.socks:
            s.close()
        self.sel.close()


def key_events(raw):
    if len(raw) % RECORD.size:
        raise AssertionError("event file of %d bytes holds a torn record" % len(raw))
    return [(code, value) for _, _, typ, code, value in RECORD.iter_unpack(raw) if typ == EV_KEY]


def phone_pairs_and_types(host, source=PHONE_SOURCE, timeout=30.0, name="Owner"):
    """A phone pairs, opens a session on a new connection and types TYPED. Returns the seconds
    from connecting to "pair.ok" and from connecting again to "qv.ok", and the key events that
    reached the device node while it typed."""
    phone = peer.PhoneState(name=name, plat="test")
    t0 = time.monotonic()
    with peer.PhoneConnection(connect_from(source, host.port, timeout), timeout) as c:
        c.pair(phone, lambda: host.code(timeout))
    paired = time.monotonic() - t0
    before = len(key_events(host.events()))
    t1 = time.monotonic()
    c = peer.PhoneConnection(connect_from(source, host.port, timeout), timeout)
    try:
        c.open_session(phone)
        opened = time.monotonic() - t1
        c.send({"t": "text", "s": TYPED})
        if c.request({"t": "ping"}, timeout) != {"t": "pong"}:
            raise AssertionError("no pong after typing")
    finally:
        c.close()
    return paired, opened, key_events(host.events())[before:]




def open_files_limit(pid):
    """(soft, hard) limit on open files of a process."""
    with open("/proc/%d/limits" % pid) as f:
        for line in f:
            if line.startswith("Max open files"):
                parts = line.split()
                return int(parts[3]), int(parts[4])
    raise AssertionError("no open-files line")


class Sampler:
    """Samples a process's thread count (peak) every 50 ms, bounded in time."""

    def __init__(self, pid, seconds=120.0):
        self.pid = pid
        self.peak_threads = 0
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, args=(seconds,), daemon=True)
        self._thread.start()

    def _run(self, seconds):
        for _ in range(int(seconds / 0.05)):
            if self._stop.is_set():
                return
            try:
                self.peak_threads = max(self.peak_threads, proc_status(self.pid)["Threads"])
            except (OSError, KeyError):
                return
            time.sleep(0.05)

    def join(self, timeout=60.0):
        """Waits for the flood's time to run out; its connections stay open."""
        self._thread.join(timeout)

    def stop(self):
        self._stop.set()
        self._thread.join(5)
        return self.peak_threads
