"""End-to-end typing through the simulated device: a paired phone types under the US tables and
under a non-US layout, and held keys and buttons are released however the connection ends.

The simulated node receives exactly the 24-byte records the kernel's uinput would: a zero
time, then type, code and value. The expected records are written out here by hand from the
key codes users' keyboards have."""

import os
import struct
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(ROOT, "tools", "phone"))
import hostrun  # noqa: E402
from qv1phone import peer  # noqa: E402

BINARY = None

EV_SYN, EV_KEY = 0, 1
SHIFT, CTRL, ALTGR = 42, 29, 100
BTN_LEFT, BTN_MIDDLE = 272, 274
SYN = (EV_SYN, 0, 0)


def down(code):
    return (EV_KEY, code, 1)


def up(code):
    return (EV_KEY, code, 0)


def tap(code):
    return [down(code), up(code), SYN]


def with_mods(mods, action):
    """Modifier presses in a frame before the action and their release in a frame after."""
    if not mods:
        return action
    return [down(m) for m in mods] + [SYN] + action + [up(m) for m in reversed(mods)] + [SYN]


def records(data):
    out = []
    for off in range(0, len(data), 24):
        sec, usec, typ, code, value = struct.unpack("<qqHHi", data[off:off + 24])
        assert (sec, usec) == (0, 0), "event time must be zero"
        out.append((typ, code, value))
    return out


def wait_records(host, before, count, timeout=15.0):
    """The records written after byte offset `before`, once at least `count` are there (or
    what is there when the time is up); a moment more to catch any that should not be."""
    deadline = time.monotonic() + timeout
    while len(host.events()) - before < 24 * count and time.monotonic() < deadline:
        time.sleep(0.02)
    time.sleep(0.2)
    return records(host.events()[before:])


class Typing(unittest.TestCase):
    def start(self, layout):
        host = hostrun.Host(BINARY, env={"QUORVEL_LAYOUT": layout})
        self.addCleanup(host.cleanup)
        host.wait_listening()
        phone = peer.PhoneState(name="Typist", plat="test")
        with peer.PhoneConnection.connect("127.0.0.1", host.port, timeout=10) as c:
            c.pair(phone, lambda: host.code())
        # A pairing connection opened no session, so its end lets go of nothing: no record.
        self.assertEqual(wait_records(host, 0, 1, timeout=0.5), [])
        return host, phone

    def type_and_check(self, host, phone, messages, want):
        before = len(host.events())
        with peer.PhoneConnection.connect("127.0.0.1", host.port, timeout=10) as c:
            c.open_session(phone)
            for m in messages:
                c.send(m)
            self.assertEqual(c.request({"t": "ping"}), {"t": "pong"})
        # Every connection ends with the release of held keys: a closing frame, written just
        # after the connection is logged as ended.
        want = want + [SYN]
        got = wait_records(host, before, len(want))
        self.assertEqual(got, want)

    def test_us_text_and_keys(self):
        host, phone = self.start("us")
        want = (tap(14) + tap(14)                         # two Backspaces
                + with_mods([SHIFT], tap(35)) + tap(23)   # H i
                + tap(57) + tap(6)                        # space 5
                + with_mods([SHIFT], tap(6))              # %
                + with_mods([CTRL, SHIFT], tap(30))       # Ctrl+Shift+A
                + tap(28)                                 # enter
                + tap(18))                                # é as its base letter e
        self.type_and_check(host, phone, [
            {"t": "text", "s": "Hi 5%", "del": 2},
            {"t": "key", "c": "a", "mods": 3},
            {"t": "key", "k": "enter"},
            {"t": "key", "c": "€"},  # no US key: nothing is typed
            {"t": "key", "c": "é"},
        ], want)

    def test_french_layout_routes(self):
        host, phone = self.start("fr")
        want = (tap(16)                                   # a is on the key US calls Q
                + tap(3)                                  # é on the 2 key
                + with_mods([ALTGR], tap(18))             # € is AltGr+E
                + tap(26) + tap(18))                      # ê: dead circumflex, then e
        self.type_and_check(host, phone, [{"t": "text", "s": "aé€ê"}], want)


