"""The paired phones and the files that hold them, as a user meets them on the command line:
"-devices" prints its table alone, "-forget" removes one phone and "-forget-all" every one,
and a removal made while a host runs takes effect in that host at once; files that cannot be
read are kept aside with a line that says so.
"""

import hashlib
import os
import re
import shutil
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(ROOT, "tools", "phone"))
import hostrun  # noqa: E402
from qv1phone import peer  # noqa: E402

BINARY = None
ASIDE = re.compile(r"^(identity\.bin|devices\.json)\.unreadable-\d{8}-\d{6}$")


def short_id(dev):
    return hashlib.sha256(dev.encode()).hexdigest()[:8]


def run_in(workdir, args, env=None):
    e = {"XDG_CONFIG_HOME": os.path.join(workdir, "config"), "HOME": workdir}
    e.update(env or {})
    status, out, err, d = hostrun.run(BINARY, args, env=e)
    shutil.rmtree(d, True)
    return status, out, err


def registry(host):
    with open(os.path.join(host.config, "quorvel-host", "devices.json"), "rb") as f:
        return f.read()


class Listing(unittest.TestCase):
    def config_with(self, registry_text=None):
        """A home whose configuration directory holds `registry_text` as "devices.json"."""
        d = tempfile.mkdtemp(prefix="qv-list-")
        self.addCleanup(shutil.rmtree, d, True)
        conf = os.path.join(d, "config", "quorvel-host")
        if registry_text is not None:
            os.makedirs(conf)
            with open(os.path.join(conf, "devices.json"), "w") as f:
                f.write(registry_text)
        return d, conf

    def test_only_the_table_in_the_local_zone_and_nothing_made(self):
        # Stored in two zones; both print in the zone the log uses (TZ), to the second.
        d, conf = self.config_with(
            '[{"dev":"d-one","spk":"K","name":"Pixel","platform":"android",'
            '"pairedAt":"2026-01-01T23:30:00Z","lastSeen":"2026-03-01T14:05:09.5+01:00"},'
            '{"dev":"d-two","spk":"K","name":"iPhone","platform":"ios",'
            '"pairedAt":"2026-02-02T10:00:00-05:00"}]')
        before = sorted(os.listdir(conf))
        status, out, err = run_in(d, ["-devices"], env={"TZ": "UTC-2", "DISPLAY": ":9999"})
        self.assertEqual((status, err), (0, ""))
        self.assertEqual(out, "%s  Pixel  android  paired 2026-01-02  last seen 2026-03-01T15:05:09+02:00\n"
                              "%s  iPhone  ios  paired 2026-02-02  last seen never\n"
                         % (short_id("d-one"), short_id("d-two")))
        self.assertEqual(sorted(os.listdir(conf)), before)

    def test_a_first_listing_makes_no_file_and_no_directory(self):
        d, _ = self.config_with()
        status, out, err = run_in(d, ["-devices"])
        self.assertEqual((status, out, err), (0, "No paired phones.\n", ""))
        self.assertEqual(os.listdir(d), [])

    def test_an_unreadable_registry_is_said_on_stderr_and_left_alone(self):
        d, conf = self.config_with("[{broken")
        status, out, err = run_in(d, ["-devices"])
        self.assertEqual((status, out), (1, ""))
        self.assertEqual(err, "%s/devices.json cannot be read (not a list of paired phones). The host "
                              "keeps it aside at its next start; the phones in it must pair again.\n" % conf)
        self.assertEqual(os.listdir(conf), ["devices.json"])

    def test_a_word_without_a_dash_is_refused_with_the_usage(self):
        for args in (["devices"], ["-no-tray", "forget-all"], ["--", "x"]):
            with self.subTest(args=args):
                d, _ = self.config_with()
                status, out, err = run_in(d, args)
                self.assertEqual((status, out), (2, ""))
                word = [a for a in args if not a.startswith("-")][0]
                self.assertTrue(err.startswith('unexpected argument "%s" (options start with a dash)\n'
                                               "Usage of " % word), err)
                self.assertIn("-forget", err)
                self.assertEqual(os.listdir(d), [])


