"""The tray in the panels users run, driven like a user does: lxqt-panel or xfce4-panel (the
argument after the binary) under Xvfb on a private session bus, each with its own
StatusNotifierWatcher. The host's item is registered with the panel's watcher whichever starts
first; its blue icon shows in the panel; a real right-click opens the menu the panel draws from
the host's dbusmenu and real key presses choose "Pair a phone…" (a fresh code) and "Quit" (the
host ends with status 0 and the item leaves the watcher)."""

import os
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(ROOT, "tools", "phone"))
import desktop  # noqa: E402
import hostrun  # noqa: E402
from qv1phone import peer  # noqa: E402

BINARY = None
PANEL = None

# The icon's square is filled with this blue; the panels scale it, so allow some blending.
BLUE = (0x3D, 0x5B, 0xFF)
TOLERANCE = 24
# A 22-pixel icon has a few hundred blue pixels; a few dozen already rule out noise.
MIN_BLUE_PIXELS = 40
# The menu's six rows are over a hundred pixels high in both panels; an empty frame is not.
MIN_MENU_ROWS = 60
PANEL_WINDOW = {"lxqt": "LXQt Panel", "xfce": "xfce4-panel"}

# Key presses from the menu just opened with the pointer (nothing chosen yet). Disabled rows
# (port, Wi-Fi note) and separators are skipped by both toolkits, so the first Down lands on
# "Pair a phone…"; Up from nothing wraps to the last entry, "Quit".
PAIR_KEYS = ["Down", "Return"]
QUIT_KEYS = ["Up", "Return"]

WAIT = 60  # seconds; generous, for a loaded machine and sanitizer builds of the host