class HeldState(unittest.TestCase):
    """A held modifier and a held button are let go however the connection ends."""

    ENDINGS = ("close", "bad sealed line", "over-long line")

    def test_release_on_every_ending(self):
        host = hostrun.Host(BINARY)
        self.addCleanup(host.cleanup)
        host.wait_listening()
        phone = peer.PhoneState(name="Holder", plat="test")
        with peer.PhoneConnection.connect("127.0.0.1", host.port, timeout=10) as c:
            c.pair(phone, lambda: host.code())
        self.assertEqual(wait_records(host, 0, 1, timeout=0.5), [])
        for ending in self.ENDINGS:
            with self.subTest(ending=ending):
                before = len(host.events())
                c = peer.PhoneConnection.connect("127.0.0.1", host.port, timeout=10)
                try:
                    c.open_session(phone)
                    c.send({"t": "mod", "b": 1, "down": True})
                    c.send({"t": "mb", "b": 0, "down": True})
                    self.assertEqual(c.request({"t": "ping"}), {"t": "pong"})
                    if ending == "bad sealed line":
                        c.send_line("not a sealed line")
                        self.assertTrue(c.wait_closed(10))
                    elif ending == "over-long line":
                        try:
                            c.send_bytes(b"x" * (1048576 + 1))
                        except (BrokenPipeError, ConnectionResetError):
                            pass
                        self.assertTrue(c.wait_closed(10))
                finally:
                    c.close()
                want = [down(CTRL), SYN, down(BTN_LEFT), SYN, up(CTRL), up(BTN_LEFT), SYN]
                self.assertEqual(wait_records(host, before, len(want)), want)


class HeldByPhone(unittest.TestCase):
    """What a phone holds is its own: another phone's end lets go of none of it, and a key or
    button two phones hold stays down until both let go. The release frame is on the device
    before the end of the connection is logged."""

    # (what the second phone holds, which phone leaves first)
    CASES = [("nothing", "second"), ("the same", "second"), ("the same", "first")]
    HOLD = [{"t": "mod", "b": 2, "down": True}, {"t": "mb", "b": 2, "down": True}]
    HELD = [down(SHIFT), SYN, down(BTN_MIDDLE), SYN]

    def test_a_phone_lets_go_only_of_what_it_holds(self):
        self.host = hostrun.Host(BINARY)
        self.addCleanup(self.host.cleanup)
        self.host.wait_listening()
        phones = []
        for name in ("First", "Second"):
            phone = peer.PhoneState(name=name, plat="test")
            with peer.PhoneConnection.connect("127.0.0.1", self.host.port, timeout=10) as c:
                c.pair(phone, lambda: self.host.code())
            phones.append(phone)
        self.host.settle()
        for second_holds, leaves_first in self.CASES:
            with self.subTest(second_holds=second_holds, leaves_first=leaves_first):
                before = len(self.host.events())
                first = self.session(phones[0], self.HOLD)
                second = self.session(phones[1], self.HOLD if second_holds == "the same" else [])
                want = self.HELD * (2 if second_holds == "the same" else 1)
                self.assertEqual(records(self.host.events()[before:]), want)
                leaving, staying = (second, first) if leaves_first == "second" else (first, second)
                # The phone that stays still holds Shift and the middle button: the end of the
                # other one is its closing frame alone.
                self.assertEqual(self.leave(leaving), [SYN])
                self.assertEqual(self.leave(staying), [up(SHIFT), up(BTN_MIDDLE), SYN])

    def session(self, phone, messages):
        c = peer.PhoneConnection.connect("127.0.0.1", self.host.port, timeout=10)
        self.addCleanup(c.close)
        c.open_session(phone)
        for m in messages:
            c.send(m)
        self.assertEqual(c.request({"t": "ping"}), {"t": "pong"})
        return c

    def leave(self, c):
        """Closes the connection; the records its end wrote, as they were on the device the
        moment "Phone disconnected." was logged, and checked to be all it wrote."""
        at = len(self.host.events())
        ended = self.host.count("Phone disconnected.")
        seen = []

        def logged(_):
            if self.host.count("Phone disconnected.") > ended and not seen:
                seen.append(records(self.host.events()[at:]))
            return bool(seen)
        c.close()
        self.host.wait_for(logged, 20, "the end to be logged")
        time.sleep(0.2)
        self.assertEqual(records(self.host.events()[at:]), seen[0], "written after the log line")
        return seen[0]


