#!/usr/bin/python3
"""The host advertising through avahi-daemon, as on most desktops, between two private network
namespaces.

Namespace A holds what a desktop has: a system bus (a private dbus-daemon), avahi-daemon on it
(host name "desk", serving only the veth end, its /run private to the test), a session bus, and
the host (quorvel-host-sim, tray mode) finding the daemon and registering through it.
python3-zeroconf in namespace B browses and resolves the instance (name, port, TXT, address,
host). avahi-daemon is stopped and started again under the running host, and the instance comes
back without any action of the host's user; Quit from the tray's menu ends the host with status
0 and withdraws the instance. Before the host, the advertisement test tool replaces and withdraws
registrations in quick succession through the same daemon.

Exit status 77 (skip) only where namespaces cannot be made or a tool is missing.
"""

import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "e2e"))
import hostrun  # noqa: E402
import netns_fixture as nf  # noqa: E402

AVAHI_DAEMON = "/usr/sbin/avahi-daemon"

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


T0 = time.monotonic()


def step(text):
    print("[%6.1f s] %s" % (time.monotonic() - T0, text), flush=True)


def wait_until(ready, what, timeout=30):
    deadline = time.monotonic() + timeout
    while not ready():
        if time.monotonic() > deadline:
            raise AssertionError(what)
        time.sleep(0.1)


