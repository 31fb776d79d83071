#!/usr/bin/python3
"""A real advertisement between two private network namespaces.

The advertiser runs in namespace A (host name "desk", no avahi-daemon there: the embedded
stack answers); python3-zeroconf browses from namespace B across a veth pair. Checks: the
registration fails and is logged while no interface has an address, the watchdog notices the
address coming up and re-advertises, the browser finds and resolves the instance (name, port,
TXT, address, host), and sees it withdrawn.

Nothing here touches the machine's own network: both namespaces are created and removed here.
Exit status 77 (skip) when namespaces cannot be created.
"""

import ctypes
import os
import queue
import select
import subprocess
import sys
import time

SKIP = 77
PORT = 50808
TYPE = "_hsbtk._tcp.local."
INSTANCE = "Quorvel Host (desk)"
FAILED = ("mDNS registration failed (the phone may not auto-discover): "
          "mdns: no network interface has an address")
CHANGED = "network changed \u2014 re-advertising"


def skip(why):
    print("SKIP: " + why)
    sys.exit(SKIP)


def ip(*args, check=True):
    return subprocess.run(["ip", *args], check=check, capture_output=True, text=True,
                          timeout=20)


class Advertiser:
    """The test tool in namespace A, driven line by line."""

    def __init__(self, tool, ns):
        script = 'hostname desk && exec "$0" "$@"'
        self.proc = subprocess.Popen(
            ["ip", "netns", "exec", ns, "unshare", "--uts", "--", "/bin/sh", "-c", script,
             tool, "--port", str(PORT)],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=sys.stderr, bufsize=0,
            # No system bus: even a mistake in the tool could not reach a system avahi-daemon.
            env={**os.environ, "DBUS_SYSTEM_BUS_ADDRESS": "unix:path=/nonexistent"})
        self.buf = b""
        self.logs = []

    def line(self, deadline):
        while b"\n" not in self.buf:
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError("advertiser said nothing in time")
            ready, _, _ = select.select([self.proc.stdout], [], [], left)
            if ready:
                chunk = os.read(self.proc.stdout.fileno(), 4096)
                if not chunk:
                    raise AssertionError("advertiser exited early: %r" % self.proc.poll())
                self.buf += chunk
        text, self.buf = self.buf.split(b"\n", 1)
        text = text.decode()
        print("advertiser: " + text)
        return text

    def expect_reply(self, prefix, timeout=10):
        """Reads until a reply ("> ...") comes; keeps the log lines seen on the way."""
        deadline = time.monotonic() + timeout
        while True:
            text = self.line(deadline)
            if text.startswith("> "):
                assert text[2:].startswith(prefix), "want %r, got %r" % (prefix, text)
                return text[2:]
            self.logs.append(text[20:])  # strip "YYYY/MM/DD HH:MM:SS "

    def wait_log(self, message, timeout):
        deadline = time.monotonic() + timeout
        while message not in self.logs:
            self.logs.append(self.line(deadline)[20:])

    def send(self, command, reply):
        self.proc.stdin.write((command + "\n").encode())
        return self.expect_reply(reply)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(timeout=10)


def enter_netns(name):
    libc = ctypes.CDLL(None, use_errno=True)
    fd = os.open("/run/netns/" + name, os.O_RDONLY | os.O_CLOEXEC)
    try:
        if libc.setns(fd, 0x40000000) != 0:  # CLONE_NEWNET
            raise OSError(ctypes.get_errno(), "setns")
    finally:
        os.close(fd)