class LongText(unittest.TestCase):
    """A long paste goes out at the pace a busy reader of the device can take, and the host
    stays with its phones meanwhile."""

    # 2,000 characters, 45 of them capitals: 2,045 key presses.
    TEXT = ("The quick brown fox jumps over the lazy dog. " * 45)[:2000]
    PRESSES = 2045

    def setUp(self):
        self.host = hostrun.Host(BINARY)
        self.addCleanup(self.host.cleanup)
        self.host.wait_listening()
        self.phones = []
        for name in ("Paster", "Typist"):
            phone = peer.PhoneState(name=name, plat="test")
            with peer.PhoneConnection.connect("127.0.0.1", self.host.port, timeout=10) as c:
                c.pair(phone, lambda: self.host.code())
            self.phones.append(phone)
        self.host.settle()

    def session(self, phone):
        c = peer.PhoneConnection.connect("127.0.0.1", self.host.port, timeout=30)
        self.addCleanup(c.close)
        c.open_session(phone)
        return c

    def test_ping_after_text_waits_for_it_and_other_phones_go_in_between(self):
        paster, typist = (self.session(p) for p in self.phones)
        before = len(self.host.events())
        paster.send({"t": "text", "s": self.TEXT})
        paster.send({"t": "ping"})
        # The other phone's key and ping are answered while the text is still being typed.
        typist.send({"t": "key", "c": "x"})
        self.assertEqual(typist.request({"t": "ping"}, timeout=30), {"t": "pong"})
        got = records(self.host.events()[before:])
        self.assertIn(down(45), got)
        self.assertLess(sum(1 for r in got if r[0] == EV_KEY and r[2] == 1), self.PRESSES,
                        "the other phone waited for the whole text")
        # The paster's ping is answered once its whole text is on the device.
        self.assertEqual(paster.recv(timeout=60), {"t": "pong"})
        got = records(self.host.events()[before:])
        x = got.index(down(45))
        self.assertEqual(got[x:x + 3], tap(45))
        self.assertEqual(got[x - 1], SYN, "the key landed inside a character of the text")
        rest = got[:x] + got[x + 3:]
        self.assertEqual(sum(1 for r in rest if r[0] == EV_KEY and r[2] == 1), self.PRESSES)
        start = with_mods([SHIFT], tap(20)) + tap(35) + tap(18) + tap(57)  # "The "
        self.assertEqual(rest[:len(start)], start)

    def test_phone_leaving_mid_text_stops_it(self):
        before = len(self.host.events())
        ended = self.host.count("Phone disconnected.")
        c = self.session(self.phones[0])
        c.send({"t": "mod", "b": 1, "down": True})
        c.send({"t": "text", "s": self.TEXT})
        c.close()
        self.host.wait_for(lambda _: self.host.count("Phone disconnected.") > ended, 30,
                           "the connection to end")
        # The held keys go up as the connection ends, before it is logged as ended.
        deadline = time.monotonic() + 15
        while records(self.host.events()[before:])[-2:] != [up(CTRL), SYN] and time.monotonic() < deadline:
            time.sleep(0.02)
        got = records(self.host.events()[before:])
        presses = sum(1 for r in got if r[0] == EV_KEY and r[2] == 1)
        self.assertLess(presses, self.PRESSES // 2)
        # Every key of the characters typed went up, and the held Ctrl with the closing frame.
        self.assertEqual(got[-2:], [up(CTRL), SYN])
        self.assertEqual(presses, sum(1 for r in got if r[0] == EV_KEY and r[2] == 0))


if __name__ == "__main__":
    BINARY = sys.argv.pop(1)
    unittest.main(verbosity=2)
