"""Desktop notifications through a real notification daemon: dunst on the session bus of a
private X display. After a phone's "pair.begin" the daemon holds a notification with the
pairing code, and the tray's About entry raises the About text; both are read back with
`dunstctl history` and compared with the exact texts."""

import json
import os
import shutil
import subprocess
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
WAIT = 60  # seconds; generous, for a loaded machine and sanitizer builds of the host

NOTIFY_PROGRAMS = ["dunst", "dunstctl", "busctl", "dbus-send", "notify-send"]


class Notifications(unittest.TestCase):
    def setUp(self):
        missing = desktop.missing_programs(desktop.TOOLS + NOTIFY_PROGRAMS)
        if missing:
            self.skipTest("not installed (scripts/install-deps.sh installs them): %s" % missing)
        self.desk = desktop.Desktop()
        self.addCleanup(self.desk.close)
        self.desk.spawn("dunst", ["dunst"])
        self.poll(lambda: "org.freedesktop.Notifications" in self.desk.names(), "dunst on the bus")
        self.host = hostrun.Host(BINARY, args=["-tray"], env=self.desk.host_env())
        self.addCleanup(self.host.cleanup)
        self.host.wait_listening(timeout=WAIT)

    def report(self):
        return self.desk.report(getattr(self, "host", None))

    def poll(self, condition, what):
        return desktop.poll(condition, WAIT, what, self.report)

    def dunstctl(self, *args):
        p = subprocess.run(["dunstctl", *args], capture_output=True, text=True, env=self.desk.env,
                           timeout=30)
        self.assertEqual(p.returncode, 0, "dunstctl %s: %s\n%s" % (args, p.stderr, self.report()))
        return p.stdout

    def count(self, which):
        return int(self.dunstctl("count", which).strip())

    def take_notification(self, seen):
        """Waits until dunst shows a notification, moves it to its history (which then holds
        `seen` + 1) and returns the newest history entry's fields."""
        self.poll(lambda: self.count("displayed") == 1, "a notification shown by dunst")
        self.dunstctl("close-all")
        self.poll(lambda: self.count("history") == seen + 1, "the notification in dunst's history")
        history = json.loads(self.dunstctl("history"))
        entries = history["data"][0]
        self.assertEqual(len(entries), seen + 1, entries)
        return {k: v["data"] for k, v in entries[0].items()}

    def test_pairing_code_and_about_reach_the_daemon_with_their_exact_texts(self):
        with peer.PhoneConnection.connect("127.0.0.1", self.host.port, timeout=WAIT) as c:
            self.assertEqual(c.pair_begin(peer.PhoneState(name="Notified Phone")).get("t"), "pair.hi")
            code = self.host.code(timeout=WAIT)
            n = self.take_notification(0)
        self.assertEqual(n["appname"], "Quorvel Host")
        self.assertEqual(n["summary"], "Quorvel pairing code")
        self.assertEqual(n["body"], code + "\nEnter this on your phone within 10 minutes.")
        self.assertEqual(n["timeout"], 600_000_000)  # microseconds: the code's 10 minutes

        # The About entry of the tray's menu, clicked over the bus as a panel does.
        name = self.desk.bus_name_of(self.host.proc.pid)
        self.desk.menu_click(name, "About Quorvel Host")
        self.host.wait_line("About: Quorvel Host 1.1.1 (support@quorvel.app)", timeout=WAIT)
        n = self.take_notification(1)
        self.assertEqual(n["appname"], "Quorvel Host")
        self.assertEqual(n["summary"], "Quorvel Host")
        self.assertEqual(n["body"], "Version 1.1.1\nsupport@quorvel.app\nWi-Fi required · internet never used")
        self.assertEqual(n["timeout"], 600_000_000)
        self.assertEqual(hostrun.sanitizer_reports(self.host), [])

    def notify_programs_running(self):
        """notify-send processes the host started that have not ended yet."""
        pid = self.host.proc.pid
        running = 0
        for task in os.listdir("/proc/%d/task" % pid):
            try:
                with open("/proc/%d/task/%s/children" % (pid, task)) as f:
                    for child in f.read().split():
                        with open("/proc/%s/comm" % child) as comm:
                            running += comm.read().strip() == "notify-send"
            except OSError:
                pass
        return running

    def test_a_new_code_replaces_the_notification_on_screen(self):
        with peer.PhoneConnection.connect("127.0.0.1", self.host.port, timeout=WAIT) as c:
            phone = peer.PhoneState(name="Notified Phone")
            self.assertEqual(c.pair_begin(phone).get("t"), "pair.hi")
            first = self.host.code(timeout=WAIT)
            self.poll(lambda: self.count("displayed") == 1, "the first code shown by dunst")
            # A cancel retires it; the next request makes a new code, shown when the 5 s since
            # the first are up, in place of the first.
            c.send_json({"t": "pair.cancel"})
            self.assertEqual(c.pair_begin(phone).get("t"), "pair.hi")
            self.poll(lambda: self.host.code(timeout=WAIT) != first, "a new code")
            second = self.host.code(timeout=WAIT)
            self.host.wait_line("  │    %s    │   Pairing code — enter it on your phone" % second, timeout=WAIT)
            self.poll(lambda: self.notify_programs_running() == 0, "the notification program to end")
            self.assertEqual(self.count("displayed"), 1)
            n = self.take_notification(0)
        self.assertEqual(n["body"], second + "\nEnter this on your phone within 10 minutes.")
        self.assertEqual(hostrun.sanitizer_reports(self.host), [])

    def test_a_second_host_for_the_same_directory_says_so_and_ends(self):
        env = dict(self.desk.host_env(), HOME=self.host.dir, XDG_CONFIG_HOME=self.host.config,
                   QUORVEL_SIM_UINPUT=self.host.sim_node)
        status, _, err, d = hostrun.run(BINARY, ["-tray"], env=env, timeout=WAIT)
        self.addCleanup(shutil.rmtree, d, True)
        self.assertEqual(status, 1, err)
        n = self.take_notification(0)
        self.assertEqual(n["appname"], "Quorvel Host")
        self.assertEqual(n["summary"], "Quorvel Host is already running")
        self.assertEqual(n["body"], "It is listening on port %d; this copy exits." % self.host.port)


if __name__ == "__main__":
    BINARY = sys.argv.pop(1)
    unittest.main(verbosity=2)
