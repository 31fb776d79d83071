"""An X server (Xvfb) of the test's own, on a display number it picks itself, stopped when the
test ends."""

import os
import shutil
import subprocess
import unittest


class Xvfb:
    def __init__(self, test, *programs):
        """Skips the test when Xvfb or one of `programs` (the tools it drives the server
        with) is not installed."""
        missing = [p for p in ("Xvfb",) + programs if shutil.which(p) is None]
        if missing:
            raise unittest.SkipTest("not installed: " + " ".join(missing))
        r, w = os.pipe()
        self.proc = subprocess.Popen(["Xvfb", "-displayfd", str(w), "-nolisten", "tcp", "-noreset"],
                                     pass_fds=(w,), stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
        os.close(w)
        with os.fdopen(r) as f:
            self.display = ":" + f.readline().strip()
        test.addCleanup(self.stop)
        self.env = {"DISPLAY": self.display, "PATH": "/usr/bin:/bin"}

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait(timeout=10)
