"""The host in tray mode on a private session bus: its menu read over D-Bus with the real
gdbus client, a paired phone appearing in it, and Quit ending the process with status 0."""

import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(ROOT, "tools", "phone"))
import hostrun  # noqa: E402
from qv1phone import peer  # noqa: E402

BINARY = None


def gdbus(bus, *args):
    env = dict(os.environ, DBUS_SESSION_BUS_ADDRESS=bus)
    p = subprocess.run(["gdbus", "call", "--session", *args], capture_output=True, text=True,
                       env=env, timeout=20)
    if p.returncode != 0:
        raise AssertionError("gdbus %s failed: %s" % (args, p.stderr))
    return p.stdout


@unittest.skipUnless(shutil.which("dbus-daemon") and shutil.which("gdbus"),
                     "dbus-daemon and gdbus (libglib2.0-bin) are needed")
class TrayBinary(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="qv-bus-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.bus = "unix:path=" + os.path.join(self.dir, "bus")
        self.daemon = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--address=" + self.bus],
                                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(self.daemon.wait)
        self.addCleanup(self.daemon.kill)
        deadline = time.monotonic() + 10
        while not os.path.exists(os.path.join(self.dir, "bus")):
            self.assertLess(time.monotonic(), deadline, "the private bus did not start")
            time.sleep(0.02)
        self.host = hostrun.Host(BINARY, args=["-tray"], env={"DBUS_SESSION_BUS_ADDRESS": self.bus})
        self.addCleanup(self.host.cleanup)
        self.host.wait_listening()
        self.host.wait_for(lambda m: m.startswith("Tray: no StatusNotifierWatcher"), what="the tray")
        self.name = self.host_bus_name()

    def host_bus_name(self):
        """The unique bus name whose process is the host."""
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            names = re.findall(r"'(:[0-9.]+)'", gdbus(self.bus, "--dest", "org.freedesktop.DBus",
                                                      "--object-path", "/org/freedesktop/DBus",
                                                      "--method", "org.freedesktop.DBus.ListNames"))
            for n in names:
                try:
                    out = gdbus(self.bus, "--dest", "org.freedesktop.DBus", "--object-path",
                                "/org/freedesktop/DBus", "--method",
                                "org.freedesktop.DBus.GetConnectionUnixProcessID", n)
                except AssertionError:
                    continue
                if int(re.search(r"uint32 (\d+)", out).group(1)) == self.host.proc.pid:
                    return n
            time.sleep(0.1)
        raise AssertionError("the host is not on the bus")

    def layout(self):
        return gdbus(self.bus, "--dest", self.name, "--object-path", "/MenuBar", "--method",
                     "com.canonical.dbusmenu.GetLayout", "--", "0", "-1", "@as []")

    def item_id(self, label):
        m = re.search(r"\((\d+), \{'label': <'" + re.escape(label) + "'>", self.layout())
        self.assertIsNotNone(m, "no menu entry %r" % label)
        return int(m.group(1))

    def test_menu_shows_the_port_and_a_paired_phone_then_quit_exits_0(self):
        self.assertIn("'label': <'Listening on port %d'>" % self.host.port, self.layout())
        phone = peer.PhoneState(name="Desk_Phone", plat="android")
        with peer.PhoneConnection.connect("127.0.0.1", self.host.port, timeout=10) as c:
            c.pair(phone, lambda: self.host.code())
        # The row shows the phone; its underscore is doubled so it is not read as a mnemonic.
        deadline = time.monotonic() + 10
        while "Desk__Phone" not in self.layout():
            self.assertLess(time.monotonic(), deadline, self.layout())
            time.sleep(0.05)
        quit_id = self.item_id("Quit")
        gdbus(self.bus, "--dest", self.name, "--object-path", "/MenuBar", "--method",
              "com.canonical.dbusmenu.Event", "--", str(quit_id), "clicked", "<''>", "0")
        self.assertEqual(self.host.proc.wait(timeout=20), 0)


if __name__ == "__main__":
    BINARY = sys.argv.pop(1)
    unittest.main(verbosity=2)
