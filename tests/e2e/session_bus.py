"""A private D-Bus session bus for the host's tray, and the real gdbus client to drive it:
find the host on the bus, read its menu, click an entry."""

import os
import re
import shutil
import subprocess
import tempfile
import time


def available():
    return bool(shutil.which("dbus-daemon") and shutil.which("gdbus"))


def gdbus(bus, *args):
    env = dict(os.environ, DBUS_SESSION_BUS_ADDRESS=bus)
    p = subprocess.run(["gdbus", "call", "--session", *args], capture_output=True, text=True,
                       env=env, timeout=20)
    if p.returncode != 0:
        raise AssertionError("gdbus %s failed: %s" % (args, p.stderr))
    return p.stdout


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


def name_of(bus, pid):
    """The unique bus name whose process is `pid`."""
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        names = re.findall(r"'(:[0-9.]+)'", gdbus(bus, "--dest", "org.freedesktop.DBus",
                                                  "--object-path", "/org/freedesktop/DBus",
                                                  "--method", "org.freedesktop.DBus.ListNames"))
        for n in names:
            try:
                out = gdbus(bus, "--dest", "org.freedesktop.DBus", "--object-path",
                            "/org/freedesktop/DBus", "--method",
                            "org.freedesktop.DBus.GetConnectionUnixProcessID", n)
            except AssertionError:
                continue
            if int(re.search(r"uint32 (\d+)", out).group(1)) == pid:
                return n
        time.sleep(0.1)
    raise AssertionError("process %d is not on the bus" % pid)


def menu_layout(bus, name):
    return gdbus(bus, "--dest", name, "--object-path", "/MenuBar", "--method",
                 "com.canonical.dbusmenu.GetLayout", "--", "0", "-1", "@as []")


def menu_item_id(bus, name, label, timeout=20.0):
    """The id of the menu entry with this label, once the menu shows it (a host that has just
    joined the bus may still be filling its menu); None when it never appears."""
    deadline = time.monotonic() + timeout
    while True:
        m = re.search(r"\((\d+), \{'label': <'" + re.escape(label) + "'>", menu_layout(bus, name))
        if m or time.monotonic() > deadline:
            return int(m.group(1)) if m else None
        time.sleep(0.05)


def click(bus, name, item_id):
    gdbus(bus, "--dest", name, "--object-path", "/MenuBar", "--method",
          "com.canonical.dbusmenu.Event", "--", str(item_id), "clicked", "<''>", "0")
