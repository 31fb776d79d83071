"""Strangers on the LAN against the owner's input, pairing and log, with the real host.

- A stranger's connection that ends, whichever way and in whichever handshake phase, or that
  the host closes to make room, leaves the owner's held Shift and mouse button down; the owner's
  own session lets go of them when it ends.
- Strangers from 64 addresses cycling "pair.begin"/"pair.cancel" neither retire the code the
  owner is pairing with nor raise more than one code notification per 5 s, each replacing the
  one on screen; a code they retire leaves the screen at once; the owner pairs with the code
  it was shown.
- A flood of 2,000 connections from one address adds a handful of log lines.
"""

import os
import socket
import struct
import subprocess
import sys
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(ROOT, "tools", "phone"))
import floods  # noqa: E402
import hostrun  # noqa: E402
from qv1phone import peer  # noqa: E402

BINARY = None

RECORD = struct.Struct("<qqHHi")
EV_KEY = 1
SHIFT, BUTTON = 42, 272
STRANGERS = "127.0.4.%d"
CROWD = "127.0.3.2"
# A host that may hold 160 descriptors keeps at most 96 connections without a session.
HOST_FILES = 160
HOST_ROOM = 96


def key_events(raw):
    return [(code, value) for _, _, typ, code, value in RECORD.iter_unpack(raw) if typ == EV_KEY]


class HeldInputStaysDown(unittest.TestCase):
    def setUp(self):
        self.host = hostrun.Host(BINARY, nofile=HOST_FILES)
        self.addCleanup(self.host.cleanup)
        self.port = self.host.wait_listening()
        self.owner = peer.PhoneState(name="Owner", plat="test")
        with self.connect(floods.PHONE_SOURCE) as c:
            c.pair(self.owner, lambda: self.host.code())

    def tearDown(self):
        self.assertEqual(hostrun.sanitizer_reports(self.host), [])

    def connect(self, source):
        return peer.PhoneConnection(floods.connect_from(source, self.port, 15), 15)

    def released(self, since):
        return [e for e in key_events(self.host.events()[since:]) if e[1] == 0]

    def test_a_strangers_end_leaves_the_owners_shift_and_button_down(self):
        session = self.connect(floods.PHONE_SOURCE)
        self.addCleanup(session.close)
        session.open_session(self.owner)
        held = len(self.host.events())
        session.send({"t": "mod", "b": 2, "down": True})
        session.send({"t": "mb", "b": 0, "down": True})
        self.assertEqual(session.request({"t": "ping"}), {"t": "pong"})
        self.assertEqual(key_events(self.host.events()[held:]), [(SHIFT, 1), (BUTTON, 1)])
        since = len(self.host.events())
        stranger = peer.PhoneState(name="Stranger", plat="x")

        def closed_at_once(c):
            pass

        def hello(c):
            c.send_json({"t": "hello", "name": "Stranger", "v": 2})
            c.recv_json()

        def garbage(c):
            c.send_line(b"\x00not json at all")
            c.send_json({"t": "mod", "b": 2, "down": False})

        def pairing(c):
            self.assertEqual(c.pair_begin(stranger)["t"], "pair.hi")

        def cancelled(c):
            pairing(c)
            c.send_json({"t": "pair.cancel"})

        def pending(c):
            self.assertEqual(c.hello(self.owner)["t"], "hi")

        def legacy(c):
            c.send_json({"t": "hello", "name": "Old", "v": 1})
            c.recv_json()

        # Each from an address of its own, so each is logged one by one and its end can be seen.
        for i, way in enumerate((closed_at_once, hello, garbage, pairing, cancelled, pending, legacy)):
            with self.subTest(way=way.__name__):
                ended = self.host.count("Phone disconnected.")
                with self.connect(STRANGERS % (10 + i)) as c:
                    way(c)
                self.host.wait_for(lambda _: self.host.count("Phone disconnected.") > ended, what="its end")
                self.assertEqual(session.request({"t": "ping"}), {"t": "pong"})
                self.assertEqual(self.released(since), [])

        # Connections the host closes to make room for newcomers of the same source.
        crowd = []
        try:
            for _ in range(HOST_ROOM + 8):
                crowd.append(floods.connect_from(CROWD, self.port))
            first = crowd[0]
            first.settimeout(20)
            self.assertIn(first.recv(1), (b"",))
        except ConnectionResetError:
            pass  # the host closes with a reset: also the end of it
        finally:
            for s in crowd:
                s.close()
        self.host.wait_for(lambda m: m.startswith("Connections from %s that opened no session" % CROWD),
                           what="the crowd's closing line")
        self.assertEqual(session.request({"t": "ping"}), {"t": "pong"})
        self.assertEqual(self.released(since), [])

        # The owner's session ending lets go of both.
        session.close()
        hostrun.wait_until(lambda: len(self.released(since)) >= 2, 20, "the release")
        time.sleep(0.1)
        self.assertEqual(self.released(since), [(SHIFT, 0), (BUTTON, 0)])


