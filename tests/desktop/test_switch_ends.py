"""A run typed under a brief switch of the keyboard layout ends with its phone, and the user's
layout comes back however the run ends: its phone leaves, the phone is removed from the command
line (which closes its connection), or the host is stopped by SIGTERM in the middle of it.

Real pieces: an X server (Xvfb, layouts us,ru set by setxkbmap) whose locked group xkb_desk
reads, and into which xkb_desk's bridge feeds the host's key records through XTest as the
server reads a device; sway nested in an Xvfb of its own, its keyboard's active layout read
from its IPC (GET_INPUTS). Nothing here asks the host how it routed a character."""

import hashlib
import os
import random
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
sys.path.insert(0, os.path.join(ROOT, "tools", "phone"))
import hostrun  # noqa: E402
import sway  # noqa: E402
import test_active_layout as desk  # noqa: E402
from qv1phone import peer  # noqa: E402

HOST = DESK = None
KEY_SEMICOLON = 39  # ж on ru
KEY_O, KEY_K = 24, 37


def presses(data, codes=None):
    """Key presses among the device records in `data` (of the codes `codes`, or any)."""
    n = 0
    for off in range(0, len(data) - len(data) % 24, 24):
        typ, code, value = struct.unpack_from("<HHi", data, off + 16)
        if typ == 1 and value == 1 and (codes is None or code in codes):
            n += 1
    return n


def x_group(xserver):
    """The X server's locked group, as xkb_desk reads it."""
    out = subprocess.run([DESK, "group"], check=True, capture_output=True, env=xserver.env)
    return int(out.stdout)


class PhoneGoes(unittest.TestCase):
    """0.3 s into a 2,000-character run on the other layout its phone goes: at most one more
    character is typed, the user's layout is back, and the other phone's text, which waited
    for the run, is typed at once."""

    TEXT = "ж" * 2000

    def test_a_phone_that_leaves_or_is_removed_stops_its_run(self):
        xserver = desk.XServer(self)
        xserver.layouts("us", "ru")
        xserver.lock(0)
        for how in ("leaves", "removed"):
            with self.subTest(how=how):
                self.stop_run(xserver, how)

    def stop_run(self, xserver, how):
        host = desk.start_host(self, xserver.env)
        bridge = desk.Bridge(self, xserver, host.sim_node)
        paster, typist = desk.Phone(host), desk.Phone(host)
        self.addCleanup(paster.close)
        self.addCleanup(typist.close)
        # The two pairing connections have ended; the two sessions go on.
        host.wait_for(lambda _: host.count("Phone disconnected.") == 2, 20, "the pairings to end")
        ended = 2
        start = len(host.events())

        paster.conn.send({"t": "text", "s": self.TEXT})
        sent = time.monotonic()
        time.sleep(0.3)
        desk.wait_until(lambda: presses(host.events()[start:]) > 0, 10, "the run to begin")
        self.assertEqual(x_group(xserver), 1, "the run is typed on ru")
        # The other phone's text waits for the run: the run keeps the input lock.
        typist.conn.send({"t": "text", "s": "ok"})
        typist.conn.send({"t": "ping"})

        forget = None
        if how == "leaves":
            paster.close()
        else:
            # Removed from the command line, against the host's configuration: the host closes
            # the phone's connection, which the phone sees as the end of the stream.
            forget = Forget(self, host, paster.state.dev)
            self.assertTrue(paster.conn.wait_closed(30), "the host kept the removed phone")
        closed_at = time.monotonic()
        at_close = len(host.events())
        typed_then = presses(host.events()[start:at_close], (KEY_SEMICOLON,))

        self.assertEqual(typist.conn.recv(timeout=60), {"t": "pong"})
        waited = time.monotonic() - closed_at
        host.wait_for(lambda _: host.count("Phone disconnected.") > ended, 30,
                      "the phone's end to be logged")
        after = host.events()[at_close:]
        print("%s: %d characters typed by %.2f s, %d after; the other phone's text %.3f s later"
              % (how, typed_then, closed_at - sent, presses(after, (KEY_SEMICOLON,)), waited))
        self.assertLess(typed_then, 1000, "the run went too far before its phone went")
        self.assertLessEqual(presses(after, (KEY_SEMICOLON,)), 1,
                             "characters typed after the phone went")
        # Then the other phone's two keys, and nothing more.
        self.assertEqual(presses(after), presses(after, (KEY_SEMICOLON,)) + 2)
        self.assertEqual(presses(after, (KEY_O, KEY_K)), 2)
        # "At once": in less than half the time the rest of the run would have taken at the
        # pace it had, so a run that went on, or a lock kept after it, is caught.
        rest = (len(self.TEXT) - typed_then) * (closed_at - sent) / typed_then
        self.assertLess(waited, rest / 2, "the other phone's text waited for the run")
        # The user's layout is back, and what a window received says the same: the run's
        # characters on ru, the other phone's on us.
        self.assertEqual(x_group(xserver), 0)
        n = presses(host.events()[start:], (KEY_SEMICOLON,))
        desk.wait_until(lambda: len(bridge.text()) >= n + 2, 30, "the bridge to read every key")
        self.assertEqual(bridge.text(), "ж" * n + "ok")
        bridge.stop()
        if forget is not None:
            status, out = forget.result()
            self.assertEqual(status, 0)
            self.assertIn("Removed Typist (%s). It will need to pair again.\n"
                          % hashlib.sha256(paster.state.dev.encode()).hexdigest()[:8], out)
        host.cleanup()


