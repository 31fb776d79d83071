#!/usr/bin/python3
"""A real advertisement by the embedded stack between two private network namespaces.

The advertiser runs in namespace A (host name "desk", the embedded responder); python3-zeroconf
browses from namespace B across a veth pair. Checks: the registration fails and is logged while
no interface has an address; the watchdog notices the address coming up and re-advertises; the
browser finds and resolves the instance (name, port, TXT, address, host); a second host of the
same name on the link leads one of the two to the next free names, both instances staying
reachable whichever keeps the plain names; a renewal takes the plain names again; the instance
is withdrawn.
Exit status 77 (skip) when namespaces cannot be created.
"""

import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import netns_fixture as nf  # noqa: E402


SECOND = "Quorvel Host (desk) #2." + nf.TYPE


def settled_names(browser, addresses, timeout=60.0):
    """Two hosts of one name on the link: waits until the browser sees them settled under the
    plain names and the next free ones, each instance on its own host name with one IPv4
    address of its own; returns the address of the host that keeps the plain names.

    Which host that is belongs to the responders' conflict resolution: the established host
    defends its names, but one that answers the newcomer's probes too late (a slow or loaded
    machine), or whose own registration is being probed anew at that moment (a renewal),
    loses them to it, as multicast DNS prescribes."""
    deadline = time.monotonic() + timeout
    last = None
    while True:
        view = {}
        for name in (nf.FULL_NAME, SECOND):
            info = browser.zc.get_service_info(nf.TYPE, name, timeout=3000)
            if info is not None:
                assert info.port == nf.PORT and info.text == b"\x08os=linux", (name, info)
                v4 = tuple(sorted(a for a in info.parsed_addresses() if "." in a))
                view[name] = (info.server, v4)
        settled = (len(view) == 2 and view[nf.FULL_NAME][0] == "desk.local." and
                   view[SECOND][0] == "desk-2.local." and
                   sorted(v4 for _, v4 in view.values()) == [(a,) for a in sorted(addresses)])
        # The same view twice in a row: the conflict's cache flushes are over.
        if settled and view == last:
            return view[nf.FULL_NAME][1][0]
        if time.monotonic() > deadline:
            raise AssertionError("the two hosts did not settle on distinct names: %r" % view)
        last = view if settled else None
        time.sleep(0.5)


def withdraw(advertiser):
    assert advertiser.send("withdraw") == "registered 0"


def withdrawn_seen(name, withdraw):
    """A fresh browser sees `name`, then its withdrawal by `withdraw()`."""
    browser = nf.Browser()
    try:
        browser.wait("Added", name, timeout=30)
        withdraw()
        browser.wait("Removed", name, timeout=30)
    finally:
        browser.close()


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

        # The watchdog's next pass (15 s) sees the new addresses and registers (the line comes
        # first, the registration right after it).
        adv.wait_log(nf.CHANGED, timeout=40)
        deadline = time.monotonic() + 30
        while adv.send("status") != "registered 1":
            assert nf.FAILED not in adv.logs[adv.logs.index(nf.CHANGED):], adv.logs
            assert time.monotonic() < deadline, "the watchdog did not register"
            time.sleep(0.2)

        nf.enter_netns(ns_b)
        browser = nf.Browser()
        try:
            others = browser.wait("Added", nf.FULL_NAME, timeout=20)
            assert not others, others
            nf.check_resolved(browser.resolve(nf.FULL_NAME, "10.77.0.1"), "10.77.0.1")

            # A second host also named "desk" comes up on the link: one of the two moves to the
            # next free names, and both stay reachable under their own.
            twin = nf.Advertiser(tool, ns_b, "embedded", "unix:path=/nonexistent")
            try:
                twin.expect_reply("ready")
                assert twin.send("advertise") == "registered 1"
                plain = settled_names(browser, ["10.77.0.1", "10.77.0.2"])
                print("the plain names stay with the %s host" %
                      ("established" if plain == "10.77.0.1" else "new"))
                twin_name = nf.FULL_NAME if plain == "10.77.0.2" else SECOND
                withdrawn_seen(twin_name, lambda: withdraw(twin))
                twin.quit()
            finally:
                twin.stop()

            # A renewal replaces the registration whole: the plain names again, now free.
            assert adv.send("advertise") == "registered 1"
            nf.check_resolved(browser.resolve(nf.FULL_NAME, "10.77.0.1"), "10.77.0.1")
        finally:
            browser.close()
        withdrawn_seen(nf.FULL_NAME, lambda: withdraw(adv))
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
