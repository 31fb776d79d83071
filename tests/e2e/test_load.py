"""Load: a thousand connections at once while one paired phone types over its sealed session.

The host runs with the simulated input node; the crowd of connections is a mix of idle ones,
ones that send garbage, over-long lines, handshakes left unfinished and lines dribbled one byte
at a time. The typed characters must reach the node complete and in order (checked against the
key events US typing of each character produces), every well-behaved connection must still be
served at the end, the host must stay up, and its memory must stay bounded and not grow from one
round of abuse to the next.

Figures (idle RSS, cost per idle connection, peak RSS) are printed as REPORT lines; the memory
checks apply to plain builds only, since sanitizers multiply the host's memory.
QUORVEL_LOAD_SCALE (a fraction) runs smaller counts.
"""

import json
import os
import random
import resource
import selectors
import socket
import struct
import sys
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(ROOT, "tools", "phone"))
import hostrun  # noqa: E402
from hostrun import proc_status, wait_until  # noqa: E402
from qv1phone import peer, qv1  # noqa: E402

BINARY = None

# Wall-clock budget for the whole test; every loop below also has its own count bound.
DEADLINE_SECONDS = 240.0

EV_SYN, EV_KEY = 0, 1
KEY_LEFTSHIFT = 42
RECORD = struct.Struct("<qqHHi")

# US key tables: character -> (key code, shift).
US_KEYS = {}
for _ch, _code in zip("abcdefghijklmnopqrstuvwxyz",
                      (30, 48, 46, 32, 18, 33, 34, 35, 23, 36, 37, 38, 50, 49, 24, 25, 16, 19, 31,
                       20, 22, 47, 17, 45, 21, 44)):
    US_KEYS[_ch] = (_code, False)
    US_KEYS[_ch.upper()] = (_code, True)
for _i, (_plain, _shifted) in enumerate(zip("1234567890", "!@#$%^&*()")):
    US_KEYS[_plain] = (2 + _i, False)
    US_KEYS[_shifted] = (2 + _i, True)
for _code, _plain, _shifted in ((12, "-", "_"), (13, "=", "+"), (26, "[", "{"), (27, "]", "}"),
                                (43, "\\", "|"), (39, ";", ":"), (40, "'", '"'), (41, "`", "~"),
                                (51, ",", "<"), (52, ".", ">"), (53, "/", "?")):
    US_KEYS[_plain] = (_code, False)
    US_KEYS[_shifted] = (_code, True)
US_KEYS[" "] = (57, False)


def expected_keys(text):
    """The (code, value) key events US typing of `text` produces, in order."""
    out = []
    for ch in text:
        code, shift = US_KEYS[ch]
        if shift:
            out.append((KEY_LEFTSHIFT, 1))
        out += [(code, 1), (code, 0)]
        if shift:
            out.append((KEY_LEFTSHIFT, 0))
    return out


def key_events(raw):
    """The EV_KEY (code, value) pairs of a simulated node's records, in order."""
    if len(raw) % RECORD.size:
        raise AssertionError("event file of %d bytes holds a torn record" % len(raw))
    keys = []
    for sec, usec, typ, code, value in RECORD.iter_unpack(raw):
        if (sec, usec) != (0, 0) or typ not in (EV_SYN, EV_KEY):
            raise AssertionError("unexpected record %r" % ((sec, usec, typ, code, value),))
        if typ == EV_KEY:
            keys.append((code, value))
    return keys




def load_scale():
    """The fraction of the full counts to run. Sanitizer builds of the host take the full
    load in seconds (TSan needs about 1.5 GiB for it), so every build runs it whole unless
    QUORVEL_LOAD_SCALE asks for less."""
    text = os.environ.get("QUORVEL_LOAD_SCALE")
    return min(1.0, max(0.05, float(text))) if text else 1.0






def raise_fd_limit(wanted):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft >= wanted:
        return
    try:
        resource.setrlimit(resource.RLIMIT_NOFILE, (max(wanted, soft), max(wanted, hard)))
    except (ValueError, OSError):
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(wanted, hard), hard))


