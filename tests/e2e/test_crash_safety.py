"""Crash safety: the host killed with SIGKILL at random moments leaves its files whole.

While phones pair and open sessions (each pairing rewrites "devices.json" before its answer,
each confirmed session's "lastSeen" stamp is written a moment after it), and while a first
start creates "identity.bin", the host is killed without warning. After every kill both files
must read as a complete state the host had: the identity exactly as first written (or not yet
there), the registry holding every phone whose pairing the host had confirmed and at most the
one pairing it was in the middle of. A stamp may be lost to the kill, but one that is there is
a real session's time. The next start must load them: the stored phones open sessions again.
A host that ends normally (SIGTERM) writes the stamps still due before it exits.
"""

import datetime
import json
import os
import random
import re
import shutil
import signal
import sys
import tempfile
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(ROOT, "tools", "phone"))
import hostrun  # noqa: E402
from qv1phone import peer, qv1  # noqa: E402

BINARY = None

DEADLINE_SECONDS = 200.0
P256_ORDER = 0xFFFFFFFF00000000FFFFFFFFFFFFFFFFBCE6FAADA7179E84F3B9CAC2FC632551
RFC3339 = re.compile(r"^(\d{4})-(\d{2})-(\d{2})T(\d{2}):(\d{2}):(\d{2})(?:\.(\d{1,9}))?(Z|[+-]\d{2}:\d{2})$")
RECORD_KEYS = ["dev", "spk", "name", "platform", "pairedAt"]






def parse_time(text):
    """An RFC 3339 date-time as the host writes it (up to nine fraction digits, no trailing zero)."""
    m = RFC3339.match(text)
    if m is None:
        raise AssertionError("not an RFC 3339 date-time: %r" % text)
    frac = m.group(7) or ""
    if frac.endswith("0"):
        raise AssertionError("fraction with a trailing zero: %r" % text)
    zone = m.group(8)
    tz = datetime.timezone.utc if zone == "Z" else datetime.timezone(
        (1 if zone[0] == "+" else -1) * datetime.timedelta(hours=int(zone[1:3]), minutes=int(zone[4:6])))
    base = datetime.datetime(*(int(m.group(i)) for i in range(1, 7)), tzinfo=tz)
    return base.timestamp() + (int(frac) / 10 ** len(frac) if frac else 0.0)


def check_identity(path):
    """The identity file's bytes when it is a complete identity; None when it is absent."""
    if not os.path.exists(path):
        return None
    with open(path, "rb") as f:
        data = f.read()
    if len(data) != 48:
        raise AssertionError("identity.bin holds %d bytes" % len(data))
    d = int.from_bytes(data[:32], "big")
    if not 1 <= d < P256_ORDER:
        raise AssertionError("identity.bin holds an invalid private scalar")
    if os.stat(path).st_mode & 0o777 != 0o600:
        raise AssertionError("identity.bin has mode %o" % (os.stat(path).st_mode & 0o777))
    return data


def read_registry(path):
    """The records of "devices.json", checked against its exact layout; [] when absent."""
    if not os.path.exists(path):
        return []
    with open(path, "rb") as f:
        raw = f.read()
    if raw == b"null":
        return []
    records = json.loads(raw.decode("utf-8"))
    if not isinstance(records, list):
        raise AssertionError("devices.json is not an array: %r" % raw[:80])
    for r in records:
        keys = list(r)
        if keys not in (RECORD_KEYS, RECORD_KEYS + ["lastSeen"]):
            raise AssertionError("record keys %r" % keys)
        parse_time(r["pairedAt"])
        if "lastSeen" in r:
            parse_time(r["lastSeen"])
        qv1.parse_public(qv1.b64d(r["spk"]))
    # Compact, in the host's own form: a torn or concatenated write cannot pass this.
    again = json.dumps(records, separators=(",", ":"), ensure_ascii=False).encode("utf-8")
    if again != raw:
        raise AssertionError("devices.json is not in the host's compact form: %r" % raw[:120])
    if os.stat(path).st_mode & 0o777 != 0o600:
        raise AssertionError("devices.json has mode %o" % (os.stat(path).st_mode & 0o777))
    return records


