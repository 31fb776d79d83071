"""What a run on another input source costs under GNOME Shell 43, beside the same run on the
source in effect.

GNOME Shell runs headless as the tests run it (tests/desktop/gnome_shell.py), with us,ru as its
sources; the host's device records are fed to it as they are written, and a focused GTK text
view receives the text. "Привет, как дела?" is typed PASSES times with us in effect (each run
switches to ru with the user's shortcut and back) and PASSES times with ru in effect (no
switch); each time runs from the phone's text to the whole text in the view. With "x11" as a
third argument, GNOME Shell runs as an X11 session on an Xvfb of its own
(tests/desktop/test_gnome_x11_sources.py).

Usage (inside a private network namespace; gnome-shell, ibus and Xvfb installed, as
scripts/install-deps.sh --tests does):
  tests/e2e/netns-run /usr/bin/python3 bench/layout/bench_gnome_switch.py \\
      build/src/app/quorvel-host-sim build/tests/desktop/xkb_desk [x11]
"""

import io
import os
import re
import statistics
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "tests", "desktop"))
import gnome_shell  # noqa: E402
import test_active_layout as desk  # noqa: E402
import test_gnome_sources as t  # noqa: E402
import test_gnome_x11_sources as t11  # noqa: E402

TEXT = "Привет, как дела?"
PASSES = 9


class Tee(io.TextIOBase):
    """stderr as it was, with a copy kept to read the times back."""

    def __init__(self, out):
        self.out, self.kept = out, []

    def write(self, s):
        self.kept.append(s)
        return self.out.write(s)


def main():
    desk.HOST, desk.DESK = sys.argv[1:3]
    session = sys.argv[3] if len(sys.argv) > 3 else "wayland"
    if gnome_shell.missing(session):
        print("not installed: " + " ".join(gnome_shell.missing(session)))
        return 1
    module, case = (t11, t11.GnomeX11Sources) if session == "x11" else (t, t.GnomeSources)
    module.CASES = [(t.US_RU, ("xkb", "us"), None, [TEXT] * PASSES, True),
                    (t.US_RU, ("xkb", "ru"), None, [TEXT] * PASSES, True)]
    tee = Tee(sys.stderr)
    sys.stderr = tee
    result = unittest.TextTestRunner(stream=tee, verbosity=1).run(
        unittest.TestSuite([case("test_switches_with_the_shortcut_and_back")]))
    sys.stderr = tee.out
    if not result.wasSuccessful():
        return 1
    times = {"us": [], "ru": []}
    for line in "".join(tee.kept).splitlines():
        m = re.search(r"under (us|ru): .*: ([0-9.]+) s$", line)
        if m:
            times[m.group(1)].append(float(m.group(2)))
    for user, what in (("us", "switched to ru and back"), ("ru", "on the source in effect")):
        got = times[user]
        if not got:
            print("no times for %s" % user)
            return 1
        print("%-26s first %.2f s, then median %.3f s (min %.3f, max %.3f) over %d" % (
            what, got[0], statistics.median(got[1:] or got), min(got), max(got), len(got)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
