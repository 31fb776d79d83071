#!/usr/bin/python3
"""Unit tests of the phone peer's QV1 building blocks, its vector document and its TCP side.

Published vectors (RFC 5869, Wycheproof) are read from their extraction in the project's test
data, tests/qv1/data/published_vectors.json.
"""

import json
import os
import socket
import struct
import sys
import tempfile
import threading
import unittest

REPO = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
sys.path.insert(0, os.path.join(REPO, "tools", "phone"))

from cryptography.hazmat.primitives import serialization  # noqa: E402
from cryptography.hazmat.primitives.asymmetric import ec, ed25519, rsa, x25519  # noqa: E402
from cryptography.hazmat.primitives.ciphers.aead import AESGCM  # noqa: E402

from qv1phone import peer, qv1, vectors  # noqa: E402
from qv1phone.qv1 import QV1Error  # noqa: E402

PUBLISHED_VECTORS = os.path.join(REPO, "tests", "qv1", "data", "published_vectors.json")
VECTOR_FILE = os.path.join(REPO, "src", "qv1", "qv1_vectors.json")


_published = None


def testdata(*parts):
    """The published file's cases, by its path in the published set."""
    global _published
    if _published is None:
        with open(PUBLISHED_VECTORS, encoding="utf-8") as f:
            _published = json.load(f)
    return _published["/".join(parts)]


def wycheproof_tests(doc):
    for group in doc["testGroups"]:
        for t in group["tests"]:
            yield group, t


def scalar_key(hex_text):
    """Wycheproof private keys are big integers of varying byte length."""
    return qv1.private_from_scalar(int(hex_text, 16).to_bytes(32, "big"))


def spki(key):
    return qv1.marshal_public(key)


# ---------------------------------------------------------------------------


