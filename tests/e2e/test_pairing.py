"""End-to-end pairing and sessions: the independent phone peer against the running host.

Each test starts its own host (fresh configuration directory, fresh pairing-code holder) and
drives it over loopback TCP; the paired phones, the log, the console and the simulated input
node are checked from outside the process.
"""

import json
import os
import socket
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(ROOT, "tools", "phone"))
import hostrun  # noqa: E402
from qv1phone import peer, qv1  # noqa: E402

BINARY = None

SESSION_HI_KEYS = ["epk", "hid", "n", "name", "os", "qv", "t", "v"]


def quoted(text):
    """The host's quoting of an ASCII text: double quotes with backslash escapes."""
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"') + '"'


def wrong_code(code):
    """A valid code text that differs from `code` in its last symbol."""
    last = code[-1]
    return code[:-1] + ("0" if last != "0" else "1")


class PairingTest(unittest.TestCase):
    def setUp(self):
        self.start_host()

    def start_host(self, workdir=None):
        self.host = hostrun.Host(BINARY, workdir=workdir)
        self.addCleanup(self.host.cleanup)
        self.addCleanup(self.check_no_sanitizer_report, self.host)
        self.port = self.host.wait_listening()

    def check_no_sanitizer_report(self, host):
        """A host built with a sanitizer reports on standard error; no report may appear."""
        host.stop()
        time.sleep(0.05)
        with host.cond:
            reports = [l for l in host.stderr_lines if "Sanitizer" in l or "runtime error" in l]
        self.assertEqual(reports, [])

    # -- helpers ---------------------------------------------------------------

    def connect(self):
        c = peer.PhoneConnection.connect("127.0.0.1", self.port, timeout=10)
        self.addCleanup(c.close)
        return c

    def devices(self):
        path = os.path.join(self.host.config, "quorvel-host", "devices.json")
        with open(path, "rb") as f:
            return json.loads(f.read())

    def stamped_devices(self, other_than=None, timeout=20.0):
        """The registry once its first record carries a "lastSeen" stamp (other than the one
        given): a session's stamp is written a moment after the session opens."""
        deadline = time.monotonic() + timeout
        while True:
            stored = self.devices()
            seen = stored[0].get("lastSeen") if stored else None
            if (seen is not None and seen != other_than) or time.monotonic() > deadline:
                return stored
            time.sleep(0.02)

    def pair(self, phone):
        c = self.connect()
        c.pair(phone, lambda: self.host.code())
        return c

    def paired_phone(self, name="Pixel Test"):
        phone = peer.PhoneState(name=name, plat="android")
        self.pair(phone).close()
        self.host.settle()
        return phone

    def open_session(self, phone):
        c = self.connect()
        c.open_session(phone)
        return c

    def assert_sealed_ping(self, c):
        line = c.seal({"t": "ping"})
        c.send_line(line)
        raw = c.recv_line()
        self.assertFalse(raw.startswith(b"{"), raw)
        self.assertEqual(c.open_line(raw), b'{"t":"pong"}')

    def wait_count(self, text, n):
        """Waits until `text` has been output exactly n times (output arrives asynchronously)."""
        self.host.wait_for(lambda m: self.host.count(text) >= n, what="%r %d times" % (text, n))
        self.assertEqual(self.host.count(text), n)

    def assert_silence(self, c):
        self.assertTrue(c.expect_silence(0.4))

    def assert_dropped(self, c, message):
        before = self.host.count("QV1: dropped a message from an unauthenticated connection")
        events = len(self.host.events())
        c.send_json(message)
        self.host.wait_for(lambda m: self.host.count(
            "QV1: dropped a message from an unauthenticated connection") == before + 1,
            what="the dropped-message line")
        self.assert_silence(c)
        self.assertEqual(len(self.host.events()), events)

    # -- first contact and later connections --------------------------------------

    def test_first_contact_then_sealed_ping(self):
        phone = peer.PhoneState(name="Ana’s Pixel <8>", plat="android")
        c = self.connect()
        hi = c.pair_begin(phone)
        self.assertEqual(sorted(hi), ["epk", "hid", "name", "os", "qv", "spk", "t"])
        self.assertEqual((hi["t"], hi["qv"], hi["os"]), ("pair.hi", 1, "linux"))
        self.assertRegex(hi["hid"], r"^[0-9a-f]{32}$")
        for key in ("spk", "epk"):
            self.assertEqual(len(hi[key]), 124)
            qv1.parse_public(qv1.b64d(hi[key]))
        code = self.host.code()
        ok = c.pair_confirm(code)  # checks the host's proof
        self.assertEqual(sorted(ok), ["mac", "t"])
        self.assertEqual(ok["t"], "pair.ok")
        self.host.wait_line("QV1: paired with Ana’s Pixel <8> (android)")
        self.host.wait_line("QV1: pairing code retired — paired with Ana’s Pixel <8>")
        self.host.wait_for(lambda m: m == "  ✓ Paired with Ana’s Pixel <8>. The pairing code is no longer valid.",
                           what="the paired console line")

        # Paired but not in a session: input is still dropped, ping is plain.
        self.assert_dropped(c, {"t": "key", "c": "a"})
        c.send_json({"t": "ping"})
        self.assertEqual(c.recv_line(), b'{"t":"pong"}')

        hi = c.hello(phone)
        self.assertEqual(sorted(hi), SESSION_HI_KEYS)
        self.assertEqual((hi["t"], hi["v"], hi["qv"], hi["os"]), ("hi", 2, 1, "linux"))
        self.assertEqual(hi["hid"], phone.host()["hid"])
        self.assertEqual(len(qv1.b64d(hi["n"])), 16)
        raw_before = len(c.sent_lines)
        c.send_json({"t": "qv.conf", "mac": qv1.b64e(c._session["keys"].mac_p)})
        ok_line = c.recv_line()
        self.assertEqual(ok_line, ('{"mac":"%s","t":"qv.ok"}' % qv1.b64e(c._session["keys"].mac_h)).encode())
        c.channel = qv1.Channel.for_phone(c._session["keys"])
        self.assertEqual(len(c.sent_lines), raw_before + 1)
        self.host.wait_line("QV1: session open with Ana’s Pixel <8>")
        # First sealed line in each direction uses counter 0: the peer's channel starts at 0.
        self.assert_sealed_ping(c)
        self.assert_sealed_ping(c)

        stored = self.stamped_devices()
        self.assertEqual(len(stored), 1)
        self.assertEqual(list(stored[0]), ["dev", "spk", "name", "platform", "pairedAt", "lastSeen"])
        self.assertEqual(stored[0]["dev"], phone.dev)
        self.assertEqual(stored[0]["spk"], qv1.b64e(phone.spk))
        self.assertEqual(stored[0]["name"], "Ana’s Pixel <8>")
        self.assertEqual(stored[0]["platform"], "android")

    def test_later_connection_and_restart_use_the_stored_keys(self):
        phone = self.paired_phone()
        self.assertNotIn("lastSeen", self.devices()[0])
        c = self.open_session(phone)
        self.assert_sealed_ping(c)
        first_seen = self.stamped_devices()[0]["lastSeen"]
        c.close()
        # The same phone after a host restart with the same configuration directory.
        self.host.stop()
        self.start_host(workdir=self.host.dir)
        time.sleep(0.01)
        c = self.open_session(phone)
        self.assert_sealed_ping(c)
        self.host.wait_line("QV1: session open with Pixel Test")
        self.assertNotEqual(self.stamped_devices(other_than=first_seen)[0]["lastSeen"], first_seen)
        self.assertEqual(len(self.devices()), 1)

    def test_unknown_phone_session_is_refused(self):
        stranger = peer.PhoneState()
        stranger.remember_host("0" * 32, qv1.b64e(qv1.marshal_public(qv1.generate_private())), "x")
        c = self.connect()
        reply = c.hello(stranger)
        self.assertEqual(reply, {"t": "qv.no", "why": "unknown"})
        self.assert_silence(c)
        # Still unauthenticated.
        self.assert_dropped(c, {"t": "mm", "dx": 1, "dy": 1})

    # -- pairing failures ------------------------------------------------------

    def test_three_wrong_codes_retire_the_code(self):
        phone = peer.PhoneState()
        c = self.connect()
        for attempt in (1, 2, 3):
            self.assertEqual(c.pair_begin(phone)["t"], "pair.hi")
            code = self.host.code()
            reply = c.pair_confirm(wrong_code(code))
            self.assertEqual(reply, {"t": "pair.no", "why": "mac"})
            self.host.wait_line("QV1: pairing attempt failed (%d/3)" % attempt)
        self.host.wait_line("QV1: pairing code retired — too many failed attempts")
        self.assertEqual(self.host.count("QV1: pairing code shown, valid for 10 minutes"), 1)
        # The next request gets a new code, with which pairing works.
        c.pair(phone, lambda: self.host.code())
        self.wait_count("QV1: pairing code shown, valid for 10 minutes", 2)
        self.assertEqual([d["dev"] for d in self.devices()], [phone.dev])

    def test_wrong_proof_ends_the_pairing(self):
        phone = peer.PhoneState()
        c = self.connect()
        c.pair_begin(phone)
        code = self.host.code()
        right_mac = qv1.b64e(c.pairing_macs(code)[0])
        self.assertEqual(c.pair_confirm(mac=qv1.b64e(b"\x00" * 32)), {"t": "pair.no", "why": "mac"})
        self.assertEqual(c.pair_confirm(mac=right_mac), {"t": "pair.no", "why": "mac"})
        self.assertFalse(os.path.exists(os.path.join(self.host.config, "quorvel-host", "devices.json")))

    def test_cancel_retires_the_code(self):
        phone = peer.PhoneState()
        c = self.connect()
        c.pair_begin(phone)
        code = self.host.code()
        right_mac = qv1.b64e(c.pairing_macs(code)[0])
        c.cancel_pairing()
        self.host.wait_line("QV1: pairing code retired — cancelled on the phone")
        self.host.wait_line("  Pairing was cancelled on the phone — the pairing code is no longer valid.")
        self.assertEqual(c.pair_confirm(mac=right_mac), {"t": "pair.no", "why": "mac"})
        # A cancel outside pairing sends nothing and logs nothing.
        time.sleep(0.2)  # let the console status text arrive in full
        n = len(self.host.messages())
        c.send_json({"t": "pair.cancel"})
        self.assert_silence(c)
        c.send_json({"t": "ping"})
        self.assertEqual(c.recv_line(), b'{"t":"pong"}')
        time.sleep(0.1)
        self.assertEqual(self.host.messages()[n:], [])

    def test_disconnect_mid_pairing_retires_the_code(self):
        phone = peer.PhoneState()
        c = self.connect()
        c.pair_begin(phone)
        c.close()
        self.host.wait_line("QV1: pairing code retired — phone disconnected mid-pairing")
        self.host.wait_line("  The phone disconnected before pairing finished — the pairing code is no longer valid.")
        self.host.settle()
        msgs = self.host.messages()
        self.assertLess(msgs.index("QV1: pairing code retired — phone disconnected mid-pairing"),
                        msgs.index("Phone disconnected."))
        # After pairing finished, a disconnect retires nothing further.
        other = peer.PhoneState()
        self.pair(other).close()
        self.host.settle()
        self.assertEqual(self.host.count("QV1: pairing code retired — phone disconnected mid-pairing"), 1)

    # -- access rule ------------------------------------------------------------

    def test_legacy_hello_refuses_input(self):
        c = self.connect()
        c.send_json({"t": "hello", "v": 1, "name": "Old App"})
        line = c.recv_line()
        hid = json.loads(line)["hid"]
        self.assertEqual(line, ('{"hid":"%s","name":"%s","os":"linux","qv":1,"t":"hi","v":2}'
                                % (hid, json.loads(line)["name"])).encode())
        self.host.wait_line("QV1: Old App connected without QV1 — refusing input until it pairs")
        self.host.wait_line("  Old App connected with an app that predates pairing. Update the phone app; nothing will be typed until it pairs.")
        for message in ({"t": "key", "c": "x"}, {"t": "text", "s": "hi"}, {"t": "mc", "b": 0}):
            self.assert_dropped(c, message)
        # Pairing on a legacy connection is busy once a code is live.
        phone = peer.PhoneState()
        self.assertEqual(c.pair_begin(phone), {"t": "pair.no", "why": "busy"})

    def test_legacy_hello_on_an_open_channel_ends_the_session(self):
        phone = self.paired_phone()
        c = self.open_session(phone)
        c.send_line(c.seal({"t": "hello", "v": 1, "name": "Downgraded"}))
        reply = json.loads(c.recv_line())  # the channel is no longer open: plain reply
        self.assertEqual((reply["t"], reply["qv"]), ("hi", 1))
        self.assertEqual(reply["hid"], phone.host()["hid"])
        c.channel = None
        self.assert_dropped(c, {"t": "key", "c": "a"})

    def test_input_before_a_session_is_dropped(self):
        c = self.connect()
        for message in ({"t": "key", "c": "a"}, {"t": "sc", "dx": 0, "dy": 3}, {"t": "zoom", "d": 1}):
            self.assert_dropped(c, message)
        c.send_json({"t": "ping"})
        self.assertEqual(c.recv_line(), b'{"t":"pong"}')

    # -- lines that fail to open close the connection ------------------------------------

    def _broken_line_closes(self, make_line, plaintext):
        phone = self.paired_phone()
        c = self.open_session(phone)
        self.assert_sealed_ping(c)
        disconnected = self.host.count("Phone disconnected.")
        line = make_line(c)
        c.send_line(line)
        self.host.wait_line("QV1: sealed line failed to open — closing")
        diag = self.host.wait_for(lambda m: m.startswith("QV1 DIAG: "), what="the DIAG line")
        self.assertTrue(c.wait_closed(5.0))
        self.assertIn("looksLikePlaintextJSON=%s " % ("true" if plaintext else "false"), diag)
        time.sleep(0.2)
        self.assertEqual(self.host.count("Phone disconnected."), disconnected)
        return line, diag

    def test_replayed_line_closes_the_connection(self):
        line, diag = self._broken_line_closes(lambda c: c.sent_lines[-1], False)
        self.assertEqual(diag, "QV1 DIAG: len=%d looksLikePlaintextJSON=false validBase64=true decodedLen=80 "
                               "b64err=<nil> head=%s" % (len(line), quoted(line[:48].decode())))

    def test_altered_line_closes_the_connection(self):
        self._broken_line_closes(lambda c: peer.alter_line(c.seal({"t": "ping"}), 20), False)

    def test_plaintext_line_after_open_closes_the_connection(self):
        line, diag = self._broken_line_closes(lambda c: b'{"t":"ping"}', True)
        self.assertEqual(diag, "QV1 DIAG: len=12 looksLikePlaintextJSON=true validBase64=false decodedLen=0 "
                               "b64err=illegal base64 data at input byte 0 head=%s" % quoted('{"t":"ping"}'))

    # -- several phones ------------------------------------------------------------

    def test_second_phone_pairs_while_first_is_open(self):
        first = self.paired_phone("First")
        a = self.open_session(first)
        second = peer.PhoneState(name="Second", plat="ios")
        b = self.pair(second)
        self.assert_sealed_ping(a)
        b.open_session(second)
        self.assert_sealed_ping(b)
        self.assert_sealed_ping(a)
        self.assertEqual([d["name"] for d in self.devices()], ["First", "Second"])

    def test_pair_begin_on_open_channel_is_busy_and_sealed(self):
        phone = self.paired_phone()
        c = self.open_session(phone)
        c.send(
            {"t": "pair.begin", "dev": "x", "spk": qv1.b64e(phone.spk),
             "epk": qv1.b64e(qv1.marshal_public(qv1.generate_private())), "name": "x", "plat": "x"})
        raw = c.recv_line()
        self.assertFalse(raw.startswith(b"{"), raw)
        self.assertEqual(c.open_line(raw), b'{"t":"pair.no","why":"busy"}')
        # The code was shown again for this request, and the session goes on.
        self.wait_count("QV1: pairing code shown, valid for 10 minutes", 2)
        self.assert_sealed_ping(c)

    def test_sealed_qv_conf_on_open_channel_drops_to_idle(self):
        phone = self.paired_phone()
        c = self.open_session(phone)
        c.send_line(c.seal({"t": "qv.conf", "mac": qv1.b64e(b"\x01" * 32)}))
        self.assertEqual(c.recv_line(), b'{"t":"qv.no","why":"mac"}')
        c.channel = None
        self.assert_dropped(c, {"t": "key", "c": "a"})

    # -- over-long values from the phone -----------------------------------------------

    def test_over_long_fields_are_refused_and_the_host_keeps_serving(self):
        phone = self.paired_phone()
        big = "x" * 900_000
        c = self.connect()
        for override in ({"dev": big}, {"name": big}, {"spk": qv1.b64e(b"\x30" * 700_000)}):
            with self.subTest(field=list(override)[0]):
                self.assertEqual(c.pair_begin(phone, **override), {"t": "pair.no", "why": "mac"})
        epk = qv1.b64e(qv1.marshal_public(qv1.generate_private()))
        short_n = os.urandom(16)
        for n, tag in ((os.urandom(700_000), qv1.device_tag(short_n, phone.spk)),
                       (short_n, os.urandom(700_000))):
            c.send_json({"t": "hello", "v": 2, "name": "x", "qv": 1, "tag": qv1.b64e(tag),
                         "n": qv1.b64e(n), "epk": epk})
            self.assertEqual(c.recv_line(), b'{"t":"qv.no","why":"unknown"}')
        # The same connection and a new one still work.
        c.open_session(phone)
        self.assert_sealed_ping(c)
        self.assert_sealed_ping(self.open_session(phone))
        self.assertEqual(len(self.devices()), 1)


if __name__ == "__main__":
    BINARY = sys.argv.pop(1)
    unittest.main(verbosity=2)