class Bus:
    """A private dbus-daemon ("system" or "session") listening on a socket in workdir."""

    def __init__(self, kind, workdir):
        self.socket = os.path.join(workdir, kind + "_bus_socket")
        self.address = "unix:path=" + self.socket
        if kind == "system":
            conf = os.path.join(workdir, "system_bus.conf")
            with open(conf, "w") as f:
                f.write(nf.system_bus_config(self.socket, "org.freedesktop.Avahi"))
            argv = ["dbus-daemon", "--config-file=" + conf, "--nofork"]
        else:
            argv = ["dbus-daemon", "--session", "--nofork", "--address=" + self.address]
        self.proc = subprocess.Popen(argv, stdout=subprocess.DEVNULL)
        wait_until(lambda: os.path.exists(self.socket), "the private %s bus did not start" % kind)

    def close(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(timeout=10)


class Avahi:
    """avahi-daemon in namespace ns as host "desk", on the private system bus, with a /run of
    its own under workdir (its pid file and socket go there, never to the machine's /run)."""

    def __init__(self, ns, iface, bus, workdir):
        self.ns = ns
        self.bus = bus
        self.conf = os.path.join(workdir, "avahi-daemon.conf")
        with open(self.conf, "w") as f:
            f.write(AVAHI_CONFIG.format(iface=iface))
        self.run_dir = os.path.join(workdir, "run")
        os.makedirs(os.path.join(self.run_dir, "avahi-daemon"), exist_ok=True)
        self.log_path = os.path.join(workdir, "avahi-daemon.log")
        self.proc = None
        self.starts = 0

    def running(self):
        r = subprocess.run(["dbus-send", "--bus=" + self.bus.address, "--print-reply",
                            "--dest=org.freedesktop.Avahi", "/",
                            "org.freedesktop.Avahi.Server.GetState"],
                           capture_output=True, text=True, timeout=20)
        return r.returncode == 0 and "int32 2" in r.stdout

    def start(self):
        self.starts += 1
        with open(self.log_path, "a") as log:
            log.write("---- start %d\n" % self.starts)
            log.flush()
            self.proc = subprocess.Popen(
                nf.as_desk(self.ns, [AVAHI_DAEMON, "--file", self.conf, "--no-drop-root",
                                     "--no-chroot", "--no-rlimits", "--no-proc-title"],
                           run_dir=self.run_dir),
                env={"PATH": "/usr/sbin:/usr/bin:/sbin:/bin",
                     "DBUS_SYSTEM_BUS_ADDRESS": self.bus.address, "QV_RUN_DIR": self.run_dir},
                stdin=subprocess.DEVNULL, stdout=log, stderr=log)
        wait_until(self.running, "avahi-daemon did not come up (see %s)" % self.log_path)
        with open(os.path.join(self.run_dir, "avahi-daemon", "pid")) as f:
            assert int(f.read()) == self.proc.pid, "the pid file is not this daemon's"

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=20)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(timeout=10)
        self.proc = None

    def log(self):
        try:
            with open(self.log_path, errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""


def start_host(binary, ns, system_bus, session_bus, workdir):
    """quorvel-host-sim in tray mode in namespace ns as host "desk"."""
    home = os.path.join(workdir, "host")
    os.makedirs(home)
    return hostrun.Host("/usr/bin/ip", args=nf.as_desk(ns, [binary, "-tray"])[1:],
                        env={"DBUS_SYSTEM_BUS_ADDRESS": system_bus.address,
                             "DBUS_SESSION_BUS_ADDRESS": session_bus.address},
                        workdir=home)


def run(host_binary, tool, ns_a, ns_b, veth_a, veth_b, workdir):
    nf.ip("-n", ns_a, "addr", "add", "10.77.1.1/24", "dev", veth_a)
    nf.ip("-n", ns_a, "link", "set", veth_a, "up")
    nf.ip("-n", ns_b, "addr", "add", "10.77.1.2/24", "dev", veth_b)
    nf.ip("-n", ns_b, "link", "set", veth_b, "up")

    system_bus = Bus("system", workdir)
    session_bus = Bus("session", workdir)
    avahi = Avahi(ns_a, veth_a, system_bus, workdir)
    host = adv = browser = None
    try:
        avahi.start()
        step("avahi-daemon runs on the private system bus")

        # Quick replacements and withdrawals (as the watchdog and the tray's quit make them)
        # neither hang nor leave a registration behind.
        adv = nf.Advertiser(tool, ns_a, "auto", system_bus.address)
        adv.expect_reply("ready")
        for _ in range(5):
            assert adv.send("advertise") == "registered 1"
            assert adv.send("withdraw") == "registered 0"
        assert not adv.logs, adv.logs
        adv.quit()

        step("quick replacements and withdrawals through the daemon done")
        host = start_host(host_binary, ns_a, system_bus, session_bus, workdir)
        port = host.wait_listening(timeout=60)
        host.wait_for(lambda m: m.startswith("Tray: no StatusNotifierWatcher"), 60, "the tray")
        menu_owner = hostrun.bus_name_of(session_bus.address, host.proc.pid)

        nf.enter_netns(ns_b)
        browser = nf.Browser()
        others = browser.wait("Added", nf.FULL_NAME, timeout=30)
        assert not others, others
        nf.check_resolved(browser.resolve(nf.FULL_NAME, "10.77.1.1"), "10.77.1.1", port)
        step("the host's instance is resolved from the peer namespace")

        # The daemon restarts under the running host: its goodbye removes the instance, and the
        # host publishes again on its own once the daemon is back.
        avahi.stop()
        browser.wait("Removed", nf.FULL_NAME, timeout=30)
        avahi.start()
        browser.wait("Added", nf.FULL_NAME, timeout=30)
        nf.check_resolved(browser.resolve(nf.FULL_NAME, "10.77.1.1"), "10.77.1.1", port)
        step("the instance is back after the daemon restarted")

        # Quit from the tray: status 0, and the instance is withdrawn.
        hostrun.menu_click(session_bus.address, menu_owner, "Quit")
        assert host.proc.wait(timeout=30) == 0, host.messages()
        browser.wait("Removed", nf.FULL_NAME, timeout=30)
        step("Quit ended the host and withdrew the instance")
        failed = [m for m in host.messages() if m.startswith("mDNS registration failed")]
        assert not failed, failed
        assert not hostrun.sanitizer_reports(host), hostrun.sanitizer_reports(host)
    except BaseException:
        print("avahi-daemon's log:\n" + avahi.log())
        if host:
            print("host's output:\n" + "\n".join(host.messages() + host.stderr_lines))
        raise
    finally:
        if browser:
            browser.close()
        if adv:
            adv.stop()
        if host:
            host.cleanup()
        avahi.stop()
        session_bus.close()
        system_bus.close()


def main():
    if len(sys.argv) != 3:
        print("usage: daemon_netns_test.py HOST_BINARY TOOL", file=sys.stderr)
        return 2
    for tool in (AVAHI_DAEMON, "/usr/bin/dbus-daemon", "/usr/bin/dbus-send", "/usr/bin/gdbus"):
        if not os.access(tool, os.X_OK):
            nf.skip(tool + " is not installed")
    workdir = tempfile.mkdtemp(prefix="qv-avahi-")
    try:
        with nf.namespace_pair() as names:
            run(sys.argv[1], sys.argv[2], *names, workdir)
    finally:
        shutil.rmtree(workdir, ignore_errors=True)
    print("PASS")
    return 0


if __name__ == "__main__":
    sys.exit(main())