def run(tool, ns_a, ns_b, veth_a, veth_b):
    ip("-n", ns_a, "link", "set", "lo", "up")
    ip("-n", ns_b, "link", "set", "lo", "up")
    # Only the link-local address given below, so the fingerprint text is known exactly.
    ip("-n", ns_a, "link", "set", veth_a, "addrgenmode", "none")
    ip("-n", ns_b, "addr", "add", "10.77.0.2/24", "dev", veth_b)
    ip("-n", ns_b, "link", "set", veth_b, "up")

    adv = Advertiser(tool, ns_a)
    try:
        adv.expect_reply("ready")
        # Start-up with no network: the registration fails and says so.
        assert adv.send("advertise", "registered") == "registered 0"
        assert FAILED in adv.logs, adv.logs
        assert adv.send("fingerprint", "fingerprint") == "fingerprint "

        adv.send("watchdog", "registered")
        ip("-n", ns_a, "addr", "add", "10.77.0.1/24", "dev", veth_a)
        ip("-n", ns_a, "addr", "add", "2001:db8:77:0:0:0:0:1/64", "dev", veth_a, "nodad")
        ip("-n", ns_a, "addr", "add", "fe80::77:1/64", "dev", veth_a, "nodad")
        ip("-n", ns_a, "link", "set", veth_a, "up")
        want = "fingerprint {0}=10.77.0.1/24,{0}=2001:db8:77::1/64,{0}=fe80::77:1/64".format(
            veth_a)
        assert adv.send("fingerprint", "fingerprint") == want

        # The watchdog's next pass (15 s) sees the new address and registers.
        adv.wait_log(CHANGED, timeout=40)
        assert adv.send("status", "registered") == "registered 1"

        # Browse and resolve from the other side of the veth pair.
        enter_netns(ns_b)
        from zeroconf import ServiceBrowser, ServiceStateChange, Zeroconf

        events = queue.Queue()

        def on_change(zeroconf, service_type, name, state_change):
            events.put((state_change, name))

        zc = Zeroconf()
        try:
            ServiceBrowser(zc, TYPE, handlers=[on_change])
            full = INSTANCE + "." + TYPE
            deadline = time.monotonic() + 20
            seen = []
            while full not in seen:
                state, name = events.get(timeout=max(0.1, deadline - time.monotonic()))
                if state == ServiceStateChange.Added:
                    seen.append(name)
            assert seen == [full], seen

            info = zc.get_service_info(TYPE, full, timeout=5000)
            assert info is not None, "the instance did not resolve"
            assert info.port == PORT, info.port
            assert info.properties == {b"os": b"linux"}, info.properties
            assert info.text == b"\x08os=linux", info.text
            assert "10.77.0.1" in info.parsed_addresses(), info.parsed_addresses()
            assert info.server == "desk.local.", info.server

            # Withdrawn: the browser hears the goodbye.
            assert adv.send("withdraw", "registered") == "registered 0"
            deadline = time.monotonic() + 15
            while True:
                state, name = events.get(timeout=max(0.1, deadline - time.monotonic()))
                if state == ServiceStateChange.Removed and name == full:
                    break
        finally:
            zc.close()

        adv.proc.stdin.write(b"quit\n")
        adv.expect_reply("bye")
        assert adv.proc.wait(timeout=10) == 0
    finally:
        adv.stop()


def main():
    if len(sys.argv) != 2:
        print("usage: advertise_netns_test.py TOOL", file=sys.stderr)
        return 2
    tool = sys.argv[1]
    if os.geteuid() != 0:
        skip("creating network namespaces needs root (ip netns add)")
    try:
        import zeroconf  # noqa: F401
    except ImportError:
        skip("python3-zeroconf is not installed")

    tag = "qvd%d" % os.getpid()
    ns_a, ns_b = tag + "a", tag + "b"
    veth_a, veth_b = tag + "x", tag + "y"
    made = []
    try:
        for ns in (ns_a, ns_b):
            r = ip("netns", "add", ns, check=False)
            if r.returncode != 0:
                skip("cannot create a network namespace: " + r.stderr.strip())
            made.append(ns)
        r = ip("link", "add", veth_a, "netns", ns_a, "type", "veth", "peer", "name", veth_b,
               "netns", ns_b, check=False)
        if r.returncode != 0:
            skip("cannot create a veth pair between namespaces: " + r.stderr.strip())
        run(tool, ns_a, ns_b, veth_a, veth_b)
    finally:
        for ns in made:
            ip("netns", "del", ns, check=False)
    print("PASS")
    return 0


if __name__ == "__main__":
    sys.exit(main())
