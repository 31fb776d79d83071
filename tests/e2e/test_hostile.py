"""A phone pairs and types while the network attacks the host.

The host runs as a desktop session starts it (soft limit of 1,024 open files, a higher hard
limit) with a counting stand-in for "notify-send". For each flood, from one address and from
64 addresses: more connections than the host holds without a session, idle ones, half-sent
long lines, lines sent one byte at a time, and "pair.begin" repeated as fast as the host
answers. During each, a phone from another address pairs, opens a session and types, and
the right key events reach the device node. The host closes what it must and says so in
one aggregated line per source.

Sanitizer builds run against a host whose hard limit is lower, so the bounds (which follow
it) and the floods are smaller.
"""

import os
import re
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import floods  # noqa: E402
import hostrun  # noqa: E402

BINARY = None

CLOSED = re.compile(r"^Connections from (\S+) that opened no session: \d+ not logged one by one, closed (\d+) past "
                    r"the deadline, (\d+) to make room for others, (\d+) over the shared line allowance$")
SANITIZED_FILES = 640  # soft and hard limit of a sanitizer build's host
PEAK_RSS_KIB = 160 * 1024


def bounds(files):
    """The host's total and per-source bounds for its limit on open files."""
    total = min(2048, files - 64 if files > 128 else files // 2)
    return total, min(1280, total)


class HostileNetwork(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.own_files = floods.raise_own_fd_limit()
        cls.sanitized = hostrun.sanitized(BINARY)

    def start_host(self):
        workdir = os.path.join(os.environ.get("TMPDIR", "/tmp"), "qv-hostile-%d-%d" % (os.getpid(), time.monotonic_ns()))
        os.makedirs(workdir)
        env, log = floods.fake_notify_env(workdir)
        if self.sanitized:
            host = hostrun.Host(BINARY, env=env, workdir=workdir, nofile=SANITIZED_FILES)
        else:
            host = hostrun.Host(BINARY, env=env, workdir=workdir, soft_nofile=1024)
        self.addCleanup(host.cleanup)
        host.wait_listening()
        soft, hard = floods.open_files_limit(host.proc.pid)
        self.assertEqual(soft, hard, "the host did not raise its soft limit on open files")
        return host, log, hard

    def wait_accepted(self, host, flood, count):
        floods.wait_until(lambda: flood.opened >= count and floods.accept_queue(host.port) == 0,
                          120, "%d connections to be accepted" % count)

    def settle(self, host):
        """Waits until every connection the host took has ended (counted once per poll)."""
        def balanced():
            msgs = host.messages()
            return (sum(m.startswith("Phone connected: ") for m in msgs)
                    == sum(m == "Phone disconnected." for m in msgs))
        floods.wait_until(balanced, 120, "every connection to end")

    def closings(self, host):
        """Per source: (past the deadline, to make room, over the allowance) summed over lines."""
        out = {}
        for m in host.messages():
            match = CLOSED.match(m)
            if match:
                prev = out.get(match.group(1), (0, 0, 0))
                out[match.group(1)] = tuple(p + int(g) for p, g in zip(prev, match.groups()[1:]))
        return out

    def check_phone(self, host, source=floods.PHONE_SOURCE):
        paired, opened, keys = floods.phone_pairs_and_types(host, source)
        self.assertEqual(keys, floods.TYPED_KEYS)
        self.assertIsNone(host.proc.poll(), "the host died")
        return paired, opened

    def report(self, what, started, host, phone):
        status = floods.proc_status(host.proc.pid)
        print("REPORT hostile: %s: phone paired in %.2f s, session in %.2f s; host peak RSS %.1f MiB, "
              "%d threads now; %.1f s in all" % (what, phone[0], phone[1], status["VmHWM"] / 1024,
                                                 status["Threads"], time.monotonic() - started))

    def check_memory(self, host):
        if not self.sanitized:
            hwm = floods.proc_status(host.proc.pid)["VmHWM"]
            self.assertLess(hwm, PEAK_RSS_KIB, "peak RSS %d KiB" % hwm)
        self.assertEqual(hostrun.sanitizer_reports(host), [])

    def test_connection_floods(self):
        for kind in ("idle", "halfline", "bytewise"):
            for sources in (floods.ONE_SOURCE, floods.SIXTY_FOUR_SOURCES):
                with self.subTest(kind=kind, sources=len(sources)):
                    started = time.monotonic()
                    host, _, files = self.start_host()
                    total, per_source = bounds(files)
                    # More than a source, or all of them together, may hold.
                    limit = per_source if len(sources) == 1 else total
                    per = (limit + 256) // len(sources) + 1
                    self.assertLess(per * len(sources) + 64, self.own_files)
                    flood = floods.Flood(kind, host.port, sources, per, seconds=120).start()
                    self.addCleanup(flood.stop)
                    self.wait_accepted(host, flood, per * len(sources))
                    phone = self.check_phone(host)
                    if len(sources) == 1:
                        # A phone behind the flooding address itself (a shared router, one /64).
                        self.check_phone(host, sources[0])
                    self.report("%s from %d sources, %d connections" % (kind, len(sources), flood.opened),
                                started, host, phone)
                    if kind == "halfline":
                        # Beyond the room made, connections were closed once the shared
                        # allowance for long lines ran out.
                        floods.wait_until(lambda: flood.closed_by_host > flood.opened - limit, 60,
                                   "connections closed beyond the room made (%d)" % flood.closed_by_host)
                    flood.stop()
                    self.settle(host)
                    closed = self.closings(host)
                    # Room was made by closing flood connections, never the phone's.
                    self.assertNotIn(floods.PHONE_SOURCE, closed)
                    self.assertLessEqual(set(closed), set(sources), closed)
                    # Each source's first closing is told at once, the rest a minute later.
                    self.assertEqual(set(closed), set(sources))
                    # At most one line per source and minute.
                    lines = [CLOSED.match(m).group(1) for m in host.messages() if CLOSED.match(m)]
                    most = 1 + int((time.monotonic() - started) / 60)
                    for src in set(lines):
                        self.assertLessEqual(lines.count(src), most, src)
                    self.check_memory(host)

    def test_pair_begin_flood_raises_a_handful_of_notifications(self):
        for sources in (floods.ONE_SOURCE, floods.SIXTY_FOUR_SOURCES):
            with self.subTest(sources=len(sources)):
                started = time.monotonic()
                host, log, _ = self.start_host()
                flood = floods.Flood("pairbegin", host.port, sources, 1, seconds=5).start()
                self.addCleanup(flood.stop)
                floods.wait_until(lambda: flood.answers >= 50, 60, "the flood to be answered")
                phone = self.check_phone(host)
                flood.join()
                # Every request was answered; the code was shown at most once every few seconds.
                self.assertGreater(flood.answers, 50)
                titles = floods.notifications(log)
                self.report("pair.begin from %d sources, %d answered, %d code notifications"
                            % (len(sources), flood.answers, titles.count(floods.CODE_TITLE)), started, host, phone)
                code_notices = titles.count(floods.CODE_TITLE)
                self.assertGreaterEqual(code_notices, 1)
                self.assertLessEqual(code_notices, 3, titles)
                boxes = sum(1 for m in host.messages() if m.startswith("  ┌"))
                self.assertLessEqual(boxes, 3)
                flood.stop()
                self.check_memory(host)


if __name__ == "__main__":
    BINARY = sys.argv.pop(1)
    unittest.main(verbosity=2)