# Addresses this test's namespace gives its loopback: one IPv6 /64 shared by the attacker and
# the phone, as on a LAN.
ATTACKER6 = "2001:db8:1:2::a"
PHONE6 = "2001:db8:1:2::b"


def connect6(source, port, timeout=15.0):
    return peer.PhoneConnection(floods.connect_from(source, port, timeout), timeout)


class PhoneBesideAnAttackerInItsNetwork(unittest.TestCase):
    def test_the_phone_pairs_and_types_within_5_s(self):
        for addr in (ATTACKER6, PHONE6):
            if subprocess.run(["ip", "-6", "addr", "add", addr + "/64", "dev", "lo", "nodad"]).returncode != 0:
                self.skipTest("cannot give the namespace's loopback an IPv6 address")
        host = hostrun.Host(BINARY, nofile=HOST_FILES)
        self.addCleanup(host.cleanup)
        port = host.wait_listening()
        # The attacker pairs a phone of its own, so it can also hold sessions half-confirmed.
        own = peer.PhoneState(name="Attacker", plat="x")
        with connect6(ATTACKER6, port) as c:
            c.pair(own, lambda: host.code())
        held = []
        self.addCleanup(lambda: [c.close() for c in held])
        # More than the host keeps: every handshake phase, oldest first, then idle ones.
        for i in range(HOST_ROOM + 16):
            c = connect6(ATTACKER6, port)
            held.append(c)
            phase = i % 4
            try:
                if phase == 0:
                    c.pair_begin(peer.PhoneState(name="Crowd", plat="x"))
                elif phase == 1:
                    c.hello(own)
                elif phase == 2:
                    c.send_json({"t": "hello", "name": "Old", "v": 1})
                    c.recv_json()
            except (OSError, ValueError):
                pass  # closed to make room for a newer one of the crowd
        phone = peer.PhoneState(name="Owner", plat="test")
        started = time.monotonic()
        code = [None]

        def shown():
            code[0] = host.code()
            return code[0]
        with connect6(PHONE6, port) as c:
            self.assertEqual(c.pair(phone, shown)["t"], "pair.ok")
        typed = len(host.events())
        with connect6(PHONE6, port) as c:
            c.open_session(phone)
            c.send({"t": "key", "c": "z"})
            self.assertEqual(c.request({"t": "ping"}), {"t": "pong"})
        elapsed = time.monotonic() - started
        print("paired and typed in %.2f s beside %d connections of its /64" % (elapsed, len(held)))
        self.assertEqual(key_events(host.events()[typed:]), [(44, 1), (44, 0)])
        self.assertLess(elapsed, 5.0)
        self.assertEqual(hostrun.sanitizer_reports(host), [])