class HkdfHmacTest(unittest.TestCase):
    A1 = ("0b" * 22, "000102030405060708090a0b0c", "f0f1f2f3f4f5f6f7f8f9", 42,
          "077709362c2e32df0ddc3f0dc47bba6390b6c73bb50f9c3122ec844ad7c2b3e5",
          "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf"
          "34007208d5b887185865")
    A3 = ("0b" * 22, "", "", 42,
          "19ef24a32c717b167f33a91d6f648bdf96596776afdb6377ac434c1c293ccb04",
          "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d"
          "9d201395faa4b61a96c8")

    def test_rfc5869_literal_cases(self):
        for name, (ikm, salt, info, length, prk_hex, okm_hex) in (("A.1", self.A1),
                                                                   ("A.3", self.A3)):
            with self.subTest(name):
                prk = qv1.hkdf_extract(bytes.fromhex(salt), bytes.fromhex(ikm))
                self.assertEqual(prk.hex(), prk_hex)
                self.assertEqual(qv1.hkdf_expand(prk, bytes.fromhex(info), length).hex(),
                                 okm_hex)

    def test_rfc5869_file(self):
        for case in testdata("rfc5869.json"):
            with self.subTest(case["name"]):
                prk = qv1.hkdf_extract(bytes.fromhex(case["salt_hex"]),
                                       bytes.fromhex(case["ikm_hex"]))
                self.assertEqual(prk.hex(), case["prk_hex"])
                okm = qv1.hkdf_expand(prk, bytes.fromhex(case["info_hex"]), case["L"])
                self.assertEqual(okm.hex(), case["okm_hex"])

    def test_expand_lengths(self):
        prk = bytes(range(32))
        first = qv1.qv1_hmac(prk, b"info\x01")
        self.assertEqual(qv1.hkdf_expand(prk, b"info", 32), first)
        self.assertEqual(qv1.hkdf_expand(prk, b"info", 0), b"")
        self.assertEqual(qv1.hkdf_expand(prk, b"info", -5), b"")
        two = qv1.hkdf_expand(prk, b"info", 42)
        self.assertEqual(two[:32], first)
        self.assertEqual(two[32:], qv1.qv1_hmac(prk, first + b"info\x02")[:10])

    def test_empty_salt_equals_zero_salt(self):
        ikm = b"keying material"
        self.assertEqual(qv1.hkdf_extract(b"", ikm), qv1.hkdf_extract(b"\x00" * 32, ikm))

    def test_wycheproof_hkdf(self):
        doc = testdata("wycheproof", "hkdf_sha256_test.json")
        for _, t in wycheproof_tests(doc):
            with self.subTest(tcId=t["tcId"]):
                prk = qv1.hkdf_extract(bytes.fromhex(t["salt"]), bytes.fromhex(t["ikm"]))
                if t["result"] == "valid":
                    okm = qv1.hkdf_expand(prk, bytes.fromhex(t["info"]), t["size"])
                    self.assertEqual(okm.hex(), t["okm"])
                else:
                    with self.assertRaises(ValueError):
                        qv1.hkdf_expand(prk, bytes.fromhex(t["info"]), t["size"])

    def test_wycheproof_hmac(self):
        doc = testdata("wycheproof", "hmac_sha256_test.json")
        for group, t in wycheproof_tests(doc):
            with self.subTest(tcId=t["tcId"]):
                mac = qv1.qv1_hmac(bytes.fromhex(t["key"]), bytes.fromhex(t["msg"]))
                got = mac[:group["tagSize"] // 8].hex()
                if t["result"] == "valid":
                    self.assertEqual(got, t["tag"])
                else:
                    self.assertNotEqual(got, t["tag"])

    def test_constant_time_equal(self):
        a = bytes(range(32))
        cases = [(b"", b"", True), (a, a, True), (a, a[:31], False),
                 (a, a[:31] + b"\x00", False), (b"\x00", b"\x80", False)]
        for x, y, want in cases:
            with self.subTest(x=x.hex(), y=y.hex()):
                self.assertIs(qv1.constant_time_equal(x, y), want)


class PublicKeyTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.key = qv1.private_from_scalar(b"\x01" * 32)
        cls.der = spki(cls.key)

    def test_marshal_layout(self):
        for _ in range(8):
            k = qv1.generate_private()
            der = spki(k)
            self.assertEqual(len(der), 91)
            self.assertEqual(der[:26].hex(),
                             "3059301306072a8648ce3d020106082a8648ce3d030107034200")
            self.assertEqual(der[26], 4)
            self.assertEqual(der, qv1.library_spki(k))
            text = qv1.b64e(der)
            self.assertEqual(len(text), 124)
            self.assertTrue(text.endswith("=="))

    def test_parse_table(self):
        def other(curve_key):
            return curve_key.public_key().public_bytes(
                serialization.Encoding.DER, serialization.PublicFormat.SubjectPublicKeyInfo)

        compressed_point = self.key.public_key().public_bytes(
            serialization.Encoding.X962, serialization.PublicFormat.CompressedPoint)
        # A compressed point in a correctly nested SPKI: BIT STRING of 34 bytes.
        compressed = (bytes.fromhex("3039301306072a8648ce3d020106082a8648ce3d030107032200")
                      + compressed_point)
        off_curve = self.der[:-1] + bytes([self.der[-1] ^ 1])
        wrong_oid = self.der.replace(bytes.fromhex("2a8648ce3d030107"),
                                     bytes.fromhex("2a8648ce3d030106"))
        infinity_like = self.der[:27] + b"\x00" * 64
        cases = [
            ("valid", self.der, True),
            ("trailing byte", self.der + b"\x00", False),
            ("truncated", self.der[:90], False),
            ("empty", b"", False),
            ("compressed point", compressed, False),
            ("off-curve point", off_curve, False),
            ("coordinates zero", infinity_like, False),
            ("wrong curve OID", wrong_oid, False),
            ("P-384", other(ec.generate_private_key(ec.SECP384R1())), False),
            ("P-224", other(ec.generate_private_key(ec.SECP224R1())), False),
            ("X25519", other(x25519.X25519PrivateKey.generate()), False),
            ("Ed25519", other(ed25519.Ed25519PrivateKey.generate()), False),
            ("RSA", other(rsa.generate_private_key(65537, 1024)), False),
            ("x coordinate >= p",
             self.der[:27] + qv1.P256_P.to_bytes(32, "big") + self.der[59:], False),
        ]
        for name, der, ok in cases:
            with self.subTest(name):
                if ok:
                    pub = qv1.parse_public(der)
                    self.assertEqual(spki(pub), der)
                else:
                    with self.assertRaises(QV1Error) as cm:
                        qv1.parse_public(der)
                    self.assertEqual(str(cm.exception), "qv1: bad public key")

    def test_unpadded_base64_key_is_refused(self):
        text = qv1.b64e(self.der)
        with self.assertRaises(ValueError):
            qv1.b64d(text.rstrip("="))

    def test_ecdh_degenerate_output_refused(self):
        # (0, sqrt(b)) lies on P-256; with the private scalar 1 the shared X is all zero.
        y = pow(qv1.P256_B, (qv1.P256_P + 1) // 4, qv1.P256_P)
        point = qv1.parse_public(qv1.SPKI_HEADER + b"\x04" + bytes(32) + y.to_bytes(32, "big"))
        one = qv1.private_from_scalar((1).to_bytes(32, "big"))
        with self.assertRaises(QV1Error) as cm:
            qv1.ecdh(one, point)
        self.assertEqual(str(cm.exception), "qv1: degenerate ECDH output")

    def test_ecdh_other_curve_refused(self):
        p384 = ec.generate_private_key(ec.SECP384R1()).public_key()
        with self.assertRaises(QV1Error) as cm:
            qv1.ecdh(self.key, p384)
        self.assertEqual(str(cm.exception), "qv1: bad public key")

    def test_wycheproof_ecdh_spki(self):
        doc = testdata("wycheproof", "ecdh_secp256r1_test.json")
        for _, t in wycheproof_tests(doc):
            with self.subTest(tcId=t["tcId"], flags=t["flags"]):
                try:
                    shared = qv1.ecdh(scalar_key(t["private"]),
                                      qv1.parse_public(bytes.fromhex(t["public"])))
                except QV1Error as e:
                    shared, error = None, str(e)
                if t["shared"] == "00" * 32:
                    self.assertEqual(error, "qv1: degenerate ECDH output")
                elif t["result"] == "valid":
                    self.assertEqual(shared.hex() if shared else None, t["shared"])
                elif t["result"] == "invalid":
                    self.assertIsNone(shared)
                elif shared is not None:
                    self.assertEqual(shared.hex(), t["shared"])

    def test_wycheproof_ecdh_points(self):
        # Bare points wrapped in the fixed header: exercises the on-curve check (invalid
        # curve attacks) through the same strict parser.
        doc = testdata("wycheproof", "ecdh_secp256r1_ecpoint_test.json")
        for _, t in wycheproof_tests(doc):
            with self.subTest(tcId=t["tcId"], flags=t["flags"]):
                point = bytes.fromhex(t["public"])
                try:
                    shared = qv1.ecdh(scalar_key(t["private"]),
                                      qv1.parse_public(qv1.SPKI_HEADER + point))
                except QV1Error as e:
                    shared, error = None, str(e)
                if t["shared"] == "00" * 32:
                    self.assertEqual(error, "qv1: degenerate ECDH output")
                elif t["result"] == "valid":
                    self.assertEqual(shared.hex() if shared else None, t["shared"])
                else:
                    self.assertIsNone(shared)  # compressed points are not accepted at all


class CodeTest(unittest.TestCase):
    CODE = "QW80-ZMT5-QSNF"

    def test_code_bytes_table(self):
        want = qv1.code_bytes(self.CODE)
        same = ["qw80-zmt5-qsnf", "QW80 ZMT5 QSNF", "QW80ZMT5QSNF", " q w 8 o z m t 5 q s n f ",
                "QW8O-ZMT5-QSNF", "qw80\u2014zmt5\u2014qsnf"]
        for text in same:
            with self.subTest(text):
                self.assertEqual(qv1.code_bytes(text), want)
        refused = ["QW80-ZMT5-QSNU", "QW80-ZMT5-QSN", "QW80-ZMT5-QSNF0", "", "----",
                   "QW80-ZMT5-QSN\u00c9"]
        for text in refused:
            with self.subTest(text):
                with self.assertRaises(QV1Error) as cm:
                    qv1.code_bytes(text)
                self.assertEqual(str(cm.exception), "qv1: bad pairing code")

    def test_normalize_table(self):
        cases = [
            ("abcd-efgh-jkmn", "ABCDEFGHJKMN"),
            ("o0 Ii lL", "001111"),
            ("\u0131", "1"),          # dotless i upper-cases to I, read as 1
            ("\u017f", "S"),          # long s upper-cases to S
            ("\u00df", ""),           # sharp s has no single-character upper case
            ("\ufb01", ""),           # the fi ligature likewise
            ("\u00e9\u00c9", ""),     # outside ASCII after upper-casing: dropped
            ("u", "U"),
            ("1-2_3.4/5", "12345"),
        ]
        for text, want in cases:
            with self.subTest(text):
                self.assertEqual(qv1.normalize_code(text), want)

    def test_extreme_values(self):
        self.assertEqual(qv1.code_from_value(0), "0000-0000-0000")
        self.assertEqual(qv1.code_bytes("0000-0000-0000"), b"\x00" * 8)
        top = qv1.code_from_value((1 << 60) - 1)
        self.assertEqual(top, "ZZZZ-ZZZZ-ZZZZ")
        self.assertEqual(qv1.code_bytes(top).hex(), "0fffffffffffffff")

    def test_generated_codes(self):
        for _ in range(200):
            code = qv1.generate_code()
            self.assertEqual(len(code), 14)
            self.assertEqual((code[4], code[9]), ("-", "-"))
            self.assertTrue(all(c in qv1.CODE_ALPHABET for c in code.replace("-", "")))
            self.assertEqual(qv1.code_from_value(int.from_bytes(qv1.code_bytes(code), "big")),
                             code)


class TranscriptTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.keys = [qv1.private_from_scalar(bytes([i]) * 32) for i in range(1, 5)]
        cls.der = [spki(k) for k in cls.keys]

    def pairing_args(self, **change):
        args = dict(dev="dev-1", hid="ab" * 16, spk_phone=self.der[0], name_phone="Phone",
                    spk_host=self.der[1], epk_phone=self.der[2], epk_host=self.der[3],
                    name_host="host", z=bytes(range(32)), code8=bytes(8))
        args.update(change)
        return args

    def test_lp_limits(self):
        self.assertEqual(qv1.lp(b""), b"\x00\x00")
        self.assertEqual(qv1.lps("é"), b"\x00\x02\xc3\xa9")
        self.assertEqual(len(qv1.lp(b"x" * 65535)), 65537)
        with self.assertRaises(QV1Error) as cm:
            qv1.lp(b"x" * 65536)
        self.assertEqual(str(cm.exception), "qv1: transcript field too long")

    def test_pairing_transcript_bytes(self):
        t = qv1.pairing_transcript("d", "h", b"\x01", b"\x02\x03", b"", b"\x04", "N\u00e9", "")
        self.assertEqual(t, b"\x00\x08QV1-PAIR" b"\x00\x01d" b"\x00\x01h" b"\x00\x01\x01"
                            b"\x00\x02\x02\x03" b"\x00\x00" b"\x00\x01\x04"
                            b"\x00\x03N\xc3\xa9" b"\x00\x00")

    def test_session_transcript_and_tag_bytes(self):
        t = qv1.session_transcript("d", "h", b"\x01", b"\x02", b"\x03", b"\x04", b"\x05",
                                   b"\x06" * 16)
        self.assertEqual(t, b"\x00\x08QV1-SESS" b"\x00\x01d" b"\x00\x01h" b"\x00\x01\x01"
                            b"\x00\x01\x02" b"\x00\x01\x03" b"\x00\x01\x04" b"\x00\x01\x05"
                            b"\x00\x10" + b"\x06" * 16)
        self.assertEqual(qv1.device_tag(b"\x07", b"\x08\x09"),
                         qv1.sha256(b"\x00\x07QV1-TAG\x00\x01\x07\x00\x02\x08\x09"))

    def test_pairing_derivation(self):
        a = self.pairing_args()
        th = qv1.sha256(qv1.pairing_transcript(a["dev"], a["hid"], a["spk_phone"],
                                               a["spk_host"], a["epk_phone"], a["epk_host"],
                                               a["name_phone"], a["name_host"]))
        prk = qv1.hkdf_extract(th, a["z"] + a["code8"])
        res = qv1.pairing(**a)
        self.assertEqual(res.th, th)
        self.assertEqual(res.mac_p, qv1.qv1_hmac(qv1.hkdf_expand(prk, b"qv1 pair phone", 32),
                                                 b"\x01"))
        self.assertEqual(res.mac_h, qv1.qv1_hmac(qv1.hkdf_expand(prk, b"qv1 pair host", 32),
                                                 b"\x02"))
        self.assertNotEqual(res.mac_p, res.mac_h)

    def test_every_pairing_input_matters(self):
        base = qv1.pairing(**self.pairing_args())
        changes = {"dev": "dev-2", "hid": "ab" * 15 + "ac", "spk_phone": self.der[1],
                   "name_phone": "Phone.", "spk_host": self.der[0], "epk_phone": self.der[3],
                   "epk_host": self.der[2], "name_host": "", "z": bytes(32),
                   "code8": b"\x00" * 7 + b"\x01"}
        for key, value in changes.items():
            with self.subTest(key):
                res = qv1.pairing(**self.pairing_args(**{key: value}))
                self.assertNotEqual(res.mac_p, base.mac_p)
                self.assertNotEqual(res.mac_h, base.mac_h)
                self.assertNotEqual(res.prk, base.prk)
                if key not in ("z", "code8"):
                    self.assertNotEqual(res.th, base.th)

    def test_session_sides_agree(self):
        s_phone, s_host, e_phone, e_host = self.keys
        zes_phone = qv1.ecdh(e_phone, s_host.public_key())
        zse_phone = qv1.ecdh(s_phone, e_host.public_key())
        self.assertEqual(zes_phone, qv1.ecdh(s_host, e_phone.public_key()))
        self.assertEqual(zse_phone, qv1.ecdh(e_host, s_phone.public_key()))
        zee = qv1.ecdh(e_phone, e_host.public_key())
        args = ("dev", "hid", self.der[0], self.der[1], self.der[2], self.der[3],
                b"n" * 16, b"h" * 16)
        res = qv1.session(*args, zee, zes_phone, zse_phone)
        self.assertNotEqual(res.k_c2h, res.k_h2c)
        self.assertNotEqual(res.mac_p, res.mac_h)
        other_nhost = qv1.session(*args[:7], b"H" * 16, zee, zes_phone, zse_phone)
        self.assertNotEqual(other_nhost.k_c2h, res.k_c2h)
        swapped = qv1.session(*args, zee, zse_phone, zes_phone)
        self.assertNotEqual(swapped.k_c2h, res.k_c2h)
        # A peer with the right ephemeral key but another long-term key.
        impostor = qv1.private_from_scalar(b"\x09" * 32)
        wrong = qv1.session(*args, zee, zes_phone, qv1.ecdh(impostor, e_host.public_key()))
        self.assertNotEqual(wrong.mac_p, res.mac_p)


class SealTest(unittest.TestCase):
    KEY = bytes(range(32))

    def test_frame_and_line_sizes(self):
        for size, frame_len in ((0, 64), (12, 64), (60, 64), (61, 128), (124, 128),
                                (125, 192)):
            with self.subTest(size=size):
                msg = b"m" * size
                sealed = qv1.seal(msg, self.KEY, qv1.PHONE_TO_HOST, 0)
                self.assertEqual(len(sealed), frame_len + 16)
                self.assertEqual(len(qv1.b64e(sealed)), 4 * ((frame_len + 18) // 3))
                plain = AESGCM(self.KEY).decrypt(b"QVCH" + bytes(8), sealed, None)
                self.assertEqual(plain, struct.pack(">I", size) + msg
                                 + bytes(frame_len - 4 - size))
        self.assertEqual(len(qv1.b64e(qv1.seal(b"x" * 12, self.KEY, b"QVCH", 0))), 108)

    def test_nonce_bytes(self):
        self.assertEqual(qv1.nonce(b"QVCH", 0), b"QVCH" + bytes(8))
        self.assertEqual(qv1.nonce(b"QVCH", 1), b"QVCH" + bytes(7) + b"\x01")
        self.assertEqual(qv1.nonce(b"QVHC", 0x0102030405060708), b"QVHC" + bytes(range(1, 9)))

    def test_open_failures(self):
        good = qv1.seal(b'{"t":"ping"}', self.KEY, b"QVCH", 5)
        self.assertEqual(qv1.open_sealed(good, self.KEY, b"QVCH", 5), b'{"t":"ping"}')
        self.assertEqual(qv1.open_sealed(good, self.KEY, b"QVCH", 5), b'{"t":"ping"}')
        aes = AESGCM(self.KEY)
        n = qv1.nonce(b"QVCH", 0)
        cases = [
            ("next counter", good, self.KEY, b"QVCH", 6),
            ("other direction", good, self.KEY, b"QVHC", 5),
            ("other key", good, bytes(32), b"QVCH", 5),
            ("altered", bytes([good[0] ^ 1]) + good[1:], self.KEY, b"QVCH", 5),
            ("short plaintext", aes.encrypt(n, b"abc", None), self.KEY, b"QVCH", 0),
            ("length too long", aes.encrypt(n, struct.pack(">I", 61) + bytes(60), None),
             self.KEY, b"QVCH", 0),
        ]
        for name, sealed, key, prefix, counter in cases:
            with self.subTest(name):
                with self.assertRaises(QV1Error) as cm:
                    qv1.open_sealed(sealed, key, prefix, counter)
                self.assertEqual(str(cm.exception), "qv1: decrypt failed")

    def test_lenient_frame_contents(self):
        aes = AESGCM(self.KEY)
        n = qv1.nonce(b"QVCH", 0)
        padded = struct.pack(">I", 2) + b"hi" + b"\xff" * 10  # non-zero, short padding
        self.assertEqual(qv1.open_sealed(aes.encrypt(n, padded, None), self.KEY, b"QVCH", 0),
                         b"hi")

    def test_channel_counters_both_ways(self):
        sess = qv1.SessionResult(b"", b"", b"\x01" * 32, b"\x02" * 32, b"", b"")
        phone, host = qv1.Channel.for_phone(sess), qv1.Channel.for_host(sess)
        lines = [phone.seal_line(b"a"), phone.seal_line(b"b")]
        self.assertEqual(host.open_line(lines[0]), b"a")
        with self.assertRaises(QV1Error):
            host.open_line(lines[0])  # replay
        self.assertEqual(host.counter_recv, 1)  # a failure does not advance
        self.assertEqual(host.open_line(lines[1]), b"b")
        self.assertEqual(phone.open_line(host.seal_line(b"c")), b"c")
        with self.assertRaises(QV1Error):
            phone.open_line(phone.seal_line(b"own"))  # own direction never opens
        for bad in ("not base64!", lines[1].rstrip("=")):
            with self.assertRaises(QV1Error) as cm:
                host.open_line(bad)
            self.assertEqual(str(cm.exception), "qv1: decrypt failed")

    def test_counter_exhaustion(self):
        sess = qv1.SessionResult(b"", b"", b"\x01" * 32, b"\x02" * 32, b"", b"")
        phone, host = qv1.Channel.for_phone(sess), qv1.Channel.for_host(sess)
        phone.counter_send = host.counter_recv = (1 << 32) - 1
        self.assertEqual(host.open_line(phone.seal_line(b"last")), b"last")
        for op in (lambda: phone.seal_line(b"x"), lambda: host.open_line("AAAA")):
            with self.assertRaises(QV1Error) as cm:
                op()
            self.assertEqual(str(cm.exception), "qv1: counter exhausted")


class Base64Test(unittest.TestCase):
    def test_strict_decoding(self):
        self.assertEqual(qv1.b64d("aGk="), b"hi")
        self.assertEqual(qv1.b64d(""), b"")
        for bad in ("aGk", "aGk=\n", "aG k=", "aGl=", "aGk==", "aGk=aGk=", "a-_A", "\u00e9AAA"):
            with self.subTest(bad):
                with self.assertRaises(ValueError):
                    qv1.b64d(bad)


class VectorDocumentTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        with open(VECTOR_FILE, encoding="utf-8") as f:
            cls.text = f.read()
        cls.doc = json.loads(cls.text)

    def test_committed_document_verifies_and_is_reproducible(self):
        self.assertEqual(vectors.verify(self.doc), [])
        self.assertEqual(vectors.dumps(vectors.generate()), self.text)

    def test_structure_and_sizes(self):
        d = self.doc
        self.assertEqual(d["spec"], "QV1")
        self.assertEqual([c["L"] for c in d["hkdf_rfc5869"]], [42, 42])
        self.assertEqual(d["session"]["Zee_hex"], d["pairing"]["Z_hex"])
        for line in d["sealed_lines"]:
            self.assertEqual(len(line["line_b64"]), 108)
            self.assertEqual(line["plaintext_len"], 64)
        self.assertEqual([line["counter"] for line in d["sealed_lines"]], [0, 1])
        code = d["pairing"]["code_text"]
        self.assertNotEqual(code[-1], "Z")
        self.assertNotEqual(code.lower(), code)

    def test_verify_names_altered_values(self):
        cases = [
            (("pairing", "TH_hex"), "pairing.TH_hex"),
            (("pairing", "Kp_hex"), "pairing.Kp_hex"),
            (("pairing", "code8_hex"), "pairing.code8_hex"),
            (("session", "k_phone_to_host_hex"), "session.k_phone_to_host_hex"),
            (("session", "tag_b64"), "session.tag_b64"),
            (("fixed_private_keys_hex", "e_host"), "pairing.epk_host_b64"),
        ]
        for (section, key), named in cases:
            with self.subTest(key):
                doc = json.loads(self.text)
                old = doc[section][key]
                doc[section][key] = ("1" if old[0] != "1" else "2") + old[1:]
                problems = vectors.verify(doc)
                self.assertTrue(any(p.startswith(named) for p in problems), problems)
        doc = json.loads(self.text)
        doc["sealed_lines"][1]["line_b64"] = doc["sealed_lines"][0]["line_b64"]
        self.assertTrue(any(p.startswith("sealed_lines[1].line_b64")
                            for p in vectors.verify(doc)))
        doc = json.loads(self.text)
        del doc["must_reject"]["counter_reuse_note"]
        self.assertIn("must_reject.counter_reuse_note: missing", vectors.verify(doc))
        doc = json.loads(self.text)
        doc["must_reject"]["invalid_point_spki_b64"] = doc["pairing"]["spk_phone_b64"]
        self.assertTrue(any(p.startswith("must_reject.invalid_point_spki_b64")
                            for p in vectors.verify(doc)))


# ---------------------------------------------------------------------------
# The TCP side, against a small host written here from the same building blocks. It
# checks the peer's plumbing (message members, plain versus sealed lines, counters, state);
# agreement with the real host is the business of the end-to-end tests.


class MiniHost:
    CODE = "ABCD-EFGH-JKMN"

    def __init__(self):
        self.key = qv1.generate_private()
        self.spk = spki(self.key)
        self.hid = os.urandom(16).hex()
        self.paired = []  # (dev, spk DER, name)
        self.received = []
        self.srv = socket.create_server(("127.0.0.1", 0))
        self.port = self.srv.getsockname()[1]
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def close(self):
        self.srv.close()

    def _serve(self):
        while True:
            try:
                conn, _ = self.srv.accept()
            except OSError:
                return
            threading.Thread(target=self._handle, args=(conn,), daemon=True).start()

    def _handle(self, conn):
        f = conn.makefile("rwb")
        chan = None
        st = {}

        def send(obj, plain=False):
            line = peer.encode_json(obj)
            if chan is not None and not plain:
                line = chan.seal_line(line).encode()
            f.write(line + b"\n")
            f.flush()

        for raw in f:
            line = raw.rstrip(b"\n")
            if chan is not None:
                try:
                    line = chan.open_line(line)
                except QV1Error:
                    break
            m = json.loads(line)
            self.received.append(m)
            t = m.get("t")
            if t == "pair.begin":
                e = qv1.generate_private()
                epk_phone = qv1.b64d(m["epk"])
                res = qv1.pairing(m["dev"], self.hid, qv1.b64d(m["spk"]), m["name"], self.spk,
                                  epk_phone, spki(e), "mini",
                                  qv1.ecdh(e, qv1.parse_public(epk_phone)),
                                  qv1.code_bytes(self.CODE))
                st = {"pair": res, "dev": m["dev"], "spk": qv1.b64d(m["spk"]),
                      "name": m["name"]}
                send({"t": "pair.hi", "qv": 1, "hid": self.hid, "spk": qv1.b64e(self.spk),
                      "epk": qv1.b64e(spki(e)), "name": "mini", "os": "linux"})
            elif t == "pair.conf":
                res = st.pop("pair", None)
                if res and qv1.constant_time_equal(qv1.b64d(m["mac"]), res.mac_p):
                    self.paired.append((st["dev"], st["spk"], st["name"]))
                    send({"t": "pair.ok", "mac": qv1.b64e(res.mac_h)})
                else:
                    send({"t": "pair.no", "why": "mac"})
            elif t == "hello" and m.get("qv"):
                n = qv1.b64d(m["n"])
                match = [p for p in self.paired
                         if qv1.device_tag(n, p[1]) == qv1.b64d(m["tag"])]
                if not match:
                    send({"t": "qv.no", "why": "unknown"})
                    continue
                dev, spk_phone, _ = match[0]
                e = qv1.generate_private()
                epk_der = qv1.b64d(m["epk"])
                epk = qv1.parse_public(epk_der)
                n_host = os.urandom(16)
                sess = qv1.session(dev, self.hid, spk_phone, self.spk, epk_der, spki(e), n,
                                   n_host, qv1.ecdh(e, epk), qv1.ecdh(self.key, epk),
                                   qv1.ecdh(e, qv1.parse_public(spk_phone)))
                st = {"sess": sess}
                chan = None
                send({"t": "hi", "v": 2, "name": "mini", "os": "linux", "qv": 1,
                      "hid": self.hid, "n": qv1.b64e(n_host), "epk": qv1.b64e(spki(e))})
            elif t == "qv.conf":
                sess = st.pop("sess", None)
                if sess and qv1.constant_time_equal(qv1.b64d(m["mac"]), sess.mac_p):
                    send({"t": "qv.ok", "mac": qv1.b64e(sess.mac_h)}, plain=True)
                    chan = qv1.Channel.for_host(sess)
                else:
                    send({"t": "qv.no", "why": "mac"}, plain=True)
                    chan = None
            elif t == "ping":
                send({"t": "pong"})
        conn.close()


class PeerTest(unittest.TestCase):
    def setUp(self):
        self.host = MiniHost()
        self.addCleanup(self.host.close)
        self.phone = peer.PhoneState(name="Zoë's phone", plat="test")

    def connect(self):
        conn = peer.PhoneConnection.connect("127.0.0.1", self.host.port, timeout=5)
        self.addCleanup(conn.close)
        return conn

    def test_pair_then_session_then_sealed_traffic(self):
        conn = self.connect()
        ok = conn.pair(self.phone, lambda: MiniHost.CODE.lower())
        self.assertEqual(ok["t"], "pair.ok")
        self.assertEqual(self.phone.host()["hid"], self.host.hid)
        begin = self.host.received[0]
        self.assertEqual(sorted(begin), ["dev", "epk", "name", "plat", "spk", "t"])
        self.assertEqual(conn.sent_lines[0], peer.encode_json(begin))

        conn = self.connect()
        hi = conn.open_session(self.phone)
        self.assertEqual(hi["t"], "hi")
        hello = self.host.received[-2]
        self.assertEqual(sorted(hello), ["epk", "n", "name", "qv", "t", "tag", "v"])
        self.assertTrue(conn.is_open)
        for _ in range(3):
            self.assertEqual(conn.request({"t": "ping"}), {"t": "pong"})
        self.assertEqual((conn.channel.counter_send, conn.channel.counter_recv), (3, 3))

        # A replayed line makes the host drop the connection.
        conn.send_line(conn.sent_lines[-1])
        self.assertTrue(conn.wait_closed(5))

    def test_refusals_are_reported(self):
        conn = self.connect()
        with self.assertRaises(peer.HandshakeError) as cm:
            conn.pair(self.phone, "ABCD-EFGH-JKMP")
        self.assertEqual(cm.exception.reply, {"t": "pair.no", "why": "mac"})
        # The right proof can still be sent afterwards; this host has ended the pairing.
        self.assertEqual(conn.pair_confirm(MiniHost.CODE), {"t": "pair.no", "why": "mac"})
        self.assertEqual(self.host.received[-1]["t"], "pair.conf")
        self.assertEqual(self.phone.hosts, [])
        # Nothing paired: a session is refused with "unknown".
        self.phone.remember_host(self.host.hid, qv1.b64e(self.host.spk), "mini")
        with self.assertRaises(peer.HandshakeError) as cm:
            conn.open_session(self.phone)
        self.assertEqual(cm.exception.reply, {"t": "qv.no", "why": "unknown"})
        self.assertFalse(conn.is_open)

    def test_altered_line_and_state_file(self):
        conn = self.connect()
        conn.pair(self.phone, MiniHost.CODE)
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "sub", "state.json")
            self.phone.save(path)
            self.assertEqual(os.stat(path).st_mode & 0o777, 0o600)
            again = peer.PhoneState.load(path)
        self.assertEqual(again.to_dict(), self.phone.to_dict())
        conn.open_session(again)
        line = conn.seal({"t": "ping"})
        conn.send_line(peer.alter_line(line))
        self.assertTrue(conn.wait_closed(5))


class CommandLineTest(unittest.TestCase):
    def test_pair_and_type_through_the_cli(self):
        from qv1phone import cli
        host = MiniHost()
        self.addCleanup(host.close)
        with tempfile.TemporaryDirectory() as d:
            code_file = os.path.join(d, "code")
            with open(code_file, "w") as f:
                f.write(MiniHost.CODE)
            state = os.path.join(d, "state.json")
            common = ["--port", str(host.port), "--state", state, "--timeout", "5"]
            self.assertEqual(cli.main(["pair", *common, "--code-file", code_file]), 0)
            self.assertEqual(cli.main(["type", *common, "héllo", "--delete", "2"]), 0)
            self.assertEqual(cli.main(["send", *common, '{"t":"key","k":"enter"}']), 0)
        texts = [m for m in host.received if m["t"] in ("text", "key")]
        self.assertEqual(texts, [{"t": "text", "s": "héllo", "del": 2},
                                 {"t": "key", "k": "enter"}])


if __name__ == "__main__":
    unittest.main(verbosity=1)
