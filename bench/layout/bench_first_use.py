"""First use of sixty accented characters through the running host, beside the same text again.

A paired phone (tools/phone) sends the text in one "text" message followed by a ping, under fr
and under de; the time runs from the send to the pong, which the host answers after it has
typed everything before it. The first pass is the text's first use since the host started;
the later passes type it again. The host compiles its keymap at start (the log line "keymap
...: ... compiled in ... ms" gives the time) and types both passes through the same table, so
the two should cost the same; the device writes are those of the simulated node in both.

Usage (inside a private network namespace, as the host advertises itself):
  tests/e2e/netns-run python3 bench/layout/bench_first_use.py build/src/app/quorvel-host-sim
"""

import os
import re
import statistics
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
sys.path.insert(0, os.path.join(ROOT, "tools", "phone"))
import hostrun  # noqa: E402
from qv1phone import peer  # noqa: E402

TEXT = "àáâäèéêëìíîïòóôöùúûüÿçñÀÁÂÄÈÉÊËÌÍÎÏÒÓÔÖÙÚÛÜÇÑŷŵĉĝĥĵŝẑĈĜĤǘǜẽỹ"
assert len(TEXT) == 60 and len(set(TEXT)) == 60
AGAIN = 9
BUILT = re.compile(r"keymap .*: (\d+) layout\(s\) compiled in ([0-9.]+) ms")


def one_pass(c):
    started = time.perf_counter()
    c.send({"t": "text", "s": TEXT})
    if c.request({"t": "ping"}) != {"t": "pong"}:
        raise AssertionError("no pong")
    return (time.perf_counter() - started) * 1000.0


def run(binary, layout, locale):
    host = hostrun.Host(binary, env={"QUORVEL_LAYOUT": layout, "LANG": locale})
    try:
        host.wait_listening()
        build_ms = [float(m.group(2)) for m in map(BUILT.search, host.messages()) if m]
        phone = peer.PhoneState(name="Bench", plat="test")
        with peer.PhoneConnection.connect("127.0.0.1", host.port, timeout=30) as c:
            c.pair(phone, lambda: host.code())
        with peer.PhoneConnection.connect("127.0.0.1", host.port, timeout=60) as c:
            c.open_session(phone)
            # The connection itself warmed up on a character outside the text.
            c.send({"t": "key", "c": "a"})
            c.request({"t": "ping"})
            first = one_pass(c)
            again = [one_pass(c) for _ in range(AGAIN)]
        skipped = [m for m in host.messages() if "cannot type" in m]
    finally:
        host.cleanup()
    return build_ms, first, again, skipped


def main():
    binary = sys.argv[1]
    print("%-4s %14s %14s %14s %14s %8s" % ("layout", "keymap ms", "first ms", "again med ms",
                                            "again min ms", "skipped"))
    for layout, locale in (("fr", "fr_FR.UTF-8"), ("de", "de_DE.UTF-8")):
        build_ms, first, again, skipped = run(binary, layout, locale)
        print("%-6s %14s %14.2f %14.2f %14.2f %8d" % (
            layout, ",".join("%.2f" % b for b in build_ms), first, statistics.median(again),
            min(again), len(skipped)))


if __name__ == "__main__":
    main()