class CodeChurn(unittest.TestCase):
    # 20 s in the suite; QUORVEL_CHURN_SECONDS=60 runs the full minute.
    SECONDS = float(os.environ.get("QUORVEL_CHURN_SECONDS", "20"))

    def test_cycles_from_64_addresses_keep_the_owners_code_and_pace_the_notices(self):
        workdir = os.path.join(os.environ.get("TMPDIR", "/tmp"), "qv-churn-%d-%d" % (os.getpid(), time.monotonic_ns()))
        os.makedirs(workdir)
        env, log = floods.fake_notify_env(workdir)
        host = hostrun.Host(BINARY, env=env, workdir=workdir)
        self.addCleanup(host.cleanup)
        port = host.wait_listening()
        stop = threading.Event()
        cycles = [0]
        lock = threading.Lock()

        def attacker(source):
            who = peer.PhoneState(name="Churn", plat="x")
            try:
                with peer.PhoneConnection(floods.connect_from(source, port, 15), 15) as c:
                    while not stop.is_set():
                        if c.pair_begin(who)["t"] == "pair.hi":
                            c.send_json({"t": "pair.cancel"})
                        with lock:
                            cycles[0] += 1
            except (OSError, ValueError):
                if not stop.is_set():
                    raise

        threads = [threading.Thread(target=attacker, args=(s,), daemon=True) for s in floods.SIXTY_FOUR_SOURCES]
        started = time.monotonic()
        for t in threads:
            t.start()
        # The owner starts pairing midway and types the code on screen a little later.
        time.sleep(self.SECONDS / 2)
        owner = peer.PhoneState(name="Owner", plat="test")
        c = peer.PhoneConnection(floods.connect_from(floods.PHONE_SOURCE, port, 15), 15)
        self.addCleanup(c.close)
        hi = c.pair_begin(owner)
        self.assertEqual(hi["t"], "pair.hi")
        # The code live now is the owner's: strangers neither retire nor replace it while the
        # owner pairs. It may wait for its turn on screen; the owner waits until the notice on
        # screen (the last one raised) shows it.
        live = host.code()

        def on_screen():
            runs = floods.notification_runs(log)
            return runs and runs[-1][0] == floods.CODE_TITLE and runs[-1][3] == live
        hostrun.wait_until(on_screen, 60, "the live code on screen")
        runs = floods.notification_runs(log)
        at = len(runs)
        while at > 0 and runs[at - 1][0] == floods.CODE_TITLE and runs[at - 1][3] == live:
            at -= 1
        # Before it, the screen showed no code that no longer worked: the strangers' code shown
        # last was withdrawn at once when they retired it (its notification program would have
        # had to run until the owner's turn 5 s later for the owner's code to take its place
        # directly).
        if at > 0:
            self.assertNotEqual(runs[at - 1][0], floods.CODE_TITLE,
                                "a retired code stayed on screen until the live one: %s" % runs[max(0, at - 3):])
        ok = c.pair_confirm(runs[-1][3])
        self.assertEqual(ok["t"], "pair.ok", "the owner could not pair with the code it was shown")
        time.sleep(max(0.0, started + self.SECONDS - time.monotonic()))
        stop.set()
        for t in threads:
            t.join(30)
        elapsed = time.monotonic() - started
        runs = floods.notification_runs(log)
        # Besides the code's notices, the owner's pairing may raise one of its own (not when a
        # stranger's new code came first: the status then reads the new code's).
        paired = [r for r in runs if r[3] == "Paired with Owner"]
        self.assertLessEqual(len(paired), 1)
        self.assertEqual({(r[0], r[1]) for r in paired}, {(floods.STATUS_TITLE, "-")} if paired else set())
        runs = [r for r in runs if r not in paired]
        codes = [r for r in runs if r[0] == floods.CODE_TITLE]
        withdrawn = [r for r in runs if r[0] == floods.STATUS_TITLE]
        print("%d cycles in %.1f s, %d code notifications, %d withdrawn" % (cycles[0], elapsed, len(codes), len(withdrawn)))
        self.assertGreater(cycles[0], 100)
        # One code per 5 s at most (the first at once), each withdrawn at most once, and each
        # notice replaces the one on screen.
        self.assertLessEqual(len(codes), int(elapsed // 5) + 1)
        self.assertLessEqual(len(withdrawn), len(codes))
        self.assertEqual(len(codes) + len(withdrawn), len(runs), runs)
        self.assertEqual({r[1] for r in runs[1:]}, {runs[0][2]}, runs)
        self.assertEqual(hostrun.sanitizer_reports(host), [])


class FloodLog(unittest.TestCase):
    def test_two_thousand_connections_add_a_handful_of_lines(self):
        own = floods.raise_own_fd_limit()
        if own < 2100:
            self.skipTest("this process may open only %d descriptors" % own)
        host = hostrun.Host(BINARY)
        self.addCleanup(host.cleanup)
        port = host.wait_listening()
        before = len(host.messages())
        pid = host.proc.pid
        base = len(os.listdir("/proc/%d/fd" % pid))
        crowd = []
        try:
            for _ in range(2000):
                crowd.append(floods.connect_from(CROWD, port))
            # The host has taken them (each holds a descriptor) or closed the oldest for room.
            hostrun.wait_until(lambda: len(os.listdir("/proc/%d/fd" % pid)) - base >= 1000, 120,
                               "the flood to be taken")
        finally:
            for s in crowd:
                s.close()
        hostrun.wait_until(lambda: len(os.listdir("/proc/%d/fd" % pid)) <= base + 2, 120, "the flood to end")
        added = host.messages()[before:]
        print("\n".join(added))
        self.assertLessEqual(len(added), 12)
        # A phone is still logged one by one when it opens a session.
        phone = peer.PhoneState(name="After", plat="test")
        with peer.PhoneConnection(floods.connect_from(floods.PHONE_SOURCE, port, 15), 15) as c:
            c.pair(phone, lambda: host.code())
        with peer.PhoneConnection(floods.connect_from(CROWD, port, 15), 15) as c:
            c.open_session(phone)
        host.wait_for(lambda m: m == "Phone connected: %s" % CROWD or m.startswith("Phone connected: %s:" % CROWD),
                      what="the session's connected line")
        self.assertEqual(hostrun.sanitizer_reports(host), [])


if __name__ == "__main__":
    BINARY = sys.argv.pop(1)
    unittest.main(verbosity=2)
