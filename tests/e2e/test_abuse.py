"""Protocol abuse against the running host, as tables.

- Every message type in every channel phase: before a session opens, only "hello", "ping" and
  the handshake messages act; everything else is dropped with its log line and types nothing.
  Handshake messages get the reply their phase calls for, and none of them lets input through.
- Sealed lines that are replayed, reordered, skipped, altered, truncated, sealed for the other
  direction or under the wrong key close the connection and type nothing, while another
  phone's session goes on.
- Handshake fields as long as a line can carry (about 1 MiB): refused without the handshake
  advancing, with the connection still usable and a second phone typing meanwhile.

A direction's counter at its limit (2^32 lines) cannot be reached over the wire in any sensible
time (some 430 GB of lines); the unit tests of the sealed-line layer cover it.
"""

import json
import os
import socket
import struct
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(ROOT, "tools", "phone"))
import hostrun  # noqa: E402
from qv1phone import peer, qv1  # noqa: E402

BINARY = None

DROPPED = "QV1: dropped a message from an unauthenticated connection"
FAILED_OPEN = "QV1: sealed line failed to open — closing"
MAX_LINE = 1048575  # bytes a line may carry before its line feed
RECORD = struct.Struct("<qqHHi")
KEY_Z = 44

# Every type the host knows, with plausible members, except the handshake types.
NON_HANDSHAKE = [
    {"t": "key", "c": "z"},
    {"t": "key", "k": "enter", "mods": 1},
    {"t": "text", "s": "zz", "del": 2},
    {"t": "mod", "b": 2, "down": True},
    {"t": "mm", "dx": 5, "dy": -5},
    {"t": "mb", "b": 0, "down": True},
    {"t": "mc", "b": 1},
    {"t": "sc", "dx": 0, "dy": 3},
    {"t": "cc", "u": "volup"},
    {"t": "zoom", "d": 1},
    {"t": "ovl.ink", "x": 0.5, "y": 0.5},
    {"t": "ovl.mode", "m": "pen"},
    {"t": "ovl.move", "x": 1.0, "y": 1.0},
    {"t": "ovl.clear"},
    {"t": "ovl.cursor", "col": "red", "rf": 1.5, "dim": 3},
    {"t": "bogus"},
    {"t": ""},
    {"c": "z"},
]
INPUT_TYPES = {"key", "text", "mod", "mm", "mb", "mc", "sc", "cc", "zoom"}




def key_codes(raw):
    return [code for _, _, typ, code, _ in RECORD.iter_unpack(raw) if typ == 1]


