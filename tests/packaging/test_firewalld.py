#!/usr/bin/python3
"""The firewalld service "quorvel-host" under the real firewalld, between two private network
namespaces.

Namespace "desk" holds firewalld (its configuration, /run and log private to the test, on a
private system bus; the rules it makes are the namespace's own) and the host
(quorvel-host-sim); namespace "phone" holds the phone. With only the default zone's services a
phone cannot connect and multicast DNS queries do not reach the computer; with the service
added to the zone the phone connects and pairs, and queries arrive.

Exit status 77 (skip) only where namespaces cannot be made or firewalld is missing.
"""

import os
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
TESTS = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(TESTS, "discovery"))
sys.path.insert(0, os.path.join(TESTS, "e2e"))
sys.path.insert(0, os.path.join(os.path.dirname(TESTS), "tools", "phone"))
import hostrun  # noqa: E402
import netns_fixture as nf  # noqa: E402
from qv1phone import peer  # noqa: E402

BINARY = None
SERVICE = None

FIREWALLD = "/usr/sbin/firewalld"
DESK_ADDRESS, PHONE_ADDRESS = "10.208.0.1", "10.208.0.2"
MDNS_GROUP = "224.0.0.251"

def in_namespace(ns, fn):
    """fn() run on a thread that has entered namespace ns; its result, or its exception raised."""
    out = {}

    def body():
        try:
            nf.enter_netns(ns)
            out["value"] = fn()
        except BaseException as e:  # handed to the caller
            out["error"] = e

    t = threading.Thread(target=body)
    t.start()
    t.join(120)
    if t.is_alive():
        raise AssertionError("no result from namespace %s in time" % ns)
    if "error" in out:
        raise out["error"]
    return out["value"]


def mdns_receiver():
    """A socket in the current namespace that receives what is sent to the mDNS group on 5353."""
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
    s.bind(("", 5353))
    s.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP,
                 struct.pack("4s4s", socket.inet_aton(MDNS_GROUP), socket.inet_aton(DESK_ADDRESS)))
    return s


def send_mdns_query(payload):
    """A multicast DNS packet from the phone's address to the group (phone namespace)."""
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(PHONE_ADDRESS))
    s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_TTL, 255)
    s.sendto(payload, (MDNS_GROUP, 5353))
    s.close()


def received(sock, payload, within=3.0):
    """True when `payload` arrives on sock within the time."""
    deadline = time.monotonic() + within
    while True:
        left = deadline - time.monotonic()
        if left <= 0:
            return False
        sock.settimeout(left)
        try:
            data, _ = sock.recvfrom(9000)
        except socket.timeout:
            return False
        if data == payload:
            return True


