"""Shared pieces of the advertisement tests that run inside private network namespaces.

Everything that multicasts runs in namespaces created here and removed on exit; nothing
touches the machine's own network.
"""

import contextlib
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
FULL_NAME = INSTANCE + "." + TYPE
FAILED = ("mDNS registration failed (the phone may not auto-discover): "
          "mdns: no network interface has an address \u2014 phones can still connect by address; "
          "trying again when the network changes and every 10 minutes")
CHANGED = "network changed \u2014 re-advertising"
LOG_PREFIX = len("YYYY/MM/DD HH:MM:SS ")


def system_bus_config(socket, *owners):
    """The configuration of a private system bus listening on `socket`, where anyone may talk to
    anyone and the bus names `owners` may be taken (as a system daemon takes its own)."""
    owns = "".join('\n    <allow own="%s"/>' % name for name in owners)
    return """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path={socket}</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>{owns}
    <allow send_destination="*"/>
    <allow receive_sender="*"/>
  </policy>
</busconfig>
""".format(socket=socket, owns=owns)


def skip(why):
    print("SKIP: " + why)
    sys.exit(SKIP)


def ip(*args, check=True):
    return subprocess.run(["ip", *args], check=check, capture_output=True, text=True,
                          timeout=20)


def as_desk(ns, argv, run_dir=None):
    """argv run in namespace ns, in a UTS namespace of its own whose host name is "desk".
    With run_dir, also in a mount namespace of its own where run_dir stands for /run (so a
    daemon's fixed pid file and sockets there stay private to the test)."""
    if run_dir is None:
        return ["ip", "netns", "exec", ns, "unshare", "--uts", "--", "/bin/sh", "-c",
                'hostname desk && exec "$0" "$@"', *argv]
    return ["ip", "netns", "exec", ns, "unshare", "--uts", "--mount", "--propagation", "private",
            "--", "/bin/sh", "-c",
            'hostname desk && mount --bind "$QV_RUN_DIR" /run && exec "$0" "$@"', *argv]


@contextlib.contextmanager
def namespace_pair():
    """Two fresh namespaces joined by a veth pair: yields (ns_a, ns_b, veth_a, veth_b)."""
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
        ip("-n", ns_a, "link", "set", "lo", "up")
        ip("-n", ns_b, "link", "set", "lo", "up")
        yield ns_a, ns_b, veth_a, veth_b
    finally:
        for ns in made:
            ip("netns", "del", ns, check=False)


class Advertiser:
    """The advertisement test tool in a namespace, driven one command line at a time."""

    def __init__(self, tool, ns, responder, system_bus):
        self.proc = subprocess.Popen(
            as_desk(ns, [tool, "--port", str(PORT), "--responder", responder]),
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=sys.stderr, bufsize=0,
            env={**os.environ, "DBUS_SYSTEM_BUS_ADDRESS": system_bus})
        self.buf = b""
        self.logs = []

    def line(self, deadline):
        while b"\n" not in self.buf:
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError("the advertiser said nothing in time")
            ready, _, _ = select.select([self.proc.stdout], [], [], left)
            if ready:
                chunk = os.read(self.proc.stdout.fileno(), 4096)
                if not chunk:
                    raise AssertionError("the advertiser closed its output (status %r)" %
                                         self.proc.poll())
                self.buf += chunk
        text, self.buf = self.buf.split(b"\n", 1)
        text = text.decode()
        print("advertiser: " + text)
        return text

    def expect_reply(self, prefix, timeout=10):
        """Reads up to the next reply ("> ..."), keeping the log lines met on the way."""
        deadline = time.monotonic() + timeout
        while True:
            text = self.line(deadline)
            if text.startswith("> "):
                assert text[2:].startswith(prefix), "want %r, got %r" % (prefix, text)
                return text[2:]
            self.logs.append(text[LOG_PREFIX:])

    def wait_log(self, message, timeout):
        deadline = time.monotonic() + timeout
        while message not in self.logs:
            self.logs.append(self.line(deadline)[LOG_PREFIX:])

    def send(self, command, reply="registered"):
        self.proc.stdin.write((command + "\n").encode())
        return self.expect_reply(reply)

    def quit(self):
        self.proc.stdin.write(b"quit\n")
        self.expect_reply("bye")
        assert self.proc.wait(timeout=10) == 0

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(timeout=10)


def enter_netns(name):
    """Moves this process's calling thread (and threads it starts later) into namespace name."""
    libc = ctypes.CDLL(None, use_errno=True)
    fd = os.open("/run/netns/" + name, os.O_RDONLY | os.O_CLOEXEC)
    try:
        if libc.setns(fd, 0x40000000) != 0:  # CLONE_NEWNET
            raise OSError(ctypes.get_errno(), "setns")
    finally:
        os.close(fd)


class Browser:
    """python3-zeroconf browsing for the host's service type (in the current namespace)."""

    def __init__(self):
        from zeroconf import ServiceBrowser, Zeroconf
        self.events = queue.Queue()
        self.zc = Zeroconf()
        self.browser = ServiceBrowser(self.zc, TYPE, handlers=[self._on_change])

    def _on_change(self, zeroconf, service_type, name, state_change):
        self.events.put((state_change.name, name))

    def wait(self, state, name, timeout):
        """Waits for the event; returns the other events seen meanwhile."""
        deadline = time.monotonic() + timeout
        others = []
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError("no %s for %r in %ss (saw %r)" % (state, name, timeout,
                                                                      others))
            try:
                event = self.events.get(timeout=left)
            except queue.Empty:
                continue
            if event == (state, name):
                return others
            others.append(event)

    def resolve(self, name, address=None, timeout=15.0):
        """The instance's service info; with `address`, asked again until that address is
        among its addresses (an answer may come with one address family before the other)."""
        deadline = time.monotonic() + timeout
        while True:
            info = self.zc.get_service_info(TYPE, name, timeout=5000)
            assert info is not None, "%r did not resolve" % name
            if address is None or address in info.parsed_addresses() or time.monotonic() > deadline:
                return info
            time.sleep(0.2)

    def close(self):
        self.zc.close()


def check_resolved(info, address, port=PORT):
    assert info.port == port, info.port
    assert info.properties == {b"os": b"linux"}, info.properties
    assert info.text == b"\x08os=linux", info.text
    assert address in info.parsed_addresses(), info.parsed_addresses()
    assert info.server == "desk.local.", info.server