class HostCase(unittest.TestCase):
    """One host per test, a paired phone, and helpers to bring a connection into each phase."""

    connections = 0

    def setUp(self):
        self.host = hostrun.Host(BINARY)
        self.addCleanup(self.host.cleanup)
        self.port = self.host.wait_listening()
        self.phone = peer.PhoneState(name="Abuse Phone", plat="test")
        with self.connect() as c:
            c.pair(self.phone, lambda: self.host.code())
        # It opened no session, so its end released nothing: the node is still empty.
        self.host.settle()
        time.sleep(0.1)
        self.assertEqual(self.events(), b"")

    def tearDown(self):
        self.assertEqual(hostrun.sanitizer_reports(self.host), [])

    def connect(self):
        # Each connection from a loopback address of its own: the host rations new pairing
        # codes and connections logged one by one per address, and these cases are about
        # messages, not about one address's many connections.
        HostCase.connections += 1
        n = HostCase.connections
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.settimeout(15)
        s.bind(("127.0.%d.%d" % (5 + n // 250, 1 + n % 250), 0))
        s.connect(("127.0.0.1", self.port))
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        c = peer.PhoneConnection(s, 15)
        self.addCleanup(c.close)
        return c

    def in_phase(self, phase):
        c = self.connect()
        if phase == "pairing":
            self.assertEqual(c.pair_begin(peer.PhoneState(name="Other", plat="x"))["t"], "pair.hi")
        elif phase == "pending":
            self.assertEqual(c.hello(self.phone)["t"], "hi")
        elif phase == "open":
            opened = self.host.count("QV1: session open with Abuse Phone")
            c.open_session(self.phone)
            # The host logs the opened session just after its reply: let that line pass.
            self.host.wait_for(lambda _: self.host.count("QV1: session open with Abuse Phone") > opened,
                               what="the session-open line")
        elif phase == "legacy":
            c.send_json({"t": "hello", "name": "Old", "v": 1})
            self.assertEqual(c.recv_json()["qv"], 1)
        return c

    def events(self):
        return self.host.events()

    def sync(self, c):
        """Waits until the host has handled everything sent on `c` before a ping."""
        self.assertEqual(c.request({"t": "ping"}), {"t": "pong"})

    def assert_input_dropped(self, c):
        """A plain "key" is dropped with its log line, types nothing and is not answered."""
        before, events = self.host.count(DROPPED), len(self.events())
        c.send_json({"t": "key", "c": "z"})
        self.host.wait_for(lambda _: self.host.count(DROPPED) == before + 1, what="the dropped line")
        self.sync(c)
        self.assertEqual(len(self.events()), events)

    def assert_input_typed(self, c):
        events = len(self.events())
        c.send({"t": "key", "c": "z"})
        self.sync(c)
        self.assertEqual(key_codes(self.events()[events:]), [KEY_Z, KEY_Z])


class MessagesInEveryPhase(HostCase):
    def test_non_handshake_types_before_a_session(self):
        for phase in ("idle", "pairing", "pending", "legacy"):
            with self.subTest(phase=phase):
                c = self.in_phase(phase)
                before, events = self.host.count(DROPPED), len(self.events())
                for message in NON_HANDSHAKE:
                    c.send_json(message)
                c.send_json({"t": "ping"})
                # The ping is answered, and nothing before it was.
                self.assertEqual(c.recv_line(), b'{"t":"pong"}')
                self.assertTrue(c.expect_silence(0.3))
                self.host.wait_for(lambda _: self.host.count(DROPPED) == before + len(NON_HANDSHAKE),
                                   what="one dropped line per message")
                self.assertEqual(self.events()[events:], b"")
        # No message above opened anything: the phone still needs its own session.
        self.assert_input_typed(self.in_phase("open"))

    def test_non_handshake_types_on_an_open_session(self):
        c = self.in_phase("open")
        for message in NON_HANDSHAKE:
            with self.subTest(message=message):
                lines, events = len(self.host.messages()), len(self.events())
                c.send(message)
                self.sync(c)
                got = self.events()[events:]
                self.assertEqual(bool(got), message.get("t") in INPUT_TYPES)
                self.assertEqual(len(got) % RECORD.size, 0)
                # The first text typed says once how characters outside the keymap go.
                self.assertEqual([m for m in self.host.messages()[lines:]
                                  if not m.startswith("characters outside the keymap: ")], [])
        # Held modifier and button from "mod" and "mb" go up when the connection ends.
        events = len(self.events())
        c.close()
        self.host.settle()

        def released():
            return [(code, value) for _, _, typ, code, value in RECORD.iter_unpack(self.events()[events:])
                    if typ == 1]
        # The release follows the disconnect line: wait for it, within bounds.
        for _ in range(100):
            if released():
                break
            time.sleep(0.05)
        time.sleep(0.1)
        self.assertEqual(released(), [(42, 0), (272, 0)])

    def test_handshake_messages_in_every_phase(self):
        bad_mac = qv1.b64e(b"\x07" * 32)
        # Knows the host but was never paired with it: its device tag matches nothing.
        stranger = peer.PhoneState(name="Stranger", plat="x", hosts=list(self.phone.hosts))
        phases = ("idle", "pairing", "pending", "open", "legacy")

        def pair_begin(c):
            return c.pair_begin(peer.PhoneState(name="Late", plat="x"))

        def legacy_hello(c):
            c.send({"t": "hello", "name": "Old"})  # sealed on an open channel, like any message
            return json.loads(c.recv_line())       # the answer is plain: the phase is legacy now

        # message -> (sender, {phase: (reply, phase afterwards)})
        busy = {"t": "pair.no", "why": "busy"}
        table = {
            "pair.begin": (pair_begin, {
                "idle": ("pair.hi", "pairing"), "pairing": ("pair.hi", "pairing"), "pending": (busy, "pending"),
                "open": (busy, "open"), "legacy": (busy, "legacy")}),
            "pair.conf": (lambda c: c.request({"t": "pair.conf", "mac": bad_mac}), {
                p: ({"t": "pair.no", "why": "mac"}, "idle" if p == "pairing" else p) for p in phases}),
            "pair.cancel": (lambda c: c.cancel_pairing(), {
                p: (None, "idle" if p == "pairing" else p) for p in phases}),
            "qv.conf": (lambda c: c.session_confirm(mac=bad_mac), {
                p: ({"t": "qv.no", "why": "mac"}, "idle") for p in phases}),
            "hello unknown": (lambda c: c.hello(stranger), {
                p: ({"t": "qv.no", "why": "unknown"}, p) for p in phases}),
            "hello legacy": (legacy_hello, {p: ("hi", "legacy") for p in phases}),
            "ping": (lambda c: c.request({"t": "ping"}), {p: ({"t": "pong"}, p) for p in phases}),
        }
        for name, (sender, phases) in table.items():
            for phase, (reply, after) in phases.items():
                with self.subTest(message=name, phase=phase):
                    c = self.in_phase(phase)
                    got = sender(c)
                    if reply is None:
                        self.assertTrue(c.expect_silence(0.3))
                    elif isinstance(reply, str):
                        self.assertEqual(got["t"], reply)
                    else:
                        self.assertEqual(got, reply)
                    if name == "qv.conf" or (name == "hello legacy" and phase == "open"):
                        c.channel = None  # the host left the open phase: it answers plain now
                    if after == "open":
                        self.assert_input_typed(c)
                    else:
                        self.assert_input_dropped(c)


class BrokenSealedLines(HostCase):
    def test_lines_that_fail_to_open_close_only_their_connection(self):
        other = self.in_phase("open")  # a second session that must outlive every case

        def replay(c):
            c.send_line(c.seal({"t": "ping"}))
            self.assertEqual(c.recv(), {"t": "pong"})
            return c.sent_lines[-1]

        def reorder(c):
            c.seal({"t": "key", "c": "z"})  # the first, to be sent after this one
            return c.seal({"t": "key", "c": "z"})

        def skip(c):
            c.seal({"t": "key", "c": "z"})  # sealed, never sent
            return c.seal({"t": "key", "c": "z"})

        def wrong_direction(c):
            # A line the host itself sealed, sent back to it.
            c.send_line(c.seal({"t": "ping"}))
            line = c.recv_line()
            self.assertEqual(c.open_line(line), b'{"t":"pong"}')
            return line

        def host_prefix_phone_key(c):
            ch = c.channel
            return qv1.b64e(qv1.seal(b'{"c":"z","t":"key"}', ch.key_send, qv1.HOST_TO_PHONE, ch.counter_send)).encode()

        def phone_prefix_host_key(c):
            ch = c.channel
            return qv1.b64e(qv1.seal(b'{"c":"z","t":"key"}', ch.key_recv, qv1.PHONE_TO_HOST, ch.counter_send)).encode()

        def truncated(c):
            return c.seal({"t": "key", "c": "z"})[:-4]

        def unpadded(c):
            return c.seal({"t": "key", "c": "z"}).rstrip(b"=") + b"x"

        cases = {
            "replayed": replay,
            "reordered": reorder,
            "skipped": skip,
            "altered first byte": lambda c: peer.alter_line(c.seal({"t": "key", "c": "z"}), 0),
            "altered padding": lambda c: peer.alter_line(c.seal({"t": "key", "c": "z"}), 40),
            "altered tag": lambda c: peer.alter_line(c.seal({"t": "key", "c": "z"}), -1),
            "wrong direction": wrong_direction,
            "host prefix": host_prefix_phone_key,
            "host key": phone_prefix_host_key,
            "truncated": truncated,
            "not base64": unpadded,
            "empty": lambda c: b"",
            "plaintext": lambda c: b'{"c":"z","t":"key"}',
        }
        for name, make in cases.items():
            with self.subTest(case=name):
                c = self.in_phase("open")
                line = make(c)
                failed, disconnected = self.host.count(FAILED_OPEN), self.host.count("Phone disconnected.")
                events = len(self.events())
                c.send_line(line)
                try:  # whatever follows the broken line is never read
                    c.send_line(c.seal({"t": "key", "c": "z"}))
                except (BrokenPipeError, ConnectionResetError):
                    pass
                self.assertTrue(c.wait_closed(10.0))
                self.host.wait_for(lambda _: self.host.count(FAILED_OPEN) == failed + 1, what="the closing line")
                self.assertEqual(key_codes(self.events()[events:]), [])
                self.assertEqual(self.host.count("Phone disconnected."), disconnected)
                self.assert_input_typed(other)


class OverlongHandshakeFields(HostCase):
    def fill(self, message, field, binary):
        """`message` with `field` made as long as a line allows (random bytes in base64 when
        `binary`, else text)."""
        base = len(peer.encode_json(dict(message, **{field: ""})))
        room = MAX_LINE - base
        if binary:
            value = qv1.b64e(os.urandom(room // 4 * 3))
        else:
            value = "n" * room
        out = dict(message, **{field: value})
        self.assertLessEqual(len(peer.encode_json(out)), MAX_LINE)
        self.assertGreater(len(peer.encode_json(out)), MAX_LINE - 4)
        return out

    def test_longest_fields_are_refused_and_others_keep_working(self):
        other = self.in_phase("open")
        fresh = peer.PhoneState(name="Big", plat="x")
        e = qv1.generate_private()
        begin = {"t": "pair.begin", "dev": fresh.dev, "spk": qv1.b64e(fresh.spk),
                 "epk": qv1.b64e(qv1.marshal_public(e)), "name": fresh.name, "plat": fresh.plat}
        n = os.urandom(16)
        hello = {"t": "hello", "v": 2, "name": "x", "qv": 1, "tag": qv1.b64e(qv1.device_tag(n, self.phone.spk)),
                 "n": qv1.b64e(n), "epk": qv1.b64e(qv1.marshal_public(qv1.generate_private()))}
        mac_no = {"t": "pair.no", "why": "mac"}
        unknown = {"t": "qv.no", "why": "unknown"}
        cases = [
            # (phase, message, field, binary, reply)
            ("idle", begin, "dev", False, mac_no),
            ("idle", begin, "name", False, mac_no),
            ("idle", begin, "spk", True, mac_no),
            ("idle", begin, "epk", True, mac_no),
            ("idle", hello, "tag", True, unknown),
            ("idle", hello, "n", True, unknown),
            ("idle", hello, "epk", True, unknown),
            ("pairing", {"t": "pair.conf"}, "mac", True, mac_no),
            ("pending", {"t": "qv.conf"}, "mac", True, {"t": "qv.no", "why": "mac"}),
        ]
        for phase, message, field, binary, reply in cases:
            with self.subTest(message=message["t"], field=field):
                c = self.in_phase(phase)
                big = self.fill(message, field, binary)
                events = len(self.events())
                c.send_json(big)
                # The other phone types while the host works through the long line.
                other.send({"t": "key", "c": "z"})
                self.assertEqual(c.recv_json(30), reply)
                self.sync(other)
                self.assertEqual(key_codes(self.events()[events:]), [KEY_Z, KEY_Z])
                # No step advanced: the connection is still unauthenticated and usable.
                self.assert_input_dropped(c)
        # A field one byte longer than a line can hold ends only that connection.
        c = self.in_phase("idle")
        big = self.fill(begin, "name", False)
        big["name"] += "nnnn"
        disconnected = self.host.count("Phone disconnected.")
        try:
            c.send_json(big)
        except (BrokenPipeError, ConnectionResetError):
            pass
        self.assertTrue(c.wait_closed(20.0))
        self.host.wait_for(lambda _: self.host.count("Phone disconnected.") == disconnected + 1, what="the end")
        self.assert_input_typed(other)
        with open(os.path.join(self.host.config, "quorvel-host", "devices.json"), "rb") as f:
            self.assertEqual([d["dev"] for d in json.loads(f.read())], [self.phone.dev])


if __name__ == "__main__":
    BINARY = sys.argv.pop(1)
    unittest.main(verbosity=2)
