"""How long a phone takes to pair and to open a session while the network attacks the host,
beside the same without an attack; the host's peak memory and threads; the notifications it
raises.

Run inside a private network namespace (the host advertises itself):
    tests/e2e/netns-run /usr/bin/python3 bench/e2e/bench_hostile.py build/plain/src/app/quorvel-host-sim [rounds]

The host starts as a desktop session starts it (soft limit of 1,024 open files) with a
counting stand-in for "notify-send" first on its PATH. Each flood runs on a fresh host; the
phone pairs and opens a session `rounds` times (default 5) from an address no flood uses and
the medians are printed. A "pair.begin" flood first runs alone for 5 s to count what it
raises; each phone's pairing then retires the code, so the flood's next request makes (and
shows) a new one. Every flood is bounded in connections and time.
"""

import os
import shutil
import statistics
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
E2E = os.path.join(os.path.dirname(os.path.dirname(HERE)), "tests", "e2e")
sys.path.insert(0, E2E)
import floods  # noqa: E402
import hostrun  # noqa: E402

# (name, kind, sources, connections per source); None: no flood.
FLOODS = [
    ("no flood", None, [], 0),
    ("idle, 1 address", "idle", floods.ONE_SOURCE, 1600),
    ("idle, 64 addresses", "idle", floods.SIXTY_FOUR_SOURCES, 37),
    ("half-sent lines, 1 address", "halfline", floods.ONE_SOURCE, 1600),
    ("half-sent lines, 64 addresses", "halfline", floods.SIXTY_FOUR_SOURCES, 37),
    ("byte by byte, 1 address", "bytewise", floods.ONE_SOURCE, 1600),
    ("byte by byte, 64 addresses", "bytewise", floods.SIXTY_FOUR_SOURCES, 37),
    ("pair.begin, 1 connection", "pairbegin", floods.ONE_SOURCE, 1),
    ("pair.begin, 64 addresses", "pairbegin", floods.SIXTY_FOUR_SOURCES, 1),
]
PAIR_BEGIN_SECONDS = 5.0


def run_one(binary, name, kind, sources, per, rounds):
    flood_notices = flood_answers = None
    workdir = tempfile.mkdtemp(prefix="qv-bench-hostile-")
    env, log = floods.fake_notify_env(workdir)
    host = hostrun.Host(binary, env=env, workdir=workdir, soft_nofile=1024)
    flood = None
    try:
        host.wait_listening()
        sampler = floods.Sampler(host.proc.pid)
        started = time.monotonic()
        if kind is not None:
            flood = floods.Flood(kind, host.port, sources, per, seconds=300).start()
            if kind == "pairbegin":
                # The flood alone first: what it raises in its first seconds.
                time.sleep(PAIR_BEGIN_SECONDS)
                flood_notices = floods.notifications(log).count(floods.CODE_TITLE)
                flood_answers = flood.answers
            else:
                want = per * len(sources)
                floods.wait_until(lambda: flood.opened >= want and floods.accept_queue(host.port) == 0,
                                  120, "the flood to be accepted")
        pair_times, session_times = [], []
        for i in range(rounds):
            paired, opened, keys = floods.phone_pairs_and_types(host, name="Phone %d" % i)
            if keys != floods.TYPED_KEYS:
                raise AssertionError("%s: wrong key events %r" % (name, keys))
            pair_times.append(paired)
            session_times.append(opened)
        elapsed = time.monotonic() - started
        threads = sampler.stop()
        status = floods.proc_status(host.proc.pid)
        titles = floods.notifications(log)
        return {
            "name": name,
            "connections": flood.opened if flood else 0,
            "pair": statistics.median(pair_times),
            "pair_max": max(pair_times),
            "session": statistics.median(session_times),
            "session_max": max(session_times),
            "rss": status["VmHWM"] / 1024,
            "threads": threads,
            "code_notices": titles.count(floods.CODE_TITLE),
            "notices": len(titles),
            "answers": flood.answers if flood else 0,
            "flood_notices": flood_notices if kind == "pairbegin" else None,
            "flood_answers": flood_answers if kind == "pairbegin" else None,
            "seconds": elapsed,
        }
    finally:
        if flood is not None:
            flood.stop()
        host.cleanup()
        shutil.rmtree(workdir, ignore_errors=True)


def main():
    binary = sys.argv[1]
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    floods.raise_own_fd_limit()
    print("%-31s %6s %17s %17s %9s %8s %14s %9s" % ("flood", "conns", "pair s (med/max)", "session s (med/max)",
                                                   "peak MiB", "threads", "notifications", "answers"))
    for name, kind, sources, per in FLOODS:
        r = run_one(binary, name, kind, sources, per, rounds)
        print("%-31s %6d %8.3f/%-8.3f %8.3f/%-8.3f %9.1f %8d %7d (%d code) %9d" % (
            r["name"], r["connections"], r["pair"], r["pair_max"], r["session"], r["session_max"], r["rss"],
            r["threads"], r["notices"], r["code_notices"], r["answers"]))
        if r["flood_notices"] is not None:
            print("    the flood alone, first %.0f s: %d requests answered, %d code notifications"
                  % (PAIR_BEGIN_SECONDS, r["flood_answers"], r["flood_notices"]))
        sys.stdout.flush()


if __name__ == "__main__":
    main()
