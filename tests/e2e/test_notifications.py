"""Desktop notifications through a real notification daemon: dunst on the session bus of a
private X display. After a phone's "pair.begin" the daemon holds a notification with the
pairing code, a code that stops working leaves the screen at once, and the tray's About entry
raises the About text; each is read back with `dunstctl history` and compared with the exact
texts. The host runs the real "notify-send" through a wrapper that records each finished run,
so a test waits for the run it needs rather than for time to pass."""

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
CODE_SUFFIX = "\nEnter this on your phone within 10 minutes."

# Runs the real notification program, then records the finished run (its arguments, each
# ended by a NUL) in a file of its own, named so that the names sort in the order of the ends.
RECORDING_NOTIFY = """#!/bin/sh
%s "$@"
status=$?
tmp="$QV_NOTIFY_RUNS/.run.$$"
printf '%%s\\0' "$@" > "$tmp"
mv "$tmp" "$QV_NOTIFY_RUNS/run.$(date +%%s%%N).$$"
exit $status
"""


def shown(n):
    """What the user sees of a notification taken from dunst's history."""
    return n["appname"], n["summary"], n["body"], n["timeout"]


class Notifications(unittest.TestCase):
    def setUp(self):
        missing = desktop.missing_programs(desktop.TOOLS + NOTIFY_PROGRAMS)
        if missing:
            self.skipTest("not installed (scripts/install-deps.sh installs them): %s" % missing)
        self.desk = desktop.Desktop()
        self.addCleanup(self.desk.close)
        self.desk.spawn("dunst", ["dunst"])
        self.poll(lambda: "org.freedesktop.Notifications" in self.desk.names(), "dunst on the bus")
        self.runs_dir = os.path.join(self.desk.dir, "notify-runs")
        bindir = os.path.join(self.desk.dir, "notify-bin")
        os.makedirs(self.runs_dir)
        os.makedirs(bindir)
        wrapper = os.path.join(bindir, "notify-send")
        with open(wrapper, "w") as f:
            f.write(RECORDING_NOTIFY % shutil.which("notify-send", path="/usr/bin:/bin"))
        os.chmod(wrapper, 0o755)
        env = dict(self.desk.host_env(), PATH=bindir + ":/usr/bin:/bin", QV_NOTIFY_RUNS=self.runs_dir)
        self.host = hostrun.Host(BINARY, args=["-tray"], env=env)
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

    def runs(self):
        """The arguments of every notification program run that has ended, in order."""
        runs = []
        for name in sorted(n for n in os.listdir(self.runs_dir) if n.startswith("run.")):
            with open(os.path.join(self.runs_dir, name), encoding="utf-8") as f:
                runs.append(f.read().split("\0")[:-1])
        return runs

    def finished_run(self, body, what):
        """Waits until a notification program run with this body has ended (the daemon has
        taken its notification) and returns its arguments."""
        return self.poll(lambda: next((r for r in self.runs() if r[-1] == body), None), what)

    def test_pairing_code_and_about_reach_the_daemon_with_their_exact_texts(self):
        with peer.PhoneConnection.connect("127.0.0.1", self.host.port, timeout=WAIT) as c:
            self.assertEqual(c.pair_begin(peer.PhoneState(name="Notified Phone")).get("t"), "pair.hi")
            code = self.host.code(timeout=WAIT)
            n = self.take_notification(0)
        # The timeout in microseconds: the code's 10 minutes.
        self.assertEqual(shown(n), ("Quorvel Host", "Quorvel pairing code", code + CODE_SUFFIX, 600_000_000))

        # The phone left mid-pairing: the code no longer works, and a notice says so where it
        # was shown (shown anew, as the user had closed the code's).
        self.host.wait_line("QV1: pairing code retired — phone disconnected mid-pairing", timeout=WAIT)
        self.assertEqual(shown(self.take_notification(1)), (
            "Quorvel Host", "Quorvel",
            "The phone disconnected before pairing finished — the pairing code is no longer valid.", 600_000_000))

        # The About entry of the tray's menu, clicked over the bus as a panel does.
        name = self.desk.bus_name_of(self.host.proc.pid)
        self.desk.menu_click(name, "About Quorvel Host")
        self.host.wait_line("About: Quorvel Host 1.1.1 (support@quorvel.app)", timeout=WAIT)
        self.assertEqual(shown(self.take_notification(2)), (
            "Quorvel Host", "Quorvel Host", "Version 1.1.1\nsupport@quorvel.app\nWi-Fi required · internet never used",
            600_000_000))
        self.assertEqual(hostrun.sanitizer_reports(self.host), [])

    def test_a_code_that_stops_working_leaves_the_screen_at_once_and_the_next_replaces_it(self):
        with peer.PhoneConnection.connect("127.0.0.1", self.host.port, timeout=WAIT) as c:
            phone = peer.PhoneState(name="Notified Phone")
            self.assertEqual(c.pair_begin(phone).get("t"), "pair.hi")
            first = self.host.code(timeout=WAIT)
            self.finished_run(first + CODE_SUFFIX, "the first code's notification")
            self.poll(lambda: self.count("displayed") == 1, "the first code shown by dunst")
            # A cancel retires it: its notification says so at once, before any new code is
            # asked for (it never waits for the next code's turn).
            c.send_json({"t": "pair.cancel"})
            withdrawn = self.finished_run(
                "Pairing was cancelled on the phone — the pairing code is no longer valid.",
                "the retired code's notification to be withdrawn")
            self.assertEqual(withdrawn[-2], "Quorvel")
            self.assertEqual(self.count("displayed"), 1)
            # The next request makes a new code, shown when the 5 s since the first are up, in
            # place of the same notification.
            self.assertEqual(c.pair_begin(phone).get("t"), "pair.hi")
            self.poll(lambda: self.host.code(timeout=WAIT) != first, "a new code")
            second = self.host.code(timeout=WAIT)
            self.finished_run(second + CODE_SUFFIX, "the second code's notification")
            self.host.wait_line("  │    %s    │   Pairing code — enter it on your phone" % second, timeout=WAIT)
            self.assertEqual(self.count("displayed"), 1)
            n = self.take_notification(0)
        self.assertEqual(n["body"], second + CODE_SUFFIX)
        # The code, what became of it and the next code, each replacing the one before.
        runs = [r for r in self.runs() if r[-2] in ("Quorvel pairing code", "Quorvel")]
        self.assertEqual([r[-1] for r in runs[:3]], [first + CODE_SUFFIX, withdrawn[-1], second + CODE_SUFFIX])
        replaced = [[a for a in r if a.startswith("--replace-id=")] for r in runs[:3]]
        self.assertEqual(replaced[0], [])
        self.assertEqual(len(replaced[1]), 1)
        self.assertEqual(replaced[2], replaced[1])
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