class Traffic:
    """Pairs new phones one after another and opens sessions with paired ones until stopped.

    Records what the host confirmed: `confirmed` (phones whose "pair.ok" arrived, in order),
    `attempted` (the phone whose "pair.conf" was sent last) and `stamps` (for each phone, the
    wall-clock time before the "hello" of its latest confirmed session)."""

    def __init__(self, port, code, phones, rng, deadline, kill_during=None):
        # kill_during: (n, kill) to kill the host within a few milliseconds after the n-th
        # "pair.conf" leaves, when the host is writing the registry.
        self.kill_during = kill_during
        self.port = port
        self.code = code
        self.confirmed = list(phones)
        self.attempted = None
        self.host_info = None
        self.stamps = {}
        self.rng = rng
        self.deadline = deadline
        self.stop = threading.Event()
        self.errors = []
        self.lock = threading.Lock()

    def pairer(self):
        for i in range(1000):
            if self.stop.is_set() or time.monotonic() > self.deadline:
                return
            phone = peer.PhoneState(name="Crash %d" % i, plat="kill")
            try:
                with peer.PhoneConnection.connect("127.0.0.1", self.port, timeout=5,
                                                  source=hostrun.loopback_source()) as c:
                    hi = c.pair_begin(phone)
                    if hi.get("t") != "pair.hi":
                        self.errors.append("pair.begin answered %r" % hi)
                        return
                    self.host_info = (hi["hid"], hi["spk"], hi["name"])
                    code = self.code()
                    with self.lock:
                        self.attempted = phone
                    if self.kill_during is not None and self.kill_during[0] == i:
                        mac_p, _ = c.pairing_macs(code)
                        c.send({"t": "pair.conf", "mac": qv1.b64e(mac_p)})
                        time.sleep(self.rng.uniform(0.0, 0.004))
                        self.kill_during[1]()
                        return
                    ok = c.pair_confirm(code)
                    if ok.get("t") != "pair.ok":
                        self.errors.append("pair.conf answered %r" % ok)
                        return
                    with self.lock:
                        self.confirmed.append(phone)
            except (OSError, peer.ConnectionClosed, TimeoutError, ValueError):
                return  # the host is gone

    def stamper(self):
        for _ in range(1000):
            if self.stop.is_set() or time.monotonic() > self.deadline:
                return
            with self.lock:
                phones = list(self.confirmed)
            if not phones:
                time.sleep(0.01)
                continue
            phone = self.rng.choice(phones)
            started = time.time()
            try:
                with peer.PhoneConnection.connect("127.0.0.1", self.port, timeout=5) as c:
                    c.open_session(phone)
                    with self.lock:
                        self.stamps[phone.dev] = started
            except peer.HandshakeError as e:
                self.errors.append("session refused: %r" % e.reply)
                return
            except (OSError, peer.ConnectionClosed, TimeoutError, ValueError):
                return