class PanelTray(unittest.TestCase):
    def setUp(self):
        missing = desktop.missing_programs(desktop.TOOLS + desktop.PANEL_PROGRAMS[PANEL])
        if missing:
            self.skipTest("not installed (scripts/install-deps.sh installs them): %s" % missing)
        self.desk = desktop.Desktop()
        self.addCleanup(self.desk.close)
        self.host = None
        self.geometry = None

    # -- helpers ---------------------------------------------------------------

    def report(self):
        return self.desk.report(self.host)

    def poll(self, condition, what, timeout=WAIT):
        return desktop.poll(condition, timeout, what, self.report)

    def start_host(self):
        self.host = hostrun.Host(BINARY, args=["-tray"], env=self.desk.host_env())
        self.addCleanup(self.host.cleanup)
        self.host.wait_listening(timeout=WAIT)
        self.item = self.desk.bus_name_of(self.host.proc.pid)
        # The host builds its menu on a task of its own, Quit last; a user reaches for the
        # menu once it is complete. The panel may have read it earlier, so it has to follow
        # the host's layout updates to draw it whole.
        self.desk.menu_item_id(self.item, "Quit", timeout=WAIT)

    def start_panel(self):
        self.desk.start_panel(PANEL)

        def placed():
            g = self.desk.window_geometry(PANEL_WINDOW[PANEL])
            if g and g[0] == 0 and g[1] == 0 and g[2] == self.desk.width and g[3] >= desktop.PANEL_SIZE:
                return g
            return None
        self.geometry = self.poll(placed, "the panel at the top of the screen")
        self.poll(lambda: self.desk.watcher_items() is not None, "the panel's StatusNotifierWatcher")

    def panel_blue(self, shot):
        _, y, _, h = self.geometry
        return shot.find(BLUE, TOLERANCE, top=y, bottom=y + h)

    def registered(self):
        items = self.desk.watcher_items() or []
        return [i for i in items if i == self.item or i.startswith(self.item + "/")]

    def wait_icon(self):
        """Waits for the icon's blue in the panel; returns the middle of the blue area."""
        blue = self.poll(lambda: (lambda b: b if len(b) >= MIN_BLUE_PIXELS else None)(
            self.panel_blue(self.desk.screenshot())), "the icon's blue in the panel")
        xs = sorted(x for x, _ in blue)
        ys = sorted(y for _, y in blue)
        return xs[len(xs) // 2], ys[len(ys) // 2]

    def menu_keys(self, where, keys):
        """Right-clicks the icon at `where`, waits until the panel's menu is drawn below the
        panel and no longer changes, then presses `keys`."""
        _, y, _, h = self.geometry
        below = y + h
        # The pointer rests away from the icon first, so neither a tooltip nor an earlier
        # menu is on the screen; moving and clicking in one run leaves no time for a tooltip.
        self.desk.xdotool("mousemove", "--sync", str(self.desk.width - 1), str(self.desk.height - 1))
        self.poll(lambda: self.desk.screenshot().lit_rows(top=below) == 0, "nothing drawn below the panel")
        self.desk.xdotool("mousemove", "--sync", str(where[0]), str(where[1]), "click", "3")
        last = [None]

        def drawn_and_settled():
            # Whole (not a frame still waiting for its entries) and no longer changing.
            shot = self.desk.screenshot()
            rows = shot.rgb[below * shot.width * 3:]
            settled = shot.lit_rows(top=below) >= MIN_MENU_ROWS and rows == last[0]
            last[0] = rows
            return settled
        self.poll(drawn_and_settled, "the panel's menu")
        self.desk.xdotool("key", "--delay", "150", *keys)

    def code_box_line(self, code):
        return "  │    %s    │   Pairing code — enter it on your phone" % code

    def wait_new_code(self, old):
        def fresh():
            try:
                with open(self.host.code_file) as f:
                    text = f.read()
            except FileNotFoundError:
                return None
            return text if text and text != old else None
        code = self.poll(fresh, "a fresh pairing code")
        self.host.wait_line(self.code_box_line(code), timeout=WAIT)
        return code

    def pair_via_menu(self, previous_code=None):
        """Chooses "Pair a phone…" in the panel's menu; returns where the icon is."""
        where = self.wait_icon()
        self.menu_keys(where, PAIR_KEYS)
        self.wait_new_code(previous_code)
        return where

    def quit_via_menu(self, where):
        self.menu_keys(where, QUIT_KEYS)
        self.assertEqual(self.host.proc.wait(timeout=WAIT), 0, self.report())
        self.poll(lambda: not self.registered(), "the item to leave the watcher")
        self.poll(lambda: len(self.panel_blue(self.desk.screenshot())) == 0, "the icon to leave the panel")
        self.assertEqual(hostrun.sanitizer_reports(self.host), [])

    # -- tests -----------------------------------------------------------------

    def test_panel_first_then_host_menu_pairs_and_quits(self):
        self.start_panel()
        self.assertEqual(self.panel_blue(self.desk.screenshot()), [], "blue in the panel before the host")
        self.start_host()
        self.poll(self.registered, "the host's item in the watcher")
        self.host.wait_line("Tray: registered with the StatusNotifierWatcher", timeout=WAIT)
        # A phone's pairing request makes a code; the menu's entry replaces the live code.
        with peer.PhoneConnection.connect("127.0.0.1", self.host.port, timeout=WAIT) as c:
            self.assertEqual(c.pair_begin(peer.PhoneState(name="Panel Phone")).get("t"), "pair.hi")
            where = self.pair_via_menu(previous_code=self.host.code(timeout=WAIT))
        self.quit_via_menu(where)

    def test_host_first_registers_when_the_panel_starts(self):
        # Autostart's log-in race: the host is up before any watcher exists.
        self.start_host()
        self.host.wait_for(lambda m: m.startswith("Tray: no StatusNotifierWatcher"), timeout=WAIT,
                           what="the host to find no watcher")
        self.start_panel()
        self.poll(self.registered, "the host's item in the watcher that started later")
        self.host.wait_line("Tray: registered with the StatusNotifierWatcher", timeout=WAIT)
        self.quit_via_menu(self.pair_via_menu())


if __name__ == "__main__":
    BINARY = sys.argv.pop(1)
    PANEL = sys.argv.pop(1)
    unittest.main(verbosity=2)
