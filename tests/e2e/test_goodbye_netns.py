"""The host's end is announced on the network: after Quit in the tray and after SIGTERM or
SIGINT, a browser in another network namespace sees the service removed within seconds (the
goodbye packets of the embedded responder went out before the process ended), and the host
exits with status 0. The same holds for a host that follows a desktop's keyboard layout, whose
watchers run threads of their own: an X server (Xvfb), GNOME's input sources (the GSettings
keyfile backend) and KDE's keyboard service (the stand-in of tests/desktop on a private bus);
the "lastSeen" stamp of a session that just opened is written before the exit.

The host runs in namespace A (host name "desk", no system bus, so the embedded responder
answers); python3-zeroconf browses from namespace B across a veth pair. Exit status 77 (skip)
when namespaces cannot be created.
"""

import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(ROOT, "tests", "discovery"))
sys.path.insert(0, os.path.join(ROOT, "tools", "phone"))
import hostrun  # noqa: E402
import session_bus  # noqa: E402
import sway  # noqa: E402
import netns_fixture as nf  # noqa: E402
from qv1phone import peer  # noqa: E402

BINARY = None
KDE_SERVICE = None  # the KDE keyboard stand-in, when it was built
HOST_ADDRESS = "10.77.5.1"
# Goodbye packets make a browser drop the records about a second after they arrive; without
# them the service stays listed for its records' time to live (over an hour).
REMOVED_WITHIN = 6.0


class Goodbyes(unittest.TestCase):
    ns = None

    def start_host(self, args, env=None):
        """The host in namespace A, as "desk", with no system bus to reach a daemon on."""
        full_env = {"DBUS_SYSTEM_BUS_ADDRESS": "unix:path=/nonexistent"}
        full_env.update(env or {})
        argv = nf.as_desk(self.ns[0], [BINARY, *args])
        host = hostrun.Host(argv[0], args=argv[1:], env=full_env)
        self.addCleanup(host.cleanup)
        host.wait_listening()
        return host

    def browse(self):
        browser = nf.Browser()
        self.addCleanup(browser.close)
        browser.wait("Added", nf.FULL_NAME, timeout=30)
        return browser

    def assert_removed_soon(self, browser, host):
        status = host.proc.wait(timeout=20)
        ended = time.monotonic()
        browser.wait("Removed", nf.FULL_NAME, timeout=REMOVED_WITHIN)
        print("removed %.2f s after the host ended" % (time.monotonic() - ended))
        self.assertEqual(status, 0)
        self.assertEqual(hostrun.sanitizer_reports(host), [])

    def test_termination_signals_withdraw_and_exit_0(self):
        for sig in (signal.SIGTERM, signal.SIGINT):
            with self.subTest(signal=sig.name):
                host = self.start_host(["-no-tray"])
                browser = self.browse()
                host.proc.send_signal(sig)
                self.assert_removed_soon(browser, host)

    @unittest.skipUnless(session_bus.available(),
                         "dbus-daemon and gdbus (libglib2.0-bin) are needed")
    def test_quit_withdraws_and_exits_0(self):
        bus = session_bus.start(self)
        host = self.start_host(["-tray"], env={"DBUS_SESSION_BUS_ADDRESS": bus})
        host.wait_for(lambda m: m.startswith("Tray: no StatusNotifierWatcher"), what="the tray")
        browser = self.browse()
        name = hostrun.bus_name_of(bus, host.proc.pid)
        hostrun.menu_click(bus, name, "Quit")
        self.assert_removed_soon(browser, host)