class Forget:
    """`quorvel-host -forget ID` against the running host's configuration, run meanwhile."""

    def __init__(self, test, host, dev):
        self.done = threading.Event()
        self.out = None

        def run():
            try:
                status, out, _, d = hostrun.run(
                    HOST, ["-forget", hashlib.sha256(dev.encode()).hexdigest()[:8]],
                    env={"XDG_CONFIG_HOME": host.config, "HOME": host.dir})
                shutil.rmtree(d, True)
                self.out = (status, out)
            finally:
                self.done.set()
        threading.Thread(target=run, daemon=True).start()
        test.addCleanup(self.done.wait, 60)

    def result(self):
        assert self.done.wait(60), "-forget did not end"
        return self.out


# ---- SIGTERM at random moments of switched runs ------------------------------------------------


class X11Desktop:
    name = "X11"

    def __init__(self, test, events):
        self.x = desk.XServer(test)
        self.x.layouts("us", "ru")
        self.env = self.x.env
        # The server reads what the host writes, as it reads a device: the host waits for it
        # to have read a run's keys before it switches back.
        desk.Bridge(test, self.x, events)

    def pick(self, index):
        self.x.lock(index)

    def active(self):
        return x_group(self.x)


class SwayDesktop:
    name = "sway"

    def __init__(self, test, events):
        self.sway = sway.Sway(test, "us,ru")
        self.env = {**self.sway.env, "LANG": "en_US.UTF-8"}

    def pick(self, index):
        self.sway.msg("input", "type:keyboard", "xkb_switch_layout", str(index))

    def active(self):
        return self.sway.keyboard()["xkb_active_layout_index"]


class Terminated(unittest.TestCase):
    """SIGTERM at random moments while a phone's bilingual text is typed, each run of it on the
    layout the user is not on under a brief switch: the host exits with status 0 each time and
    the user's layout is the one in effect after it, whichever of the two it is."""

    # Words of both scripts: a switch for every other word, on whichever layout is the user's.
    TEXT = "ab жз " * 30

    def test_x11(self):
        self.terminate_during_runs(X11Desktop)

    def test_sway(self):
        self.terminate_during_runs(SwayDesktop)

    def terminate_during_runs(self, kind):
        # A hundred times on each desktop; a sanitizer build starts and ends far slower.
        count = 25 if hostrun.sanitized(HOST) else 100
        seed = int(os.environ.get("QUORVEL_TEST_SEED", time.time_ns()))
        rnd = random.Random(seed)
        work = tempfile.mkdtemp(prefix="qv-term-")
        self.addCleanup(shutil.rmtree, work, True)
        events = os.path.join(work, "uinput.events")
        open(events, "wb").close()
        desktop = kind(self, events)
        phone = peer.PhoneState(name="Typist", plat="test")
        paired = False
        typing = None  # how long the whole text takes, from the first start
        switched = 0
        began = time.monotonic()
        for i in range(count + 1):
            user = i % 2  # us, then ru: the runs are on the other one
            desktop.pick(user)
            desk.wait_until(lambda: desktop.active() == user, 10, "the user's layout")
            # One configuration across the starts: the phone stays paired.
            host = hostrun.Host(HOST, env={**desktop.env, "QUORVEL_LAYOUT": ""}, workdir=work)
            try:
                host.wait_listening(timeout=60)
                self.assertTrue(any(m.startswith("keyboard layout: %s via " % ("us", "ru")[user])
                                    for m in host.messages()), host.messages())
                if not paired:
                    with peer.PhoneConnection.connect("127.0.0.1", host.port, timeout=30) as c:
                        c.pair(phone, lambda: host.code())
                    paired = True
                with peer.PhoneConnection.connect("127.0.0.1", host.port, timeout=30) as c:
                    c.open_session(phone)
                    c.send({"t": "text", "s": self.TEXT})
                    if typing is None:
                        # The first start types the whole text and measures it.
                        sent = time.monotonic()
                        self.assertEqual(c.request({"t": "ping"}, timeout=120), {"t": "pong"})
                        typing = time.monotonic() - sent
                    else:
                        time.sleep(rnd.uniform(0, typing))
                        switched += desktop.active() != user
                    host.proc.send_signal(signal.SIGTERM)
                    status = host.proc.wait(timeout=30)
                self.assertEqual(status, 0, "start %d (seed %d)" % (i, seed))
                self.assertEqual(desktop.active(), user,
                                 "start %d: the user's layout is not back (seed %d)" % (i, seed))
                self.assertEqual(hostrun.sanitizer_reports(host), [])
            finally:
                host.stop()
                for stream in (host.proc.stdout, host.proc.stderr):
                    stream.close()
        print("%s: %d SIGTERMs in %.1f s (text typed in %.2f s), %d seen during a switch; seed %d"
              % (desktop.name, count, time.monotonic() - began, typing, switched, seed))
        # About half the moments fall inside a switch (a third to a half measured, also with
        # both cores busy); a test whose signals all missed them would tell nothing.
        self.assertGreaterEqual(switched, count // 10)


if __name__ == "__main__":
    HOST = desk.HOST = sys.argv.pop(1)
    DESK = desk.DESK = sys.argv.pop(1)
    unittest.main(verbosity=2)
