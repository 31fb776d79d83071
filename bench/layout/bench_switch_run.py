"""What typing a run on another layout costs under sway, beside a run on the layout in effect.

sway (nested in an Xvfb of its own, as the tests run it) has us,ru with us in effect. A paired
phone sends a Latin text, then a Cyrillic one of the same length, each followed by a ping; the
time runs from the send to the pong, which the host answers after it has typed everything
before it. The Cyrillic run is typed under a brief switch of sway's layout to ru and back
(`input <id> xkb_switch_layout`), each step after one IPC round trip that lets sway read the
keys before it; the Latin run needs no switch. The device writes are those of the simulated
node in both, paced alike.

Usage (inside a private network namespace, as the host advertises itself; sway and Xvfb
installed, as scripts/install-deps.sh --tests does):
  tests/e2e/netns-run /usr/bin/python3 bench/layout/bench_switch_run.py build/src/app/quorvel-host-sim
"""

import os
import statistics
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
sys.path.insert(0, os.path.join(ROOT, "tools", "phone"))
import hostrun  # noqa: E402
import sway  # noqa: E402
from qv1phone import peer  # noqa: E402

LATIN = "hello world"
CYRILLIC = "привет миру"
assert len(LATIN) == len(CYRILLIC)
PASSES = 15


def one_pass(c, text):
    started = time.perf_counter()
    c.send({"t": "text", "s": text})
    if c.request({"t": "ping"}) != {"t": "pong"}:
        raise AssertionError("no pong")
    return (time.perf_counter() - started) * 1000.0


class Cleanups(unittest.TestCase):
    """Holds the cleanups of sway's fixture outside a test run."""

    def runTest(self):
        pass


def main():
    binary = sys.argv[1]
    owner = Cleanups()
    try:
        compositor = sway.Sway(owner, "us,ru")
        host = hostrun.Host(binary, env={**compositor.env, "QUORVEL_LAYOUT": "",
                                         "LANG": "en_US.UTF-8"})
        owner.addCleanup(host.cleanup)
        host.wait_listening(timeout=60)
        phone = peer.PhoneState(name="Bench", plat="test")
        with peer.PhoneConnection.connect("127.0.0.1", host.port, timeout=30) as c:
            c.pair(phone, lambda: host.code())
        with peer.PhoneConnection.connect("127.0.0.1", host.port, timeout=60) as c:
            c.open_session(phone)
            one_pass(c, LATIN)
            one_pass(c, CYRILLIC)
            times = {LATIN: [], CYRILLIC: []}
            for _ in range(PASSES):
                for text in (LATIN, CYRILLIC):
                    times[text].append(one_pass(c, text))
        skipped = [m for m in host.messages() if "cannot" in m]
        if skipped:
            raise AssertionError("skipped: %r" % skipped)
        print("%-22s %10s %10s %10s" % ("run (11 characters)", "median ms", "min ms", "max ms"))
        for label, text in (("us, no switch", LATIN), ("ru, switched and back", CYRILLIC)):
            t = times[text]
            print("%-22s %10.2f %10.2f %10.2f" % (label, statistics.median(t), min(t), max(t)))
    finally:
        owner.doCleanups()


if __name__ == "__main__":
    main()