class DesktopGoodbyes(unittest.TestCase):
    """Hosts following a desktop's layout end on SIGTERM and SIGINT as Quit ends them."""

    ns = None
    start_host = Goodbyes.start_host
    browse = Goodbyes.browse
    assert_removed_soon = Goodbyes.assert_removed_soon

    def follow(self, env, source, workdir=None):
        for sig in (signal.SIGTERM, signal.SIGINT):
            with self.subTest(signal=sig.name):
                host = self.start_host(["-no-tray"], env={**env, "QUORVEL_LAYOUT": ""})
                host.wait_for(lambda m: m.startswith("keyboard layout: ") and (" via %s " % source) in m,
                              what="the layout line")
                browser = self.browse()
                phone = peer.PhoneState(name="Leaving", plat="android")
                with peer.PhoneConnection.connect(HOST_ADDRESS, host.port, timeout=10) as c:
                    c.pair(phone, host.code)
                started = time.time()
                with peer.PhoneConnection.connect(HOST_ADDRESS, host.port, timeout=10) as c:
                    c.open_session(phone)
                    host.proc.send_signal(sig)
                self.assert_removed_soon(browser, host)
                config = env.get("XDG_CONFIG_HOME", host.config)
                with open(os.path.join(config, "quorvel-host", "devices.json")) as f:
                    records = {r["dev"]: r for r in json.load(f)}
                self.assertIn("lastSeen", records[phone.dev])

    @unittest.skipUnless(shutil.which("Xvfb") and shutil.which("setxkbmap"), "needs Xvfb and setxkbmap")
    def test_x_server(self):
        r, w = os.pipe()
        xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(w), "-nolisten", "tcp", "-noreset"],
                                pass_fds=(w,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(w)
        self.addCleanup(lambda: (xvfb.kill(), xvfb.wait(timeout=10)))
        with os.fdopen(r) as f:
            display = ":" + f.readline().strip()
        subprocess.run(["setxkbmap", "-display", display, "-layout", "us,de"], check=True,
                       env={"PATH": "/usr/bin:/bin", "DISPLAY": display})
        self.follow({"DISPLAY": display}, "X11 keyboard group")

    def test_sway(self):
        # The Wayland watcher: the compositor's connection and sway's event socket open.
        compositor = sway.Sway(self, "us,ru")
        self.follow(compositor.env, "Wayland compositor (sway)")

    @unittest.skipUnless(shutil.which("gsettings"), "needs gsettings (libglib2.0-bin)")
    def test_gnome_input_sources(self):
        home = self.temp_dir()
        env = {"GSETTINGS_BACKEND": "keyfile", "XDG_CONFIG_HOME": os.path.join(home, "config"),
               "HOME": home, "PATH": "/usr/bin:/bin"}
        for key, value in (("sources", "[('xkb', 'us'), ('xkb', 'de')]"),
                           ("mru-sources", "[('xkb', 'de'), ('xkb', 'us')]")):
            subprocess.run(["gsettings", "set", "org.gnome.desktop.input-sources", key, value],
                           check=True, env=env)
        # The host reads the keyfile below the configuration directory it shares with GLib.
        self.follow({"GSETTINGS_BACKEND": "keyfile", "HOME": home,
                     "XDG_CONFIG_HOME": os.path.join(home, "config")}, "GNOME input sources")

    @unittest.skipUnless(session_bus.available(), "dbus-daemon and gdbus (libglib2.0-bin) are needed")
    def test_kde_keyboard_service(self):
        if not KDE_SERVICE:
            self.skipTest("the KDE keyboard stand-in was not built")
        bus = session_bus.start(self)
        d = self.temp_dir()
        events = os.path.join(d, "events")
        log = os.path.join(d, "switches.txt")
        open(events, "wb").close()
        open(log, "w").close()
        env = {"DBUS_SESSION_BUS_ADDRESS": bus, "PATH": "/usr/bin:/bin"}
        svc = subprocess.Popen([KDE_SERVICE, "us|US|English (US);de|DE|German", "1", events, log], env=env,
                               stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        self.addCleanup(lambda: (svc.kill(), svc.wait(timeout=10), svc.stdin.close(), svc.stdout.close()))
        self.assertEqual(svc.stdout.readline().strip(), b"ready")
        self.follow({"DBUS_SESSION_BUS_ADDRESS": bus}, "KDE keyboard layouts")

    def temp_dir(self):
        d = tempfile.mkdtemp(prefix="qv-goodbye-")
        self.addCleanup(shutil.rmtree, d, True)
        return d


def main():
    global BINARY, KDE_SERVICE
    BINARY = sys.argv.pop(1)
    if len(sys.argv) > 1 and not sys.argv[1].startswith("-"):
        KDE_SERVICE = sys.argv.pop(1)
    with nf.namespace_pair() as names:
        ns_a, ns_b, veth_a, veth_b = names
        nf.ip("-n", ns_a, "addr", "add", "10.77.5.1/24", "dev", veth_a)
        nf.ip("-n", ns_b, "addr", "add", "10.77.5.2/24", "dev", veth_b)
        nf.ip("-n", ns_a, "link", "set", veth_a, "up")
        nf.ip("-n", ns_b, "link", "set", veth_b, "up")
        Goodbyes.ns = DesktopGoodbyes.ns = names
        # The browser (and everything this process starts unless told otherwise) lives in B.
        nf.enter_netns(ns_b)
        result = unittest.main(verbosity=2, exit=False).result
    return 0 if result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