PING = b'{"t":"ping"}\n'
PONG = b'{"t":"pong"}'
QV_NO_MAC = b'{"t":"qv.no","why":"mac"}'


class Client:
    """One crowd connection driven by the selector loop; `kind` decides what it does."""

    def __init__(self, kind, sock, rng):
        self.kind = kind
        self.sock = sock
        self.rng = rng
        self.out = bytearray()
        self.inbuf = bytearray()
        self.lines = []
        self.closed_by_host = False
        self.registered = True
        self.done = False
        self.step = 0
        self.next_at = 0.0
        self.expect = []

    def feed(self, data):
        if not data:
            self.closed_by_host = True
            return
        self.inbuf += data
        while b"\n" in self.inbuf:
            line, _, rest = bytes(self.inbuf).partition(b"\n")
            self.inbuf = bytearray(rest)
            self.lines.append(line)


def garbage_lines(rng, count):
    """Lines no phone should send: random bytes, broken JSON, wrong types, input before a session."""
    fixed = [b"", b"\r", b"{", b"}", b"[]", b"null", b"42", b'"t"', b'{"t":5}', b'{"t":"text","del":"2"}',
             b'{"t":"key","c":"q"}', b'{"t":"text","s":"lost"}', b'{"t":"mm","dx":1e400}',
             b'{"t":"mod","b":2,"down":true}', b'{"t":"qv.conf","mac":"%%%"}', b"\xff\xfe\x00\x80",
             b'{"t":"qv.conf","mac":"' + b"A" * 5000 + b'"}', b"\x00" * 300]
    out = []
    for _ in range(count):
        if rng.random() < 0.5:
            out.append(rng.choice(fixed))
        else:
            out.append(bytes(rng.randrange(256) for _ in range(rng.randrange(1, 200))).replace(b"\n", b" "))
    return out


class Crowd:
    """Opens and drives many connections from one thread with a selector, bounded in time."""

    def __init__(self, port, phone, rng):
        self.port = port
        self.phone = phone
        self.rng = rng
        self.sel = selectors.DefaultSelector()
        self.clients = []
        self.dropped_inputs = 0

    def open(self, kind):
        s = socket.create_connection(("127.0.0.1", self.port), timeout=10)
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        s.setblocking(False)
        c = Client(kind, s, self.rng)
        self.clients.append(c)
        self.sel.register(s, selectors.EVENT_READ, c)
        self.prepare(c)
        return c

    def prepare(self, c):
        if c.kind == "garbage":
            lines = garbage_lines(self.rng, 40)
            self.dropped_inputs += sum(1 for l in lines if l in (b'{"t":"key","c":"q"}', b'{"t":"text","s":"lost"}',
                                                               b'{"t":"mod","b":2,"down":true}'))
            c.out += b"".join(l + b"\n" for l in lines) + PING
            # A session confirmation with no session under way is refused; nothing else is answered.
            c.expect = [QV_NO_MAC for l in lines if l.startswith(b'{"t":"qv.conf"')] + [PONG]
        elif c.kind == "overlong":
            # One byte past the longest line the host reads, then a ping it must never answer.
            c.out += b'{"t":"ping","z":"' + b"x" * 1048576 + b'"}\n' + PING
        elif c.kind == "bytewise":
            c.out += PING * 3
            c.expect = [PONG] * 3
        elif c.kind == "pairing":
            e = qv1.generate_private()
            c.out += peer.encode_json({"t": "pair.begin", "dev": os.urandom(8).hex(), "name": "Stalled",
                                       "plat": "load", "spk": qv1.b64e(qv1.marshal_public(qv1.generate_private())),
                                       "epk": qv1.b64e(qv1.marshal_public(e))}) + b"\n"
        elif c.kind == "session":
            n = os.urandom(16)
            c.out += peer.encode_json({"t": "hello", "v": 2, "name": "Stalled", "qv": 1,
                                       "tag": qv1.b64e(qv1.device_tag(n, self.phone.spk)), "n": qv1.b64e(n),
                                       "epk": qv1.b64e(qv1.marshal_public(qv1.generate_private()))}) + b"\n"

    def pump(self, deadline, until):
        """Sends and reads until `until()` holds or the deadline passes; True when it held."""
        while time.monotonic() < deadline:
            if until():
                return True
            now = time.monotonic()
            for c in self.clients:
                if c.done or c.closed_by_host or not c.out or now < c.next_at:
                    continue
                if c.kind == "bytewise":
                    chunk = bytes(c.out[:1])
                    c.next_at = now + 0.002
                else:
                    chunk = bytes(c.out[:65536])
                try:
                    n = c.sock.send(chunk)
                except BlockingIOError:
                    continue
                except (BrokenPipeError, ConnectionResetError):
                    c.closed_by_host = True
                    self.forget(c)
                    continue
                del c.out[:n]
            for key, _ in self.sel.select(timeout=0.005):
                c = key.data
                try:
                    c.feed(c.sock.recv(65536))
                except BlockingIOError:
                    pass
                except ConnectionResetError:
                    c.closed_by_host = True
                if c.closed_by_host:
                    self.forget(c)
        return until()

    def forget(self, c):
        if c.registered:
            self.sel.unregister(c.sock)
            c.registered = False

    def close_all(self, kinds=None):
        keep = []
        for c in self.clients:
            if kinds is None or c.kind in kinds:
                self.forget(c)
                c.sock.close()
            else:
                keep.append(c)
        self.clients = keep


