"""The host in tray mode on a private session bus: its menu read over D-Bus with the real
gdbus client, a paired phone appearing in it, and Quit ending the process with status 0."""

import os
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(ROOT, "tools", "phone"))
import hostrun  # noqa: E402
import session_bus  # noqa: E402
from qv1phone import peer  # noqa: E402

BINARY = None


@unittest.skipUnless(session_bus.available(), "dbus-daemon and gdbus (libglib2.0-bin) are needed")
class TrayBinary(unittest.TestCase):
    def setUp(self):
        self.bus = session_bus.start(self)
        self.host = hostrun.Host(BINARY, args=["-tray"], env={"DBUS_SESSION_BUS_ADDRESS": self.bus})
        self.addCleanup(self.host.cleanup)
        self.host.wait_listening()
        self.host.wait_for(lambda m: m.startswith("Tray: no StatusNotifierWatcher"), what="the tray")
        self.name = hostrun.bus_name_of(self.bus, self.host.proc.pid)

    def layout(self):
        return hostrun.menu_layout(self.bus, self.name)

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
        hostrun.menu_click(self.bus, self.name, "Quit")
        self.assertEqual(self.host.proc.wait(timeout=20), 0)


if __name__ == "__main__":
    BINARY = sys.argv.pop(1)
    unittest.main(verbosity=2)
