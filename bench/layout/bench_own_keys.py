"""Keys of our own through the running host: what characters outside the keymap cost, and the
hostile text.

sentences: a phone sentence with five emoji not used before, beside the same sentence again
  (its emoji bound already), on an X server (Xvfb, the host's records fed in through XTest, a
  GTK 3 text view with the focus) and under sway (nested in an Xvfb of its own, wl_text_sink
  with the focus, the keys coming through our virtual keyboard) where sway is installed. Each
  pass takes five fresh emoji. Times run from the send to the pong (the host has written every
  key) and to the text complete in the window; medians of PASSES passes. The figure to meet:
  new <= same + 300 ms.

hostile: one phone text of 10,000 distinct characters that all need keys of our own (every
  emoji, then arrows, math and other symbols, then CJK ideographs)
  on an X server, judged by a GTK 3 text view (one paragraph: a text's line breaks are not
  typed). Measured and asserted: the host's resident
  memory (VmRSS, sampled every 100 ms) within 5 MiB of its value before the text; the changes
  of our device's keymap in any one second (another X client counting them, xkb_desk keymaps)
  at most 5; keys of our own in use, and distinct in all, never above the pool; the window's
  text equal to the text; every key the host pressed released. Bounded at 15 minutes.

Usage (inside a private network namespace, as the host advertises itself; Xvfb, xinput and
GTK 3 for Python installed, sway for its part, as scripts/install-deps.sh --tests does):
  tests/e2e/netns-run /usr/bin/python3 bench/layout/bench_own_keys.py sentences HOST XKB_DESK [WL_TEXT_SINK]
  tests/e2e/netns-run /usr/bin/python3 bench/layout/bench_own_keys.py hostile HOST XKB_DESK
"""

import os
import signal
import statistics
import sys
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
sys.path.insert(0, os.path.join(ROOT, "tests", "desktop"))
sys.path.insert(0, os.path.join(ROOT, "tools", "phone"))
import hostrun  # noqa: E402
import own_keys_watch  # noqa: E402
import sway  # noqa: E402
import test_active_layout as desk  # noqa: E402

PASSES = 9
SENTENCE = "Party tonight %s with %s friends %s and %s then %s!"
TARGET_MS = 300.0
HOSTILE = 10000
HOSTILE_SECONDS = 900
RSS_SLACK_KIB = 5 * 1024
MOST_CHANGES_PER_SECOND = 5


class Cleanups(unittest.TestCase):
    """Holds the fixtures' cleanups outside a test run."""

    def runTest(self):
        pass


def x11_desk(owner):
    """An X server with the host typing into a focused GTK text view: (xserver, host, window)."""
    xserver = desk.XServer(owner)
    host = desk.start_host(owner, {**xserver.env, "QUORVEL_TEST_X11_DEVICE": desk.XTEST_KEYBOARD})
    desk.Bridge(owner, xserver, host.sim_node, judge=False)
    return xserver, host, desk.GtkTextView(owner, xserver)


def timed(phone, text, received, want):
    """(ms to the pong, ms to `want` in the window) for sending `text`."""
    started = time.perf_counter()
    phone.conn.send({"t": "text", "s": text})
    if phone.conn.request({"t": "ping"}, timeout=60) != {"t": "pong"}:
        raise AssertionError("no pong")
    pong = time.perf_counter()
    deadline = pong + 30
    while len(received()) < len(want):
        if time.perf_counter() > deadline:
            raise AssertionError("the window has %r, not %r" % (received()[-40:], want[-40:]))
        time.sleep(0.001)
    done = time.perf_counter()
    if received() != want:
        raise AssertionError("the window has %r, not %r" % (received()[-40:], want[-40:]))
    return (pong - started) * 1000.0, (done - started) * 1000.0


def new_and_same(phone, received):
    """Per pass: the sentence with five emoji not used before, then the same again."""
    times = {"new": [], "same": []}
    want = received()
    for i in range(PASSES + 1):
        emoji = tuple(own_keys_watch.outside_characters(5, skip=5 * i))
        text = SENTENCE % emoji
        for kind in ("new", "same"):
            want += text
            t = timed(phone, text, received, want)
            if i > 0:  # the first pass warms the connection and the window
                times[kind].append(t)
    return times


def print_times(where, times):
    med = {k: (statistics.median(p for p, _ in v), statistics.median(w for _, w in v))
           for k, v in times.items()}
    for kind in ("new", "same"):
        pong, window = med[kind]
        print("%-8s %-5s %12.1f %14.1f %14.1f" % (where, kind, pong, window,
                                                max(w for _, w in times[kind])))
    extra = med["new"][1] - med["same"][1]
    print("%-8s new - same, to the window: %.1f ms (target <= %.0f ms): %s"
          % (where, extra, TARGET_MS, "met" if extra <= TARGET_MS else "NOT MET"))
    sys.stdout.flush()
    return extra <= TARGET_MS


