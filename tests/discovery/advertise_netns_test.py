#!/usr/bin/python3
"""A real advertisement by the embedded stack between two private network namespaces.

The advertiser runs in namespace A (host name "desk", the embedded responder); python3-zeroconf
browses from namespace B across a veth pair. Checks: the registration fails and is logged while
no interface has an address; the watchdog notices the address coming up and re-advertises; the
browser finds and resolves the instance (name, port, TXT, address, host); a second host of the
same name on the link leads to the next free names, both instances staying reachable; the
instance is withdrawn.
Exit status 77 (skip) when namespaces cannot be created.
"""

import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import netns_fixture as nf  # noqa: E402


def ipv4_resolved(browser, name, timeout=15.0):
    """The instance's service info once it carries an IPv4 address (answers for the two
    address families may arrive apart)."""
    deadline = time.monotonic() + timeout
    while True:
        info = browser.resolve(name)
        if any("." in a for a in info.parsed_addresses()) or time.monotonic() > deadline:
            return info
        time.sleep(0.2)


def run(tool, ns_a, ns_b, veth_a, veth_b):
    # Only the link-local address given below, so the fingerprint text is known exactly.
    nf.ip("-n", ns_a, "link", "set", veth_a, "addrgenmode", "none")
    nf.ip("-n", ns_b, "addr", "add", "10.77.0.2/24", "dev", veth_b)
    nf.ip("-n", ns_b, "link", "set", veth_b, "up")

    # No system bus: the tool could not reach a system avahi-daemon even by mistake.
    adv = nf.Advertiser(tool, ns_a, "embedded", "unix:path=/nonexistent")
    try:
        adv.expect_reply("ready")
        # Start-up with no network: the registration fails and says so.
        assert adv.send("advertise") == "registered 0"
        assert nf.FAILED in adv.logs, adv.logs
        assert adv.send("fingerprint", "fingerprint") == "fingerprint "

        adv.send("watchdog")
        nf.ip("-n", ns_a, "addr", "add", "10.77.0.1/24", "dev", veth_a)
        nf.ip("-n", ns_a, "addr", "add", "2001:db8:77:0:0:0:0:1/64", "dev", veth_a, "nodad")
        nf.ip("-n", ns_a, "addr", "add", "fe80::77:1/64", "dev", veth_a, "nodad")
        nf.ip("-n", ns_a, "link", "set", veth_a, "up")
        want = "fingerprint {0}=10.77.0.1/24,{0}=2001:db8:77::1/64,{0}=fe80::77:1/64".format(
            veth_a)
        assert adv.send("fingerprint", "fingerprint") == want

        # The watchdog's next pass (15 s) sees the new addresses and registers.
        adv.wait_log(nf.CHANGED, timeout=40)
        assert adv.send("status") == "registered 1"

        nf.enter_netns(ns_b)
        browser = nf.Browser()
        try:
            others = browser.wait("Added", nf.FULL_NAME, timeout=20)
            assert not others, others
            nf.check_resolved(browser.resolve(nf.FULL_NAME, "10.77.0.1"), "10.77.0.1")

            # A renewal replaces the registration whole: still one instance, same name.
            assert adv.send("advertise") == "registered 1"
            nf.check_resolved(browser.resolve(nf.FULL_NAME, "10.77.0.1"), "10.77.0.1")

            # A second host also named "desk" comes up on the link: it moves to the next free
            # names, and both stay reachable under their own.
            twin = nf.Advertiser(tool, ns_b, "embedded", "unix:path=/nonexistent")
            try:
                twin.expect_reply("ready")
                assert twin.send("advertise") == "registered 1"
                second = "Quorvel Host (desk) #2." + nf.TYPE
                browser.wait("Added", second, timeout=20)
                # Which of the two hosts keeps the plain names when both claim them at once is
                # the responders' conflict resolution; what must hold is that the two instances
                # stay distinct, each under its own host name and address.
                seen = set()
                for name in (nf.FULL_NAME, second):
                    info = ipv4_resolved(browser, name)
                    assert info.port == nf.PORT and info.text == b"\x08os=linux", (name, info)
                    v4 = tuple(sorted(a for a in info.parsed_addresses() if "." in a))
                    seen.add((info.server, v4))
                servers = sorted(server for server, _ in seen)
                addresses = sorted(addr for _, addr in seen)
                assert servers == ["desk-2.local.", "desk.local."], seen
                assert addresses == [("10.77.0.1",), ("10.77.0.2",)], seen
                twin.quit()
            finally:
                twin.stop()

            assert adv.send("withdraw") == "registered 0"
            browser.wait("Removed", nf.FULL_NAME, timeout=15)
        finally:
            browser.close()
        adv.quit()
    finally:
        adv.stop()


def main():
    if len(sys.argv) != 2:
        print("usage: advertise_netns_test.py TOOL", file=sys.stderr)
        return 2
    with nf.namespace_pair() as names:
        run(sys.argv[1], *names)
    print("PASS")
    return 0


if __name__ == "__main__":
    sys.exit(main())