class LoadTest(unittest.TestCase):
    def test_crowd_while_a_phone_types(self):
        scale = load_scale()
        plain = scale >= 1.0 and not hostrun.sanitized(BINARY)
        counts = {"idle": 530, "garbage": 150, "overlong": 30, "pairing": 60, "session": 60, "bytewise": 200}
        counts = {k: max(2, int(v * scale)) for k, v in counts.items()}
        total = sum(counts.values())
        n_chars = max(500, int(10000 * scale))
        deadline = time.monotonic() + DEADLINE_SECONDS
        raise_fd_limit(4 * total + 256)

        host = hostrun.Host(BINARY)
        self.addCleanup(host.cleanup)
        port = host.wait_listening()
        pid = host.proc.pid
        rng = random.Random(20261215)

        # A paired phone with an open session, before the crowd arrives.
        phone = peer.PhoneState(name="Typist", plat="load")
        with peer.PhoneConnection.connect("127.0.0.1", port) as c:
            c.pair(phone, lambda: host.code())
        typist = peer.PhoneConnection.connect("127.0.0.1", port, timeout=30)
        self.addCleanup(typist.close)
        typist.open_session(phone)
        self.assertEqual(typist.request({"t": "ping"}), {"t": "pong"})
        time.sleep(0.5)
        idle_rss = proc_status(pid)["VmRSS"]
        base_threads = proc_status(pid)["Threads"]  # the typist's connection among them

        crowd = Crowd(port, phone, rng)
        self.addCleanup(crowd.close_all)

        def all_taken():
            # A crowd is mostly not logged one by one: the host's accept queue tells.
            return hostrun.accept_queue(port) == 0

        # Idle connections first, alone, to measure what one costs.
        for _ in range(counts["idle"]):
            crowd.open("idle")
        wait_until(all_taken, timeout=60, what="the idle connections")
        time.sleep(1.0)
        with_idle_rss = proc_status(pid)["VmRSS"]
        per_idle = (with_idle_rss - idle_rss) / counts["idle"]

        # The typist types while the rest of the crowd arrives and misbehaves.
        text = "".join(rng.choice(sorted(US_KEYS)) for _ in range(n_chars))
        events_before = len(key_events(host.events()))
        self.assertEqual(events_before, 0)
        typing_error = []

        go = threading.Event()
        spans = {}
        type_rng = random.Random(7)

        def type_text():
            try:
                go.wait(60)
                spans["typing"] = [time.monotonic(), None]
                i = 0
                sent = 0
                while i < len(text) and sent < n_chars and time.monotonic() < deadline:
                    if sent % 7 == 3:  # single characters between the texts
                        typist.send({"t": "key", "c": text[i]})
                        i += 1
                    else:
                        chunk = text[i:i + type_rng.randrange(1, 16)]
                        typist.send({"t": "text", "s": chunk})
                        i += len(chunk)
                    sent += 1
                    if sent % 16 == 0:
                        time.sleep(0.001)  # let the crowd's lines in between the typist's
                self.assertEqual(i, len(text), "typing ran out of time")
                typing_error.append(None if typist.request({"t": "ping"}, timeout=120) == {"t": "pong"}
                                    else "no pong after typing")
                spans["typing"][1] = time.monotonic()
            except Exception as e:  # noqa: BLE001 - reported on the main thread
                typing_error.append(repr(e))

        typer = threading.Thread(target=type_text, daemon=True)
        typer.start()

        peak = {"rss": 0}
        stop_sampling = threading.Event()

        def sample():
            for _ in range(int(DEADLINE_SECONDS / 0.05)):
                if stop_sampling.is_set():
                    return
                try:
                    peak["rss"] = max(peak["rss"], proc_status(pid)["VmRSS"])
                except (OSError, KeyError):  # gone, or a zombie without memory figures
                    return
                time.sleep(0.05)

        sampler = threading.Thread(target=sample, daemon=True)
        sampler.start()

        def abuse_round():
            """Opens the misbehaving part of the crowd (over-long lines a few at a time) and drives
            it until every connection got what it should."""
            opened = []
            for kind in ("garbage", "pairing", "session", "bytewise"):
                opened += [crowd.open(kind) for _ in range(counts[kind])]
            overlong = [crowd.open("overlong") for _ in range(min(4, counts["overlong"]))]
            remaining = counts["overlong"] - len(overlong)

            def settled():
                nonlocal remaining
                live = [c for c in overlong if not c.closed_by_host]
                while remaining > 0 and len(live) < 4:
                    live.append(crowd.open("overlong"))
                    overlong.append(live[-1])
                    remaining -= 1
                if live or remaining:
                    return False
                for c in opened:
                    if c.kind in ("garbage", "bytewise") and len(c.lines) < len(c.expect):
                        return False
                    if c.kind in ("pairing", "session") and not c.lines:
                        return False
                return True

            go.set()  # the typist starts as the crowd starts misbehaving
            started = time.monotonic()
            self.assertTrue(crowd.pump(deadline, settled), "the crowd was not served in time")
            spans.setdefault("crowd", [started, time.monotonic()])
            return opened, overlong

        opened, overlong = abuse_round()
        typer.join(max(1.0, deadline - time.monotonic()))
        self.assertFalse(typer.is_alive(), "typing did not finish in time")
        self.assertEqual(typing_error, [None])
        self.assertIsNone(host.proc.poll(), "the host died")

        # Nothing typed was lost, reordered or doubled, and nothing from the crowd was typed.
        self.assertEqual(key_events(host.events()), expected_keys(text))
        overlap = min(spans["typing"][1], spans["crowd"][1]) - max(spans["typing"][0], spans["crowd"][0])
        self.assertGreater(overlap, 0, "the typing did not overlap the crowd")

        # What the crowd got back.
        for c in opened:
            with self.subTest(kind=c.kind):
                self.assertFalse(c.closed_by_host)
                if c.kind in ("garbage", "bytewise"):
                    self.assertEqual(c.lines, c.expect)
                elif c.kind == "pairing":
                    self.assertEqual(json.loads(c.lines[0])["t"], "pair.hi")
                else:
                    self.assertEqual(json.loads(c.lines[0])["t"], "hi")
                    self.assertIn("epk", json.loads(c.lines[0]))
        for c in overlong:
            self.assertTrue(c.closed_by_host)
            self.assertEqual(c.lines, [], "a line over the limit was answered")
        self.assertGreaterEqual(host.count("QV1: dropped a message from an unauthenticated connection"),
                                crowd.dropped_inputs)
        self.assertEqual(host.count("QV1: sealed line failed to open — closing"), 0)

        # Every connection left open, idle or stalled mid-handshake, is still served.
        survivors = [c for c in crowd.clients if c.kind in ("idle", "pairing", "session")]
        for c in survivors:
            c.lines.clear()
            c.out += PING
        self.assertTrue(crowd.pump(deadline, lambda: all(c.lines == [PONG] for c in survivors)),
                        "an idle or stalled connection was not served")
        self.assertEqual(typist.request({"t": "ping"}), {"t": "pong"})
        self.assertTrue(all_taken())

        # A second round of the same abuse must not grow the host: connections leave nothing behind.
        crowd.close_all(("garbage", "overlong", "bytewise"))
        # Every connection's task ends with it: one thread each is what is left.
        wait_until(lambda: proc_status(pid)["Threads"] <= base_threads + counts["idle"] + counts["pairing"]
                   + counts["session"], timeout=60, what="the first round to end")
        time.sleep(0.5)
        after_first = proc_status(pid)["VmRSS"]
        abuse_round()
        crowd.close_all(("garbage", "overlong", "bytewise", "pairing", "session"))
        wait_until(lambda: proc_status(pid)["Threads"] <= base_threads + counts["idle"], timeout=60,
                   what="the second round to end")
        time.sleep(0.5)
        after_second = proc_status(pid)["VmRSS"]
        # Every connection that ended took its task with it: one thread per idle connection
        # is all that is left over the host before the crowd.
        wait_until(lambda: proc_status(pid)["Threads"] == base_threads + counts["idle"], timeout=30,
                   what="the connection threads to end (now %d, want %d)"
                   % (proc_status(pid)["Threads"], base_threads + counts["idle"]))
        stop_sampling.set()
        sampler.join(5)
        status = proc_status(pid)
        self.assertIsNone(host.proc.poll(), "the host died")
        self.assertEqual(typist.request({"t": "ping"}), {"t": "pong"})
        self.assertEqual(hostrun.sanitizer_reports(host), [])

        # Open at once while the phone typed: all but the over-long ones, which come four at a time.
        concurrent = total - counts["overlong"] + min(4, counts["overlong"]) + 1
        print("REPORT load: %d connections open at once while typing (%s; over-long four at a time), "
              "%d characters typed, scale %.2f%s"
              % (concurrent, ", ".join("%s %d" % kv for kv in counts.items()), n_chars, scale,
                 "" if plain else " (sanitizer build: memory figures not representative)"))
        print("REPORT load: typing took %.2f s, %.2f s of it while the crowd was served (%.2f s)"
              % (spans["typing"][1] - spans["typing"][0], overlap, spans["crowd"][1] - spans["crowd"][0]))
        print("REPORT load: idle host %.1f MiB RSS; %.1f KiB per idle connection (%d idle: %.1f MiB)"
              % (idle_rss / 1024, per_idle, counts["idle"], with_idle_rss / 1024))
        print("REPORT load: peak RSS %.1f MiB sampled, VmHWM %.1f MiB; after round 1 %.1f MiB, after round 2 %.1f MiB"
              % (peak["rss"] / 1024, status["VmHWM"] / 1024, after_first / 1024, after_second / 1024))
        if plain:
            # Once the over-long lines are gone their buffers go back too: what the host keeps
            # over the idle crowd is the stalled handshakes' state plus a little allocator slack,
            # not a megabyte or two per thread that once read a long line.
            self.assertLess(after_first - with_idle_rss, 24 * 1024,
                            "the host kept %d KiB after the first round" % (after_first - with_idle_rss))
            # Bounded: the rounds are identical, so a second one may reuse memory but not add to it.
            self.assertLess(after_second - after_first, 16 * 1024,
                            "the host grew by %d KiB in a repeated round" % (after_second - after_first))
            # Ceiling: every thread stack fully touched plus a maximal line buffer for each
            # over-long connection that can be reading at once, over the idle host.
            ceiling = idle_rss + total * 512 + 4 * 3 * 1024 + 64 * 1024
            self.assertLess(status["VmHWM"], ceiling)


if __name__ == "__main__":
    BINARY = sys.argv.pop(1)
    unittest.main(verbosity=2)
