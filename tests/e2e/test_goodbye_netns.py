"""The host's end is announced on the network: after Quit in the tray and after SIGTERM or
SIGINT, a browser in another network namespace sees the service removed within seconds (the
goodbye packets of the embedded responder went out before the process ended), and the host
exits with status 0.

The host runs in namespace A (host name "desk", no system bus, so the embedded responder
answers); python3-zeroconf browses from namespace B across a veth pair. Exit status 77 (skip)
when namespaces cannot be created.
"""

import os
import signal
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(ROOT, "tests", "discovery"))
import hostrun  # noqa: E402
import session_bus  # noqa: E402
import netns_fixture as nf  # noqa: E402

BINARY = None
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


def main():
    global BINARY
    BINARY = sys.argv.pop(1)
    with nf.namespace_pair() as names:
        ns_a, ns_b, veth_a, veth_b = names
        nf.ip("-n", ns_a, "addr", "add", "10.77.5.1/24", "dev", veth_a)
        nf.ip("-n", ns_b, "addr", "add", "10.77.5.2/24", "dev", veth_b)
        nf.ip("-n", ns_a, "link", "set", veth_a, "up")
        nf.ip("-n", ns_b, "link", "set", veth_b, "up")
        Goodbyes.ns = names
        # The browser (and everything this process starts unless told otherwise) lives in B.
        nf.enter_netns(ns_b)
        result = unittest.main(verbosity=2, exit=False).result
    return 0 if result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
