"""A phone text of many more distinct characters than there are keys of our own, on an X
server: it arrives whole and in order in a real GTK 3 application, no key is left down, the
keymap of our device changes only a few times a second and never holds more keys of our own
than the pool has.

Real pieces: Xvfb, the host's records fed into it through XTest (the XTEST slave named as the
host's device), a GtkTextView with the focus, and another X client watching our device's
keymap (xkb_desk keymaps). Nothing here asks the host what it bound."""

import os
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import own_keys_watch  # noqa: E402
import test_active_layout as desk  # noqa: E402

# The most changes of our device's keymap in any one second: a key takes a new character
# only 200 ms after its last release, and a text of distinct characters needs every key anew
# in each piece after the first.
MOST_CHANGES_PER_SECOND = 5


class ManyDistinctCharacters(unittest.TestCase):
    # (ms the server reads each record late, distinct characters, first block): a late server
    # makes the host wait for it before each key is given its next character. Arrows and
    # math signs have older named keysyms that GTK reads as other characters than xkbcommon
    # does (U+223C as U+2245): their keys must give the code point itself.
    CASES = [(0, 300, 0), (10, 120, 0), (0, 300, 0x2190)]

    def test_order_no_key_left_down_and_keymap_changes_bounded(self):
        desk.need("xinput")
        for late, count, start in self.CASES:
            with self.subTest(late=late, count=count, start=hex(start)):
                self.run_case(late, count, start)

    def run_case(self, late, count, start):
        xserver = desk.XServer(self)
        watch = own_keys_watch.KeymapWatch(self, xserver, desk.DESK, desk.XTEST_KEYBOARD)
        host = desk.start_host(self, {**xserver.env,
                                      "QUORVEL_TEST_X11_DEVICE": desk.XTEST_KEYBOARD})
        desk.Bridge(self, xserver, host.sim_node, late=late, judge=False)
        window = desk.GtkTextView(self, xserver)
        phone = desk.Phone(host)
        self.addCleanup(phone.close)
        text = "Go " + own_keys_watch.outside_characters(count, start=start) + " done"
        phone.type(text)
        try:
            desk.wait_until(lambda: len(window.text()) >= len(text), timeout=60,
                            what="every character")
        finally:
            got = window.text()
            first = next((i for i, (a, b) in enumerate(zip(got, text)) if a != b),
                         min(len(got), len(text)))
            self.assertEqual(got, text, "first difference at %d: %r" % (first, got[first:first + 5]))
        self.assertEqual(own_keys_watch.key_faults(host.events()), [])
        pool = min(32, watch.spare)
        seen = watch.summary()
        self.assertGreater(seen["changes"], count // pool)  # the text was bound a piece at a time
        self.assertLessEqual(seen["keys"], pool, seen)
        self.assertLessEqual(seen["in_use"], pool, seen)
        self.assertLessEqual(seen["per_second"], MOST_CHANGES_PER_SECOND, seen)
        self.assertFalse([m for m in host.messages() if "cannot type" in m])
        phone.close()
        host.cleanup()


if __name__ == "__main__":
    desk.HOST, desk.DESK = sys.argv[1:3]
    del sys.argv[1:3]
    unittest.main(verbosity=2)
