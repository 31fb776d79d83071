#!/usr/bin/python3
"""Cross-implementation test: the independent Python phone peer and the host's C++ QV1
code must agree on keys, codes, transcripts, tags, session keys and sealed lines, for a
few hundred random inputs. Usage: test_cross.py PATH_TO_qv1_cross [unittest options].

The random seed is fixed (QV1_CROSS_SEED overrides it) so that a failure can be replayed.
"""

import json
import os
import random
import subprocess
import sys
import unittest

REPO = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
sys.path.insert(0, os.path.join(REPO, "tools", "phone"))

from cryptography.hazmat.primitives import serialization  # noqa: E402
from cryptography.hazmat.primitives.asymmetric import ec  # noqa: E402

from qv1phone import qv1, vectors  # noqa: E402
from qv1phone.qv1 import QV1Error  # noqa: E402

HELPER = None
SEED = int(os.environ.get("QV1_CROSS_SEED", "20261215"))

# Characters that stress UTF-8 handling and the simple upper-case mapping.
TRICKY = ("\u0131\u017f\u00df\ufb01\ufb00\u212a\u01c6\u01c5\u0345\u043e\u0406\uff41\u00e9"
          "\u0301\u2019\u4e2d\U0001f600\U0001d400\u0130\u1e9e\u03c2\u2126")
CODE_CHARS = qv1.CODE_ALPHABET + qv1.CODE_ALPHABET.lower() + "ILOUilou- _." + TRICKY


def err_text(fn, *args):
    """(result, None) or (None, error text)."""
    try:
        return fn(*args), None
    except QV1Error as e:
        return None, str(e)


class Helper:
    def __init__(self, path):
        self.proc = subprocess.Popen([path], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     text=True, encoding="utf-8")

    def ask(self, case):
        self.proc.stdin.write(json.dumps(case) + "\n")
        self.proc.stdin.flush()
        line = self.proc.stdout.readline()
        if not line:
            raise RuntimeError("qv1_cross ended early (status %s)" % self.proc.poll())
        out = json.loads(line)
        if "harness_error" in out:
            raise RuntimeError("qv1_cross could not run the case: %s" % out["harness_error"])
        return out

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=30)


class CrossTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.helper = Helper(HELPER)
        cls.rng = random.Random(SEED)

    @classmethod
    def tearDownClass(cls):
        cls.helper.close()

    # -- random inputs ---------------------------------------------------------------

    def scalar(self):
        r = self.rng.random()
        if r < 0.03:
            return (1).to_bytes(32, "big")
        if r < 0.06:
            return (qv1.P256_N - 1).to_bytes(32, "big")
        while True:
            s = self.rng.randbytes(32)
            if 1 <= int.from_bytes(s, "big") < qv1.P256_N:
                return s

    def text(self, max_len=24):
        alphabet = "abcXYZ019 -_<>&\"\\\n\t" + TRICKY
        return "".join(self.rng.choice(alphabet) for _ in range(self.rng.randint(0, max_len)))

    def code_text(self):
        r = self.rng.random()
        if r < 0.5:
            code = qv1.code_from_value(self.rng.getrandbits(60))
            variants = [code, code.lower(), code.replace("-", " "), code.replace("-", ""),
                        code.replace("0", "O").replace("1", self.rng.choice("ILil")),
                        " " + code.lower().replace("-", "\u2014") + "\n"]
            return self.rng.choice(variants)
        n = self.rng.choice([0, 11, 12, 12, 12, 13, 14, 20])
        return "".join(self.rng.choice(CODE_CHARS) for _ in range(n))

    def message(self):
        n = self.rng.choice([0, 1, 12, 59, 60, 61, 123, 124, 125, self.rng.randint(0, 300)])
        return self.rng.randbytes(n)

    # -- comparisons -----------------------------------------------------------------

    def same(self, ctx, key, cpp, want):
        self.assertEqual(cpp.get(key), want, "%s: %s differs" % (ctx, key))

    def test_handshakes_and_sealed_lines(self):
        """Pairing and session from the host's side (C++) against the phone's side."""
        cases = 300
        for i in range(cases):
            ctx = "scenario %d (seed %d)" % (i, SEED)
            keys = {n: self.scalar() for n in ("s_phone", "s_host", "e_phone", "e_host")}
            priv = {n: qv1.private_from_scalar(s) for n, s in keys.items()}
            der = {n: qv1.marshal_public(k) for n, k in priv.items()}
            dev = self.rng.randbytes(16).hex() if self.rng.random() < 0.5 else self.text()
            hid = self.rng.randbytes(16).hex()
            name_phone, name_host = self.text(), self.text()
            if i % 100 == 7:
                name_phone = "x" * 65535       # the largest field that fits
            if i % 100 == 8:
                name_host = "y" * 65536        # one byte too many
            n_phone = self.rng.randbytes(self.rng.choice([16, 16, 16, 0, 1, 15, 17, 40]))
            if i % 100 == 9:
                n_phone = bytes(65536)
            n_host = self.rng.randbytes(16)
            code = self.code_text()
            counter = self.rng.choice([0, 0, 0, 1, self.rng.getrandbits(32),
                                       (1 << 32) - 2])
            messages = [self.message() for _ in range(self.rng.randint(0, 4))]

            # The phone's side.
            z = qv1.ecdh(priv["e_phone"], priv["e_host"].public_key())
            zes = qv1.ecdh(priv["e_phone"], priv["s_host"].public_key())
            zse = qv1.ecdh(priv["s_phone"], priv["e_host"].public_key())
            code8, code_err = err_text(qv1.code_bytes, code)
            pair, pair_err = (None, None)
            if code8 is not None:
                pair, pair_err = err_text(qv1.pairing, dev, hid, der["s_phone"], name_phone,
                                          der["s_host"], der["e_phone"], der["e_host"],
                                          name_host, z, code8)
            tag, tag_err = err_text(qv1.device_tag, n_phone, der["s_phone"])
            sess, sess_err = err_text(qv1.session, dev, hid, der["s_phone"], der["s_host"],
                                      der["e_phone"], der["e_host"], n_phone, n_host,
                                      z, zes, zse)

            # Lines the phone sends: its messages, then a replay, an altered line and one
            # sealed for the wrong direction.
            c2h, expected_open = [], []
            if sess is not None:
                phone = qv1.Channel.for_phone(sess)
                phone.counter_send = counter
                for m in messages:
                    line, _ = err_text(phone.seal_line, m)
                    if line is not None:
                        c2h.append(line)
                if c2h:
                    raw = bytearray(qv1.b64d(c2h[-1]))
                    raw[self.rng.randrange(len(raw))] ^= 1 << self.rng.randrange(8)
                    c2h += [c2h[0], qv1.b64e(bytes(raw))]
                wrong = qv1.Channel.for_host(sess)
                wrong.counter_send = phone.counter_send
                c2h.append(wrong.seal_line(b'{"t":"ping"}')
                           if wrong.counter_send < qv1.COUNTER_LIMIT else "AAAA")
                host_in = qv1.Channel.for_host(sess)
                host_in.counter_recv = counter
                for line in c2h:
                    msg, e = err_text(host_in.open_line, line)
                    expected_open.append({"msg_b64": qv1.b64e(msg)} if e is None
                                         else {"error": e})

            cpp = self.helper.ask({
                "op": "scenario", **{n: s.hex() for n, s in keys.items()},
                "dev": dev, "hid": hid, "name_phone": name_phone, "name_host": name_host,
                "code": code, "n_phone_b64": qv1.b64e(n_phone), "n_host_b64": qv1.b64e(n_host),
                "counter": counter, "messages": [qv1.b64e(m) for m in messages],
                "c2h_lines": c2h})

            for n in ("phone", "host"):
                self.same(ctx, "spk_%s_b64" % n, cpp, qv1.b64e(der["s_" + n]))
                self.same(ctx, "epk_%s_b64" % n, cpp, qv1.b64e(der["e_" + n]))
            self.same(ctx, "z_hex", cpp, z.hex())
            self.same(ctx, "zes_hex", cpp, zes.hex())
            self.same(ctx, "zse_hex", cpp, zse.hex())
            self.same(ctx, "code8_error", cpp, code_err)
            self.same(ctx, "code8_hex", cpp, code8.hex() if code8 else None)
            self.same(ctx, "pairing_error", cpp, pair_err)
            self.same(ctx, "pair_th_hex", cpp, pair.th.hex() if pair else None)
            self.same(ctx, "pair_mac_p_b64", cpp, qv1.b64e(pair.mac_p) if pair else None)
            self.same(ctx, "pair_mac_h_b64", cpp, qv1.b64e(pair.mac_h) if pair else None)
            self.same(ctx, "tag_error", cpp, tag_err)
            self.same(ctx, "tag_b64", cpp, qv1.b64e(tag) if tag else None)
            self.same(ctx, "session_error", cpp, sess_err)
            if sess is None:
                continue
            self.same(ctx, "k_c2h_hex", cpp, sess.k_c2h.hex())
            self.same(ctx, "k_h2c_hex", cpp, sess.k_h2c.hex())
            self.same(ctx, "sess_mac_p_b64", cpp, qv1.b64e(sess.mac_p))
            self.same(ctx, "sess_mac_h_b64", cpp, qv1.b64e(sess.mac_h))

            # Host lines: identical text, and the phone opens them in order.
            host_out = qv1.Channel.for_host(sess)
            host_out.counter_send = counter
            phone_in = qv1.Channel.for_phone(sess)
            phone_in.counter_recv = counter
            want_lines = []
            for m in messages:
                line, e = err_text(host_out.seal_line, m)
                want_lines.append({"line": line} if e is None else {"error": e})
            self.same(ctx, "h2c_lines", cpp, want_lines)
            for m, got in zip(messages, cpp["h2c_lines"]):
                if "line" in got:
                    self.assertEqual(phone_in.open_line(got["line"]), m, ctx)
            self.same(ctx, "c2h_opened", cpp, expected_open)
            self.same(ctx, "counter_after", cpp, host_in.counter_recv)

    def test_pairing_codes(self):
        for i in range(300):
            text = self.code_text()
            cpp = self.helper.ask({"op": "code", "text": text})
            ctx = "code %r" % text
            self.same(ctx, "normalized", cpp, qv1.normalize_code(text))
            code8, e = err_text(qv1.code_bytes, text)
            self.same(ctx, "code8_hex", cpp, code8.hex() if code8 else None)
            self.same(ctx, "code8_error", cpp, e)

    def test_public_key_parsing(self):
        other = [ec.generate_private_key(c).public_key().public_bytes(
            serialization.Encoding.DER, serialization.PublicFormat.SubjectPublicKeyInfo)
            for c in (ec.SECP384R1(), ec.SECP224R1(), ec.SECP256K1())]
        for i in range(200):
            good = qv1.marshal_public(qv1.private_from_scalar(self.scalar()))
            kind = i % 8
            if kind == 0:
                der = good
            elif kind == 1:   # one random bit anywhere
                raw = bytearray(good)
                raw[self.rng.randrange(91)] ^= 1 << self.rng.randrange(8)
                der = bytes(raw)
            elif kind == 2:   # a change in the coordinates: off the curve
                raw = bytearray(good)
                raw[self.rng.randrange(27, 91)] ^= 1 << self.rng.randrange(8)
                der = bytes(raw)
            elif kind == 3:
                der = good[:self.rng.randrange(91)]
            elif kind == 4:
                der = good + self.rng.randbytes(self.rng.randint(1, 3))
            elif kind == 5:
                der = self.rng.choice(other)
            elif kind == 6:   # compressed point in the uncompressed slot
                der = good[:26] + bytes([2 + good[-1] % 2]) + good[27:59] + bytes(32)
            else:
                der = self.rng.randbytes(91)
            pub, e = err_text(qv1.parse_public, der)
            cpp = self.helper.ask({"op": "parse", "der_b64": qv1.b64e(der)})
            ctx = "key %s" % der.hex()
            self.same(ctx, "error", cpp, e)
            self.same(ctx, "der_b64", cpp, qv1.b64e(qv1.marshal_public(pub)) if pub else None)

    def test_degenerate_agreement(self):
        y = pow(qv1.P256_B, (qv1.P256_P + 1) // 4, qv1.P256_P)
        zero_x = qv1.SPKI_HEADER + b"\x04" + bytes(32) + y.to_bytes(32, "big")
        cpp = self.helper.ask({"op": "ecdh", "priv": (1).to_bytes(32, "big").hex(),
                               "der_b64": qv1.b64e(zero_x)})
        self.assertEqual(cpp, {"error": "qv1: degenerate ECDH output"})

    def test_opening_lines(self):
        key = self.rng.randbytes(32)
        for i in range(200):
            counter = self.rng.choice([0, 5, (1 << 32) - 1, 1 << 32, self.rng.getrandbits(32)])
            prefix = self.rng.choice(["QVCH", "QVHC"])
            msg = self.message()
            good = qv1.b64e(qv1.seal(msg, key, prefix.encode(), counter % (1 << 32)))
            kind = i % 8
            if kind == 0:
                line = good
            elif kind == 1:
                raw = bytearray(qv1.b64d(good))
                raw[self.rng.randrange(len(raw))] ^= 1 << self.rng.randrange(8)
                line = qv1.b64e(bytes(raw))
            elif kind == 2:
                line = good.rstrip("=") or "A"
            elif kind == 3:
                line = json.dumps({"t": "ping"})
            elif kind == 4:
                line = ""
            elif kind == 5:
                line = qv1.b64e(qv1.b64d(good)[:self.rng.randrange(len(qv1.b64d(good)))])
            elif kind == 6:   # a frame whose length field claims more than follows
                from cryptography.hazmat.primitives.ciphers.aead import AESGCM
                n = qv1.nonce(prefix.encode(), counter % (1 << 32))
                claim = (len(msg) + self.rng.randint(1, 70)).to_bytes(4, "big")
                line = qv1.b64e(AESGCM(key).encrypt(n, claim + msg, None))
            else:
                line = good[:-4] + "====" if len(good) > 4 else good
            ch = qv1.Channel(key, key, prefix.encode(), prefix.encode())
            ch.counter_recv = counter
            got, e = err_text(ch.open_line, line)
            cpp = self.helper.ask({"op": "open", "line": line, "key_hex": key.hex(),
                                   "prefix": prefix, "counter": counter})
            ctx = "line %r counter %d" % (line[:40], counter)
            self.same(ctx, "error", cpp, e)
            self.same(ctx, "msg_b64", cpp, qv1.b64e(got) if got is not None else None)
            self.same(ctx, "counter_after", cpp, ch.counter_recv)

    def test_hkdf(self):
        for i in range(100):
            salt, ikm, info = (self.rng.randbytes(self.rng.randint(0, 100)) for _ in range(3))
            length = self.rng.choice([0, 1, 31, 32, 33, 42, 64, 65, self.rng.randint(0, 8160)])
            prk = qv1.hkdf_extract(salt, ikm)
            cpp = self.helper.ask({"op": "hkdf", "salt_hex": salt.hex(), "ikm_hex": ikm.hex(),
                                   "info_hex": info.hex(), "L": length})
            self.assertEqual(cpp, {"prk_hex": prk.hex(),
                                   "okm_hex": qv1.hkdf_expand(prk, info, length).hex()})

    def test_vector_document_passes_the_host_self_test(self):
        with open(os.path.join(REPO, "src", "qv1", "qv1_vectors.json"), encoding="utf-8") as f:
            committed = f.read()
        want = {"passed": True, "failures": [], "log": "QV1 self-test passed"}
        self.assertEqual(self.helper.ask({"op": "selftest", "document": committed}), want)
        self.assertEqual(self.helper.ask({"op": "selftest"}), want)  # the built-in copy
        # A document this peer generates from other inputs passes too.
        other = vectors.dumps(vectors.generate("another label / %d" % SEED))
        self.assertEqual(self.helper.ask({"op": "selftest", "document": other}), want)
        # One value the host reads, changed, is named by the host's check.
        doc = json.loads(committed)
        doc["pairing"]["TH_hex"] = "00" + doc["pairing"]["TH_hex"][2:]
        out = self.helper.ask({"op": "selftest", "document": json.dumps(doc)})
        self.assertEqual(out["failures"], ["pairing TH"])


if __name__ == "__main__":
    if len(sys.argv) < 2 or not os.path.exists(sys.argv[1]):
        sys.exit("usage: test_cross.py PATH_TO_qv1_cross")
    HELPER = sys.argv.pop(1)
    unittest.main(verbosity=2)