class Removal(unittest.TestCase):
    """Phones removed from the command line while the host runs."""

    def setUp(self):
        self.host = hostrun.Host(BINARY)
        self.addCleanup(self.host.cleanup)
        self.port = self.host.wait_listening()

    def pair(self, name):
        phone = peer.PhoneState(name=name, plat="android")
        with peer.PhoneConnection.connect("127.0.0.1", self.port, timeout=10) as c:
            c.pair(phone, lambda: self.host.code())
        return phone

    def session(self, phone):
        c = peer.PhoneConnection.connect("127.0.0.1", self.port, timeout=10)
        self.addCleanup(c.close)
        c.open_session(phone)
        self.assertEqual(c.request({"t": "ping"}), {"t": "pong"})
        return c

    def assert_gone(self, phone, open_conn, removed_at):
        # Its open session ends at once (the figure is printed; the bound only catches a
        # session that stays), and no new one opens.
        self.assertTrue(open_conn.wait_closed(timeout=20), "the removed phone's session stayed open")
        print("REPORT removal: session ended %.3f s after the command returned"
              % (time.monotonic() - removed_at))
        with peer.PhoneConnection.connect("127.0.0.1", self.port, timeout=10) as c:
            with self.assertRaises(peer.HandshakeError) as refused:
                c.open_session(phone)
            self.assertEqual(refused.exception.reply, {"t": "qv.no", "why": "unknown"})

    def assert_never_back(self, phone, other):
        # Writes of the running host after the removal: a stamp, a pairing, a stamp at exit.
        c = self.session(other)
        c.close()
        self.pair("Later")
        self.host.proc.terminate()
        self.assertEqual(self.host.proc.wait(timeout=20), 0)
        self.assertNotIn(phone.dev.encode(), registry(self.host))
        self.assertIn(other.dev.encode(), registry(self.host))

    def test_one_phone_by_id_or_by_name(self):
        for how in ("id", "name"):
            with self.subTest(how=how):
                gone = self.pair("Gone " + how)
                kept = self.pair("Kept " + how)
                conn = self.session(gone)
                which = short_id(gone.dev) if how == "id" else "Gone " + how
                status, out, err = run_in(self.host.dir, ["-forget", which])
                removed_at = time.monotonic()
                self.assertEqual((status, err), (0, ""))
                self.assertIn("Removed Gone %s (%s). It will need to pair again.\n" % (how, short_id(gone.dev)),
                              out)
                self.assert_gone(gone, conn, removed_at)
                self.session(kept).close()
                self.assertNotIn(gone.dev.encode(), registry(self.host))
        self.assert_never_back(gone, kept)

    def test_every_phone(self):
        phones = [self.pair("One"), self.pair("Two")]
        conns = [self.session(p) for p in phones]
        status, out, err = run_in(self.host.dir, ["-forget-all"])
        removed_at = time.monotonic()
        self.assertEqual((status, err), (0, ""))
        self.assertIn("All paired phones removed. Each one will need to pair again.\n", out)
        for p, c in zip(phones, conns):
            self.assert_gone(p, c, removed_at)
        self.pair("After")
        self.host.proc.terminate()
        self.assertEqual(self.host.proc.wait(timeout=20), 0)
        for p in phones:
            self.assertNotIn(p.dev.encode(), registry(self.host))

    def test_a_name_two_phones_share_or_nobody_has_removes_nothing(self):
        twins = [self.pair("iPhone"), self.pair("iPhone")]
        cases = [("iPhone", '2 paired phones are named "iPhone"; give the id of one:\n'),
                 ("Nokia", 'No paired phone has the id or name "Nokia" (see -devices).\n')]
        for which, first_line in cases:
            with self.subTest(which=which):
                status, out, err = run_in(self.host.dir, ["-forget", which])
                self.assertEqual(status, 1)
                self.assertTrue(err.startswith(first_line), err)
                if which == "iPhone":
                    for t in twins:
                        self.assertIn(short_id(t.dev) + "  iPhone  android  paired ", err)
        for t in twins:
            self.session(t).close()


class KeptAside(unittest.TestCase):
    def test_unreadable_files_are_kept_aside_with_one_line_each(self):
        d = tempfile.mkdtemp(prefix="qv-aside-")
        self.addCleanup(shutil.rmtree, d, True)
        conf = os.path.join(d, "config", "quorvel-host")
        os.makedirs(conf)
        damaged = {"identity.bin": b"\x01" * 47, "devices.json": b'[{"dev":"x","pairedAt":"yesterday"}]'}
        for name, content in damaged.items():
            with open(os.path.join(conf, name), "wb") as f:
                f.write(content)
        host = hostrun.Host(BINARY, workdir=d)
        self.addCleanup(host.cleanup)
        host.wait_listening()
        msgs = host.messages()
        aside = sorted(n for n in os.listdir(conf) if ASIDE.match(n))
        self.assertEqual(len(aside), 2, os.listdir(conf))
        for n in aside:
            base = n.split(".unreadable-")[0]
            with open(os.path.join(conf, n), "rb") as f:
                self.assertEqual(f.read(), damaged[base])
        self.assertIn("QV1: identity.bin could not be used (47 bytes long, not 48); kept it as %s. "
                      "A new identity is made: every paired phone must pair again." % aside[1], msgs)
        self.assertIn("QV1: devices.json could not be read (not a list of paired phones); kept it as %s. "
                      "The phones paired before must pair again." % aside[0], msgs)
        self.assertEqual(os.path.getsize(os.path.join(conf, "identity.bin")), 48)


if __name__ == "__main__":
    BINARY = sys.argv.pop(1)
    unittest.main(verbosity=2)
