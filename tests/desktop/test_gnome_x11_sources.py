"""The host switches GNOME's input source for a run with the user's own shortcut under GNOME
Shell 43 as an X11 session (gnome_shell.GnomeShell on an Xvfb of its own), as it does under
GNOME on Wayland (test_gnome_sources, whose case runner this shares): our device's records are
fed to the shell as they are written and reach the X server through XTest, and what arrives is
judged by a GTK text view with the focus, an X client that decodes with the keymap and group
the server hands it. The user's source is in effect again after every text.

What GNOME Shell does on X11 that matters here: it locks the server's keyboard group back to
its own source within tens of milliseconds whenever another client locks another group (a
run switched that way arrives as "Ghbdtn" for "Привет"), and after its own switch it holds the
keyboard for some tens of milliseconds more, until its input method has the new source (a key
read then goes to the shell, not to the view)."""

import os
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import gnome_shell  # noqa: E402
import test_active_layout as desk  # noqa: E402
import test_gnome_sources as wayland  # noqa: E402

# As test_gnome_sources reads them.
W = wayland
CASES = [
    W.Case(W.US_RU, W.US, W.RU, W.RU_TEXTS),
    W.Case(W.US_RU, W.RU, W.US, W.RU_TEXTS),
    # Three sources, the second in effect: a Russian run goes to the third and back to de; then
    # with the phone's Shift held, let go of around the shortcut.
    W.Case("[('xkb','us'),('xkb','de'),('xkb','ru')]", W.DE, W.RU, W.DE_TEXTS,
           held=W.SHIFT_BIT, held_texts=W.SHIFTED_TEXTS),
    # The user's own shortcut, rebound.
    W.Case(W.US_RU, W.US, W.RU, W.RU_TEXTS, shortcut=("['<Shift><Alt>space']", (W.SHIFT, W.ALT))),
]


class GnomeX11Sources(wayland.GnomeSources):
    GNOME_SESSION = "x11"

    def test_switches_with_the_shortcut_and_back(self):
        gnome_shell.skip_if_missing(self.GNOME_SESSION)
        for case in CASES:
            with self.subTest(sources=case.sources, user=case.user,
                              shortcut=case.shortcut and case.shortcut[0], held=case.held):
                self.run_case(case)
                self.doCleanups()

    def test_unbound_shortcut_types_the_other_script_on_keys_of_our_own(self):
        # No switch can reach ru, but on X11 our device may carry keys of its own: the text
        # arrives whole, GNOME's source never moves, and the host says once that the shortcut
        # is unbound.
        shell = gnome_shell.GnomeShell(self, [(wayland.SOURCES, "sources", wayland.US_RU),
                                              (wayland.KEYS, "switch-input-source", "[]")])
        view = self.text_view(shell)
        host, phone = self.start_host(shell)
        for text in wayland.RU_TEXTS * 2:
            self.type_and_see(phone, text, view, text, host, shell)
            self.assertEqual(shell.in_effect(), ("xkb", "us"), self.logs(host, shell))
        messages = host.messages()
        self.assertEqual(sum(wayland.UNBOUND in m for m in messages), 1, self.logs(host, shell))
        self.assertIn("characters outside the keymap: keys of our own (X11 device keymap)",
                      messages)
        self.assertEqual([m for m in messages if "cannot type" in m], [])

    def text_view(self, shell):
        return desk.GtkTextView(self, shell)


if __name__ == "__main__":
    desk.HOST, desk.DESK = sys.argv[1:3]
    del sys.argv[1:3]
    if gnome_shell.missing("x11"):
        # Reported by ctest as skipped, not passed.
        print("SKIP: not installed: " + " ".join(gnome_shell.missing("x11")))
        sys.exit(77)
    unittest.main(verbosity=2)