class Firewalld(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if os.geteuid() != 0:
            nf.skip("needs root (network namespaces, firewalld)")
        if not os.path.exists(FIREWALLD) or not shutil.which("firewall-cmd"):
            nf.skip("firewalld is not installed (scripts/install-deps.sh --tests installs it)")
        cls.stack = nf.namespace_pair()
        cls.desk, cls.phone, veth_desk, veth_phone = cls.stack.__enter__()
        nf.ip("-n", cls.desk, "addr", "add", DESK_ADDRESS + "/24", "dev", veth_desk)
        nf.ip("-n", cls.phone, "addr", "add", PHONE_ADDRESS + "/24", "dev", veth_phone)
        for ns, dev in ((cls.desk, veth_desk), (cls.phone, veth_phone)):
            nf.ip("-n", ns, "link", "set", dev, "up")
            nf.ip("-n", ns, "route", "add", "224.0.0.0/4", "dev", dev)

        cls.work = tempfile.mkdtemp(prefix="qv-firewalld-")
        for d in ("etc/services", "run", "log"):
            os.makedirs(os.path.join(cls.work, d))
        # The service as the package installs it (firewalld reads /usr/lib/firewalld/services
        # and /etc/firewalld/services alike); the rest of the configuration is the defaults.
        shutil.copy(SERVICE, os.path.join(cls.work, "etc", "services", "quorvel-host.xml"))
        if os.path.exists("/etc/firewalld/firewalld.conf"):
            shutil.copy("/etc/firewalld/firewalld.conf", os.path.join(cls.work, "etc"))
        bus_socket = os.path.join(cls.work, "system_bus")
        with open(os.path.join(cls.work, "bus.conf"), "w") as f:
            f.write(nf.system_bus_config(bus_socket, "org.fedoraproject.FirewallD1",
                                         "org.fedoraproject.FirewallD1.config"))
        cls.bus = subprocess.Popen(["dbus-daemon", "--config-file=" + os.path.join(cls.work, "bus.conf"),
                                    "--nofork"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        cls.env = dict(os.environ, DBUS_SYSTEM_BUS_ADDRESS="unix:path=" + bus_socket)
        cls.log = open(os.path.join(cls.work, "firewalld.out"), "w")
        mounts = ("mount --bind {w}/etc /etc/firewalld && mount --bind {w}/run /run && "
                  "mount --bind {w}/log /var/log && exec {fw} --nofork --nopid").format(
                      w=cls.work, fw=FIREWALLD)
        cls.firewalld = subprocess.Popen(
            ["ip", "netns", "exec", cls.desk, "unshare", "--mount", "--propagation", "private", "--",
             "/bin/sh", "-c", mounts], env=cls.env, stdout=cls.log, stderr=subprocess.STDOUT)
        deadline = time.monotonic() + 120
        while cls.firewall_cmd("--state").returncode != 0:
            if cls.firewalld.poll() is not None or time.monotonic() > deadline:
                cls.tearDownClass()
                raise AssertionError("firewalld did not start")
            time.sleep(0.5)

        # The host, started from a thread in the desk's namespace (its children stay there).
        cls.host = in_namespace(cls.desk, lambda: hostrun.Host(BINARY))
        cls.port = cls.host.wait_listening(timeout=60)

    @classmethod
    def tearDownClass(cls):
        if getattr(cls, "host", None):
            cls.host.cleanup()
        for proc in (getattr(cls, "firewalld", None), getattr(cls, "bus", None)):
            if proc and proc.poll() is None:
                proc.terminate()
                try:
                    proc.wait(timeout=30)
                except subprocess.TimeoutExpired:
                    proc.kill()
                    proc.wait()
        cls.stack.__exit__(None, None, None)
        cls.log.close() if getattr(cls, "log", None) else None
        shutil.rmtree(cls.work, ignore_errors=True)

    @classmethod
    def firewall_cmd(cls, *args):
        return subprocess.run(["firewall-cmd", *args], env=cls.env, capture_output=True, text=True,
                              timeout=60)

    def zone_services(self):
        p = self.firewall_cmd("--list-services")
        self.assertEqual(p.returncode, 0, p.stderr)
        return p.stdout.split()

    def phone_pairs(self):
        """What a phone gets on the phone's namespace: the pairing answer, or the error text."""
        def attempt():
            try:
                with peer.PhoneConnection.connect(DESK_ADDRESS, self.port, timeout=10) as c:
                    return c.pair_begin(peer.PhoneState(name="Behind the Firewall")).get("t")
            except OSError as e:
                return "error: %s" % e
        return in_namespace(self.phone, attempt)

    def query_arrives(self, tag):
        receiver = in_namespace(self.desk, mdns_receiver)
        try:
            payload = b"\0\0\0\0\0\x01\0\0\0\0\0\0" + tag.encode()
            in_namespace(self.phone, lambda: send_mdns_query(payload))
            return received(receiver, payload)
        finally:
            receiver.close()

    def test_the_service_opens_the_phone_port_and_multicast_dns(self):
        p = self.firewall_cmd("--info-service=quorvel-host")
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertEqual(self.port, 50808)
        # The default zone without the service: the phone is turned away, queries are dropped.
        self.assertNotIn("quorvel-host", self.zone_services())
        self.assertNotIn("mdns", self.zone_services())
        refused = self.phone_pairs()
        self.assertTrue(refused.startswith("error: "), refused)
        self.assertFalse(self.query_arrives("closed"))

        p = self.firewall_cmd("--add-service=quorvel-host")
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertIn("quorvel-host", self.zone_services())
        self.assertEqual(self.phone_pairs(), "pair.hi")
        self.assertTrue(self.query_arrives("open"))

        # Taken away again, the zone closes both again.
        p = self.firewall_cmd("--remove-service=quorvel-host")
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertTrue(self.phone_pairs().startswith("error: "))
        self.assertFalse(self.query_arrives("closed again"))


if __name__ == "__main__":
    SERVICE = sys.argv.pop(2)
    BINARY = sys.argv.pop(1)
    unittest.main(verbosity=2)