class CrashSafety(unittest.TestCase):
    def setUp(self):
        self.rng = random.Random(1215)
        self.few = hostrun.sanitized(BINARY)
        self.deadline = time.monotonic() + DEADLINE_SECONDS

    def kill(self, host):
        os.kill(host.proc.pid, signal.SIGKILL)
        host.proc.wait(timeout=10)
        self.assertEqual(hostrun.sanitizer_reports(host), [])

    def test_identity_creation_survives_kills(self):
        rounds = 8 if self.few else 30
        made = 0
        # When does a first start write the identity here and now? Kills are aimed around it.
        d = tempfile.mkdtemp(prefix="qv-crash-id-")
        self.addCleanup(shutil.rmtree, d, True)
        probe = hostrun.Host(BINARY, workdir=d)
        started = time.monotonic()
        path = os.path.join(probe.config, "quorvel-host", "identity.bin")
        for _ in range(5000):
            if os.path.exists(path) or time.monotonic() - started > 10:
                break
            time.sleep(0.0005)
        written_after = time.monotonic() - started
        aim = max(written_after, 0.002)
        self.kill(probe)
        for i in range(rounds):
            self.assertLess(time.monotonic(), self.deadline)
            d = tempfile.mkdtemp(prefix="qv-crash-id-")
            self.addCleanup(shutil.rmtree, d, True)
            host = hostrun.Host(BINARY, workdir=d)
            time.sleep(self.rng.uniform(0.0, 2 * aim))
            self.kill(host)
            path = os.path.join(host.config, "quorvel-host", "identity.bin")
            with self.subTest(round=i):
                first = check_identity(path)
                made += first is not None
                # Start-up time drifts with the machine's load: keep the aim near the write.
                aim *= 0.8 if first is not None else 1.25
                # The next start keeps a complete identity and makes one when there was none.
                again = hostrun.Host(BINARY, workdir=d)
                try:
                    again.wait_listening()
                    self.assertEqual(any(m.startswith("QV1: generated a new host identity (")
                                         for m in again.messages()), first is None)
                    kept = check_identity(path)
                    if first is not None:
                        self.assertEqual(kept, first)
                    self.assertIsNotNone(kept)
                finally:
                    again.stop()
                self.assertEqual(hostrun.sanitizer_reports(again), [])
        print("REPORT crash: %d of %d kills came after the identity was written (%.1f ms into the start)"
              % (made, rounds, written_after * 1000))

    def test_registry_survives_kills_during_pairings_and_sessions(self):
        rounds = 5 if self.few else 15
        d = tempfile.mkdtemp(prefix="qv-crash-reg-")
        self.addCleanup(shutil.rmtree, d, True)
        identity = None
        phones = []          # every phone the host confirmed, in pairing order
        kills_with_records = 0
        in_flight_stored = 0
        stamped = 0
        for i in range(rounds):
            self.assertLess(time.monotonic(), self.deadline, "out of time after %d rounds" % i)
            host = hostrun.Host(BINARY, workdir=d)
            port = host.wait_listening()
            reg_path = os.path.join(host.config, "quorvel-host", "devices.json")
            id_path = os.path.join(host.config, "quorvel-host", "identity.bin")
            if identity is None:
                identity = check_identity(id_path)
            self.assertEqual(check_identity(id_path), identity)
            # The stored phones were loaded: a couple of them open sessions at once.
            for phone in self.rng.sample(phones, min(2, len(phones))):
                with peer.PhoneConnection.connect("127.0.0.1", port) as c:
                    c.open_session(phone)
                    self.assertEqual(c.request({"t": "ping"}), {"t": "pong"})

            # Every other round aims the kill at the registry write of a pairing; the others
            # kill at a random moment of the traffic.
            killed = threading.Event()
            aimed = (self.rng.randrange(1, 6), killed.set) if i % 2 else None
            traffic = Traffic(port, host.code, phones, self.rng, self.deadline, aimed)
            workers = [threading.Thread(target=traffic.pairer, daemon=True),
                       threading.Thread(target=traffic.stamper, daemon=True)]
            for w in workers:
                w.start()
            killed.wait(self.rng.uniform(0.2, 1.5 if not self.few else 3.0) if aimed is None else 30)
            killed_at = time.time()
            self.kill(host)
            traffic.stop.set()
            for w in workers:
                w.join(15)
                self.assertFalse(w.is_alive())
            self.assertEqual(traffic.errors, [])

            with self.subTest(round=i):
                records = read_registry(reg_path)
                devs = [r["dev"] for r in records]
                confirmed = [p.dev for p in traffic.confirmed]
                # Every confirmed pairing is stored, in order; the one in flight may be too.
                allowed = [confirmed]
                if traffic.attempted is not None and traffic.attempted.dev not in confirmed:
                    allowed.append(confirmed + [traffic.attempted.dev])
                self.assertIn(devs, allowed)
                by_dev = {r["dev"]: r for r in records}
                # A stamp still waiting for its write is lost with the process; one in the file
                # is never older than the phone's pairing nor newer than the kill.
                for r in records:
                    if "lastSeen" in r:
                        seen = parse_time(r["lastSeen"])
                        self.assertGreaterEqual(seen, parse_time(r["pairedAt"]) - 0.001)
                        self.assertLessEqual(seen, killed_at + 0.001)
                        stamped += 1
                self.assertEqual(check_identity(id_path), identity)
                kills_with_records += bool(records)
                in_flight_stored += len(devs) > len(confirmed)
            phones = list(traffic.confirmed)
            if traffic.attempted is not None and traffic.attempted.dev in devs and traffic.attempted not in phones:
                # Stored although its "pair.ok" never arrived: the phone learns the host here.
                traffic.attempted.remember_host(*traffic.host_info)
                phones.append(traffic.attempted)

        # A last, undisturbed start serves every stored phone.
        host = hostrun.Host(BINARY, workdir=d)
        port = host.wait_listening()
        try:
            stored = [r["dev"] for r in read_registry(os.path.join(host.config, "quorvel-host", "devices.json"))]
            for phone in phones:
                self.assertIn(phone.dev, stored)
                with peer.PhoneConnection.connect("127.0.0.1", port) as c:
                    c.open_session(phone)
                    self.assertEqual(c.request({"t": "ping"}), {"t": "pong"})
        finally:
            host.stop()
        self.assertEqual(hostrun.sanitizer_reports(host), [])
        leftovers = [n for n in os.listdir(os.path.join(d, "config", "quorvel-host"))
                     if n not in ("identity.bin", "devices.json")]
        print("REPORT crash: %d rounds, %d phones paired, %d kills with a non-empty registry, %d stored a pairing "
              "whose answer never left; %d stamped records found after kills; %d temporary files left "
              "behind by kills"
              % (rounds, len(phones), kills_with_records, in_flight_stored, stamped, len(leftovers)))

    def test_stamps_still_due_are_written_when_the_host_ends_normally(self):
        for sig in (signal.SIGTERM, signal.SIGINT):
            with self.subTest(signal=sig.name):
                host = hostrun.Host(BINARY)
                try:
                    port = host.wait_listening()
                    phone = peer.PhoneState(name="Leaving", plat="android")
                    with peer.PhoneConnection.connect("127.0.0.1", port) as c:
                        c.pair(phone, host.code)
                    started = time.time()
                    with peer.PhoneConnection.connect("127.0.0.1", port) as c:
                        c.open_session(phone)
                        # Ends right after "qv.ok", while the stamp is most likely still due.
                        host.proc.send_signal(sig)
                    self.assertEqual(host.proc.wait(timeout=20), 0)
                    records = read_registry(os.path.join(host.config, "quorvel-host", "devices.json"))
                    self.assertEqual([r["dev"] for r in records], [phone.dev])
                    self.assertIn("lastSeen", records[0])
                    self.assertGreaterEqual(parse_time(records[0]["lastSeen"]), started - 0.001)
                    self.assertEqual(hostrun.sanitizer_reports(host), [])
                finally:
                    host.cleanup()


if __name__ == "__main__":
    BINARY = sys.argv.pop(1)
    unittest.main(verbosity=2)
