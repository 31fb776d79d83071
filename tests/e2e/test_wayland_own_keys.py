"""Keys of our own under sway: sentences a phone sends (emoji with skin tones and ZWJ
sequences, flags, arrows, math signs, CJK) typed through the host's virtual keyboard arrive
exactly in a focused window of the tests' own, which decodes them with the keymap sway hands
it; the user's keyboard keeps its layout and keymap all along, and the host keeps reading the
user's keymap as the seat's although sway hands it ours once our keyboard types.

Real pieces: sway nested in an Xvfb of the test's own (its X11 keyboard is the user's, on the
second of two layouts), the window (wl_text_sink, libwayland-client and libxkbcommon only) and
sway's own IPC, read with swaymsg, subscribed to input events while our keyboard comes."""

import json
import os
import subprocess
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "tests", "desktop"))
sys.path.insert(0, os.path.join(ROOT, "tools", "phone"))
import desktop  # noqa: E402
import hostrun  # noqa: E402
import sway  # noqa: E402
from test_active_layout import Phone  # noqa: E402
from phone_sentences import SENTENCES  # noqa: E402

HOST = None
SINK = os.environ.get("QUORVEL_WL_TEXT_SINK")
DRIVER = os.environ.get("QUORVEL_WL_OWN_KEYS")


def wait_for(found, what, timeout=20.0):
    return desktop.poll(found, timeout, what, interval=0.05)


class OwnKeysUnderSway(unittest.TestCase):
    def setUp(self):
        self.sway = sway.Sway(self, "us,de")
        self.user = self.sway.keyboard()["identifier"]
        # The user is on their second layout, which a virtual keyboard must not reset.
        self.sway.msg("input", self.user, "xkb_switch_layout", "1")
        wait_for(lambda: self.sway.keyboard()["xkb_active_layout_index"] == 1, "German")
        self.before = self.sway.keyboard()
        self.out = os.path.join(self.sway.runtime, "sink.out")
        self.sway.client(self, SINK, self.out)
        wait_for(lambda: os.path.exists(self.out) and "\x01" in self.received(raw=True),
                 "keyboard focus on the window")
        self.events = subprocess.Popen(
            ["swaymsg", "-s", self.sway.socket, "-t", "subscribe", "-m", '["input"]'],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.addCleanup(self.events.wait, 10)
        self.addCleanup(self.events.kill)
        time.sleep(0.3)  # subscribed before our keyboard comes

    def received(self, raw=False):
        with open(self.out, "rb") as f:
            text = f.read().decode("utf-8", "replace")
        return text if raw else text.replace("\x01", "")

    def drive(self, *args):
        r = subprocess.run([DRIVER, *args], env=self.sway.env, capture_output=True, text=True,
                           timeout=60)
        self.assertEqual(r.returncode, 0, r.stderr + r.stdout)
        return json.loads(r.stdout.strip().splitlines()[-1])

    def user_input_events(self):
        self.events.kill()
        out = self.events.communicate(timeout=10)[0].decode()
        return [json.loads(line) for line in out.splitlines() if line.strip()]

    def test_sentences_arrive_exactly_and_the_users_keyboard_keeps_its_layout(self):
        result = self.drive(*SENTENCES)
        want = "".join(SENTENCES)
        wait_for(lambda: len(self.received()) >= len(want), "every character", timeout=10)
        time.sleep(0.2)
        self.assertEqual(self.received(), want)
        # Its keymap changed only when a sentence brought characters not bound before.
        self.assertLessEqual(result["uploads"], len(SENTENCES) - 1)
        self.assertGreaterEqual(result["uploads"], 2)
        self.assertTrue(result["seat_keymap_kept"])
        self.assertEqual(result["active"], 1)

        after = self.sway.keyboard()
        self.assertEqual(after["identifier"], self.user)
        self.assertEqual(after["xkb_active_layout_index"], 1)
        self.assertEqual(after["xkb_layout_names"], self.before["xkb_layout_names"])
        changes = [(e.get("change"), e["input"]["identifier"]) for e in self.user_input_events()
                   if e.get("input")]
        self.assertEqual([c for c in changes if c[1] == self.user], [], changes)
        # The subscription saw our keyboard come and take its keymap.
        self.assertIn(("xkb_keymap", "0:0:virtual_keyboard"), changes)

    def test_a_layout_switch_sent_to_every_virtual_keyboard_does_not_move_our_keys(self):
        # sway names every virtual keyboard 0:0:virtual_keyboard: a switch meant for another
        # reaches ours, between two runs, and ours must still type in the layout it is told.
        self.drive("yz \U0001F389", "@ipc:input 0:0:virtual_keyboard xkb_switch_layout 0",
                   "yz \U0001F600")
        want = "yz \U0001F389yz \U0001F600"
        wait_for(lambda: len(self.received()) >= len(want), "every character", timeout=10)
        time.sleep(0.2)
        self.assertEqual(self.received(), want)
        self.assertEqual(self.sway.keyboard()["xkb_active_layout_index"], 1)


class HostTypesThroughOurKeyboard(OwnKeysUnderSway):
    """The host itself, following sway: a phone's sentences that need keys of our own reach
    the focused window whole through our virtual keyboard (our simulated device never reaches
    sway, so every character the window shows came that way), in the user's layout in effect."""

    def drive(self, *args):
        raise AssertionError("the host types here")

    def test_sentences_arrive_exactly_and_the_users_keyboard_keeps_its_layout(self):
        host = hostrun.Host(HOST, env={**self.sway.env, "QUORVEL_LAYOUT": "",
                                       "LANG": "en_US.UTF-8"})
        self.addCleanup(host.cleanup)
        self.addCleanup(lambda: self.assertEqual(hostrun.sanitizer_reports(host), []))
        host.wait_listening(timeout=60)
        phone = Phone(host)
        self.addCleanup(phone.close)
        # Each sentence needs keys of our own but the last, which the device types alone.
        want = ""
        for sentence in SENTENCES[:-1]:
            phone.type(sentence)
            want += sentence
            desktop.poll(lambda: len(self.received()) >= len(want), 20, "every character",
                         interval=0.05,
                         report=lambda: "%r\n%s" % (self.received(), "\n".join(host.messages())))
        time.sleep(0.3)
        self.assertEqual(self.received(), want)
        self.assertIn("characters outside the keymap: keys of our own (wlroots virtual keyboard)",
                      host.messages())
        self.assertFalse([m for m in host.messages() if "cannot type" in m or "stand-in" in m],
                         host.messages())
        after = self.sway.keyboard()
        self.assertEqual(after["identifier"], self.user)
        self.assertEqual(after["xkb_active_layout_index"], 1)
        self.assertEqual(after["xkb_layout_names"], self.before["xkb_layout_names"])
        # Our keyboard's keymap, handed back by sway, is never taken for the user's.
        self.assertEqual([m for m in host.messages() if m.startswith("keyboard layout now")], [])

    def test_a_layout_switch_sent_to_every_virtual_keyboard_does_not_move_our_keys(self):
        self.skipTest("the driver's case")


if __name__ == "__main__":
    sway.skip_if_missing()
    if not SINK or not DRIVER:
        print("QUORVEL_WL_TEXT_SINK and QUORVEL_WL_OWN_KEYS must name the test programs")
        sys.exit(1)
    HOST = sys.argv[1]
    unittest.main(argv=[sys.argv[0]])
