#!/usr/bin/python3
"""A real advertisement through avahi-daemon, and its return after the daemon restarts.

Inside namespace A run a private system bus (dbus-daemon) and avahi-daemon (host name "desk",
serving only the veth end); the advertiser there, finding the daemon on that bus, registers
through it. python3-zeroconf in namespace B finds and resolves the instance; after the daemon
is stopped and started again the instance comes back without any call from the host; then it
is withdrawn. Exit status 77 (skip) without namespaces or without avahi-daemon.
"""

import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import netns_fixture as nf  # noqa: E402

AVAHI_DAEMON = "/usr/sbin/avahi-daemon"

BUS_CONFIG = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path={socket}</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
  </policy>
</busconfig>
"""

AVAHI_CONFIG = """[server]
use-ipv4=yes
use-ipv6=no
allow-interfaces={iface}
enable-dbus=yes
[wide-area]
enable-wide-area=no
[publish]
publish-addresses=yes
publish-hinfo=no
publish-workstation=no
publish-domain=no
"""


class Daemons:
    """The private bus and avahi-daemon, both children of this test."""

    def __init__(self, ns, iface, workdir):
        self.ns = ns
        self.socket = os.path.join(workdir, "system_bus_socket")
        self.address = "unix:path=" + self.socket
        bus_conf = os.path.join(workdir, "bus.conf")
        with open(bus_conf, "w") as f:
            f.write(BUS_CONFIG.format(socket=self.socket))
        self.avahi_conf = os.path.join(workdir, "avahi-daemon.conf")
        with open(self.avahi_conf, "w") as f:
            f.write(AVAHI_CONFIG.format(iface=iface))
        self.bus = subprocess.Popen(["dbus-daemon", "--config-file=" + bus_conf, "--nofork"],
                                    stdout=subprocess.DEVNULL)
        self._wait(lambda: os.path.exists(self.socket), "the private bus did not start")
        self.avahi = None

    def _wait(self, ready, what, timeout=15):
        deadline = time.monotonic() + timeout
        while not ready():
            if time.monotonic() > deadline:
                raise AssertionError(what)
            time.sleep(0.1)

    def avahi_running(self):
        r = subprocess.run(["dbus-send", "--bus=" + self.address, "--print-reply",
                            "--dest=org.freedesktop.Avahi", "/",
                            "org.freedesktop.Avahi.Server.GetState"],
                           capture_output=True, text=True, timeout=10)
        return r.returncode == 0 and "int32 2" in r.stdout

    def start_avahi(self):
        self.avahi = subprocess.Popen(
            nf.as_desk(self.ns, [AVAHI_DAEMON, "-f", self.avahi_conf, "--no-drop-root",
                                 "--no-chroot", "--no-rlimits", "--no-proc-title"]),
            env={**os.environ, "DBUS_SYSTEM_BUS_ADDRESS": self.address},
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self._wait(self.avahi_running, "avahi-daemon did not come up")

    def stop_avahi(self):
        if self.avahi and self.avahi.poll() is None:
            self.avahi.send_signal(signal.SIGTERM)
            try:
                self.avahi.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.avahi.kill()
                self.avahi.wait(timeout=10)
        self.avahi = None

    def close(self):
        self.stop_avahi()
        if self.bus.poll() is None:
            self.bus.terminate()
            self.bus.wait(timeout=10)


def run(tool, ns_a, ns_b, veth_a, veth_b, workdir):
    nf.ip("-n", ns_a, "addr", "add", "10.77.1.1/24", "dev", veth_a)
    nf.ip("-n", ns_a, "link", "set", veth_a, "up")
    nf.ip("-n", ns_b, "addr", "add", "10.77.1.2/24", "dev", veth_b)
    nf.ip("-n", ns_b, "link", "set", veth_b, "up")

    daemons = Daemons(ns_a, veth_a, workdir)
    adv = None
    browser = None
    try:
        daemons.start_avahi()
        adv = nf.Advertiser(tool, ns_a, "auto", daemons.address)
        adv.expect_reply("ready")
        assert adv.send("advertise") == "registered 1"
        # Quick replacements and withdrawals (as the watchdog and the tray's quit make them)
        # neither hang nor leave a registration behind.
        for _ in range(5):
            assert adv.send("advertise") == "registered 1"
            assert adv.send("withdraw") == "registered 0"
        assert adv.send("advertise") == "registered 1"
        assert not adv.logs, adv.logs

        nf.enter_netns(ns_b)
        browser = nf.Browser()
        others = browser.wait("Added", nf.FULL_NAME, timeout=20)
        assert not others, others
        nf.check_resolved(browser.resolve(nf.FULL_NAME, "10.77.1.1"), "10.77.1.1")

        # The daemon restarts: its goodbye removes the instance, and the host publishes again
        # on its own once the daemon is back.
        daemons.stop_avahi()
        browser.wait("Removed", nf.FULL_NAME, timeout=15)
        daemons.start_avahi()
        browser.wait("Added", nf.FULL_NAME, timeout=20)
        nf.check_resolved(browser.resolve(nf.FULL_NAME, "10.77.1.1"), "10.77.1.1")

        assert adv.send("withdraw") == "registered 0"
        browser.wait("Removed", nf.FULL_NAME, timeout=15)
        adv.quit()
    finally:
        if browser:
            browser.close()
        if adv:
            adv.stop()
        daemons.close()


def main():
    if len(sys.argv) != 2:
        print("usage: daemon_netns_test.py TOOL", file=sys.stderr)
        return 2
    if not os.access(AVAHI_DAEMON, os.X_OK):
        nf.skip("avahi-daemon is not installed")
    if not shutil.which("dbus-daemon") or not shutil.which("dbus-send"):
        nf.skip("dbus-daemon is not installed")
    # avahi-daemon keeps one pid file per machine: a second one cannot start beside it.
    if subprocess.run([AVAHI_DAEMON, "--check"], capture_output=True, timeout=10).returncode == 0:
        nf.skip("an avahi-daemon is already running on this machine")
    workdir = tempfile.mkdtemp(prefix="qv-avahi-")
    try:
        with nf.namespace_pair() as names:
            run(sys.argv[1], *names, workdir)
    finally:
        shutil.rmtree(workdir, ignore_errors=True)
    print("PASS")
    return 0


if __name__ == "__main__":
    sys.exit(main())