def sentences(binary, sink):
    print("%-8s %-5s %12s %14s %14s" % ("desktop", "text", "pong med ms", "window med ms",
                                       "window max ms"))
    met = True
    owner = Cleanups()
    try:
        _, host, window = x11_desk(owner)
        phone = desk.Phone(host)
        owner.addCleanup(phone.close)
        met &= print_times("X11", new_and_same(phone, window.text))
    finally:
        owner.doCleanups()
    if sway.missing() or not sink:
        print("sway: not measured (not installed: %s)" % " ".join(sway.missing() or ["wl_text_sink"]))
        return met
    owner = Cleanups()
    try:
        compositor = sway.Sway(owner, "us")
        out = os.path.join(compositor.runtime, "sink.out")
        compositor.client(owner, sink, out)

        def received():
            try:
                with open(out, "rb") as f:
                    return f.read().decode("utf-8", "replace").replace("\x01", "")
            except FileNotFoundError:
                return ""
        desk.wait_until(lambda: os.path.exists(out) and os.path.getsize(out) > 0,
                        what="the window's focus")
        host = hostrun.Host(binary, env={**compositor.env, "QUORVEL_LAYOUT": "",
                                         "LANG": "en_US.UTF-8"})
        owner.addCleanup(host.cleanup)
        host.wait_listening(timeout=60)
        phone = desk.Phone(host)
        owner.addCleanup(phone.close)
        met &= print_times("sway", new_and_same(phone, received))
    finally:
        owner.doCleanups()
    return met


class RssSampler:
    """The host's VmRSS every 100 ms while the text is typed."""

    def __init__(self, pid):
        self.pid = pid
        self.samples = []
        self.done = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while not self.done.wait(0.1):
            self.samples.append(hostrun.proc_status(self.pid)["VmRSS"])

    def stop(self):
        self.done.set()
        self.thread.join()
        return self.samples


def hostile_text():
    return own_keys_watch.outside_characters(HOSTILE)


def hostile(binary, desk_binary):
    del binary  # the module's HOST, set in main
    owner = Cleanups()
    try:
        xserver, host, window = x11_desk(owner)
        watch = own_keys_watch.KeymapWatch(owner, xserver, desk_binary, desk.XTEST_KEYBOARD)
        phone = desk.Phone(host)
        owner.addCleanup(phone.close)
        # The way is set up and the window warm before the figures start.
        warm = "warm \u2603"
        phone.type(warm)
        desk.wait_until(lambda: window.text() == warm, what="the warm-up text")
        text = hostile_text()
        start = len(host.events())
        changes_before = watch.summary()["changes"]
        before = hostrun.proc_status(host.proc.pid)["VmRSS"]
        sampler = RssSampler(host.proc.pid)
        started = time.monotonic()
        phone.conn.send({"t": "text", "s": text})
        if phone.conn.request({"t": "ping"}, timeout=HOSTILE_SECONDS) != {"t": "pong"}:
            raise AssertionError("no pong")
        written = time.monotonic() - started
        want = warm + text
        desk.wait_until(lambda: len(window.text()) >= len(want),
                        timeout=max(60, HOSTILE_SECONDS - written), what="the whole text")
        arrived = time.monotonic() - started
        samples = sampler.stop()
        after = hostrun.proc_status(host.proc.pid)["VmRSS"]
        got = window.text()
        seen = watch.summary()
        pool = min(32, watch.spare)
        faults = own_keys_watch.key_faults(host.events()[start:])
        first = next((i for i, (a, b) in enumerate(zip(got, want)) if a != b),
                     min(len(got), len(want)))
        rows = [
            ("distinct characters", "%d" % HOSTILE, True),
            ("pong after", "%.1f s" % written, True),
            ("text complete in the window after", "%.1f s" % arrived, True),
            ("window text equals the text", "yes" if got == want else
             "NO: first difference at %d of %d" % (first, len(want)), got == want),
            ("host VmRSS before / peak / after", "%d / %d / %d KiB (peak +%d KiB, limit +%d)"
             % (before, max(samples + [after]), after, max(samples + [after]) - before,
                RSS_SLACK_KIB), max(samples + [after]) - before <= RSS_SLACK_KIB),
            ("keymap changes of our device", "%d" % (seen["changes"] - changes_before), True),
            ("most keymap changes in one second", "%d (limit %d)"
             % (seen["per_second"], MOST_CHANGES_PER_SECOND),
             seen["per_second"] <= MOST_CHANGES_PER_SECOND),
            ("keys of our own in use at most / distinct", "%d / %d (pool %d)"
             % (seen["in_use"], seen["keys"], pool),
             seen["in_use"] <= pool and seen["keys"] <= pool),
            ("key faults in the device records", "; ".join(faults[:5]) or "none", not faults),
            ("characters logged as not typed", "%d" % sum("cannot type" in m
                                                          for m in host.messages()), True),
        ]
        for name, value, ok in rows:
            print("%-44s %s%s" % (name, value, "" if ok else "   <- FAILED"))
        return all(ok for _, _, ok in rows)
    finally:
        owner.doCleanups()


def main():
    # A bound run ended from outside (timeout) still stops the servers and the host it started.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    mode, binary, desk_binary = sys.argv[1:4]
    desk.HOST, desk.DESK = binary, desk_binary
    if mode == "sentences":
        ok = sentences(binary, sys.argv[4] if len(sys.argv) > 4 else None)
    elif mode == "hostile":
        ok = hostile(binary, desk_binary)
    else:
        raise SystemExit("usage: bench_own_keys.py sentences|hostile HOST XKB_DESK [WL_TEXT_SINK]")
    sys.exit(0 if ok else 1)


if __name__ == "__main__":
    main()
