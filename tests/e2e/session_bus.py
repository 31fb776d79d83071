"""A private D-Bus session bus for the host's tray; hostrun drives the menu on it with the
real gdbus client."""

import os
import shutil
import subprocess
import tempfile
import time


def available():
    return bool(shutil.which("dbus-daemon") and shutil.which("gdbus"))


def start(test):
    """Starts a private bus for the test case (stopped and removed with its clean-ups);
    returns its address."""
    d = tempfile.mkdtemp(prefix="qv-bus-")
    test.addCleanup(shutil.rmtree, d, True)
    bus = "unix:path=" + os.path.join(d, "bus")
    daemon = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--address=" + bus],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    test.addCleanup(daemon.wait)
    test.addCleanup(daemon.kill)
    deadline = time.monotonic() + 10
    while not os.path.exists(os.path.join(d, "bus")):
        test.assertLess(time.monotonic(), deadline, "the private bus did not start")
        time.sleep(0.02)
    return bus
