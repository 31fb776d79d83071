"""The QV1 conformance-vector document: generation from four fixed test keys, and
verification of any document against this package's own implementation.

The generated document is deterministic: every key, id, name, code and nonce derives
from fixed labels, so running `generate` twice gives the same bytes.
"""

import json

from . import qv1

# RFC 5869 test cases A.1 and A.3: inputs and the published results.
RFC5869_CASES = [
    {
        "name": "RFC 5869 A.1 (basic, SHA-256)",
        "ikm_hex": "0b" * 22,
        "salt_hex": "000102030405060708090a0b0c",
        "info_hex": "f0f1f2f3f4f5f6f7f8f9",
        "L": 42,
        "prk_hex": "077709362c2e32df0ddc3f0dc47bba6390b6c73bb50f9c3122ec844ad7c2b3e5",
        "okm_hex": "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf"
                   "34007208d5b887185865",
    },
    {
        "name": "RFC 5869 A.3 (zero-length salt and info, SHA-256)",
        "ikm_hex": "0b" * 22,
        "salt_hex": "",
        "info_hex": "",
        "L": 42,
        "prk_hex": "19ef24a32c717b167f33a91d6f648bdf96596776afdb6377ac434c1c293ccb04",
        "okm_hex": "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d"
                   "9d201395faa4b61a96c8",
    },
]

LABEL = "Quorvel QV1 conformance vectors / "
KEY_NAMES = ("s_phone", "s_host", "e_phone", "e_host")

SEALED_MESSAGES = ['{"t":"ping"}', '{"del":1,"s":"Grüße, ñ!","t":"text"}']

NAME_PHONE = "Ana\u2019s Pixel 8"
NAME_HOST = "qv1-test-host"


def _derive(label: str, n: int = 32, base: str = LABEL) -> bytes:
    return qv1.sha256((base + label).encode("utf-8"))[:n]


def fixed_scalar(name: str, base: str = LABEL) -> bytes:
    """A valid P-256 scalar from SHA-256 of a fixed label (rehashed in the unlikely case it
    falls outside [1, n-1])."""
    seed = _derive("key " + name, base=base)
    while not 1 <= int.from_bytes(seed, "big") < qv1.P256_N:
        seed = qv1.sha256(seed)
    return seed


def fixed_code(base: str = LABEL) -> str:
    """A code whose last symbol has a successor in the alphabet (the self-test builds its
    wrong code that way) and which holds letters (so the lower-case variant differs)."""
    counter = 0
    while True:
        value = int.from_bytes(_derive("code %d" % counter, 8, base), "big")
        code = qv1.code_from_value(value)
        if code[-1] != qv1.CODE_ALPHABET[-1] and any(c.isalpha() for c in code):
            return code
        counter += 1


def invalid_point(spki: bytes) -> bytes:
    """The key with its last byte changed so that the point leaves the curve."""
    for flip in range(1, 256):
        bad = spki[:-1] + bytes([spki[-1] ^ flip])
        x = int.from_bytes(bad[27:59], "big")
        y = int.from_bytes(bad[59:91], "big")
        if not qv1.on_curve(x, y):
            return bad
    raise AssertionError("no off-curve variant found")


def generate(base: str = LABEL) -> dict:
    """The document; `base` is the label every input derives from (the committed document
    uses the default; tests use others to get a second, independent set of values)."""
    keys = {name: qv1.private_from_scalar(fixed_scalar(name, base)) for name in KEY_NAMES}
    spki = {name: qv1.marshal_public(k) for name, k in keys.items()}

    hkdf_cases = []
    for case in RFC5869_CASES:
        prk = qv1.hkdf_extract(qv1.hexd(case["salt_hex"]), qv1.hexd(case["ikm_hex"]))
        okm = qv1.hkdf_expand(prk, qv1.hexd(case["info_hex"]), case["L"])
        if prk.hex() != case["prk_hex"] or okm.hex() != case["okm_hex"]:
            raise AssertionError("HKDF does not reproduce " + case["name"])
        hkdf_cases.append(dict(case))

    dev = _derive("dev", 16, base).hex()
    hid = _derive("hid", 16, base).hex()
    code = fixed_code(base)
    code8 = qv1.code_bytes(code)

    z = qv1.ecdh(keys["e_phone"], keys["e_host"].public_key())
    pair = qv1.pairing(dev, hid, spki["s_phone"], NAME_PHONE, spki["s_host"],
                       spki["e_phone"], spki["e_host"], NAME_HOST, z, code8)

    n_phone = _derive("n_phone", 16, base)
    n_host = _derive("n_host", 16, base)
    zee = qv1.ecdh(keys["e_phone"], keys["e_host"].public_key())
    zes = qv1.ecdh(keys["e_phone"], keys["s_host"].public_key())
    zse = qv1.ecdh(keys["s_phone"], keys["e_host"].public_key())
    sess = qv1.session(dev, hid, spki["s_phone"], spki["s_host"], spki["e_phone"],
                       spki["e_host"], n_phone, n_host, zee, zes, zse)

    sealed = []
    for counter, text in enumerate(SEALED_MESSAGES):
        msg = text.encode("utf-8")
        line = qv1.seal(msg, sess.k_c2h, qv1.PHONE_TO_HOST, counter)
        sealed.append({
            "direction": "phone_to_host",
            "counter": counter,
            "json": text,
            "plaintext_len": len(qv1.frame(msg)),
            "nonce_hex": qv1.nonce(qv1.PHONE_TO_HOST, counter).hex(),
            "line_b64": qv1.b64e(line),
        })

    return {
        "spec": "QV1",
        "note": ("Conformance vectors for the QV1 secure channel, computed from four fixed "
                 "P-256 test scalars (SHA-256 of fixed labels) by the independent Python "
                 "phone peer in tools/phone. The pairing and session vectors use the same "
                 "ephemeral keys, so session Zee equals pairing Z. Sealed lines are "
                 "phone-to-host lines under k_phone_to_host."),
        "primitives": {
            "kex": "ECDH over NIST P-256, 32-byte X coordinate, all-zero output refused",
            "hash": "SHA-256",
            "mac": "HMAC-SHA-256",
            "kdf": "HKDF-SHA-256 (RFC 5869) built on HMAC-SHA-256",
            "aead": "AES-256-GCM, 12-byte nonce = 4-byte direction prefix + 8-byte "
                    "big-endian counter, empty additional data, 16-byte tag",
            "public_key_encoding": "SubjectPublicKeyInfo DER (91 bytes, uncompressed "
                                   "point), standard padded base64",
        },
        "fixed_private_keys_hex": {name: qv1.private_scalar(keys[name]).hex()
                                   for name in KEY_NAMES},
        "hkdf_rfc5869": hkdf_cases,
        "pairing": {
            "dev": dev,
            "hid": hid,
            "name_phone": NAME_PHONE,
            "name_host": NAME_HOST,
            "code_text": code,
            "code_normalized": qv1.normalize_code(code),
            "code8_hex": code8.hex(),
            "spk_phone_b64": qv1.b64e(spki["s_phone"]),
            "spk_host_b64": qv1.b64e(spki["s_host"]),
            "epk_phone_b64": qv1.b64e(spki["e_phone"]),
            "epk_host_b64": qv1.b64e(spki["e_host"]),
            "Z_hex": z.hex(),
            "TH_hex": pair.th.hex(),
            "PRK_hex": pair.prk.hex(),
            "Kp_hex": pair.kp.hex(),
            "Kh_hex": pair.kh.hex(),
            "mac_phone_b64": qv1.b64e(pair.mac_p),
            "mac_host_b64": qv1.b64e(pair.mac_h),
        },
        "session": {
            "n_phone_b64": qv1.b64e(n_phone),
            "n_host_b64": qv1.b64e(n_host),
            "tag_b64": qv1.b64e(qv1.device_tag(n_phone, spki["s_phone"])),
            "Zee_hex": zee.hex(),
            "Zes_hex": zes.hex(),
            "Zse_hex": zse.hex(),
            "TH_hex": sess.th.hex(),
            "PRK_hex": sess.prk.hex(),
            "k_phone_to_host_hex": sess.k_c2h.hex(),
            "k_host_to_phone_hex": sess.k_h2c.hex(),
            "mac_phone_b64": qv1.b64e(sess.mac_p),
            "mac_host_b64": qv1.b64e(sess.mac_h),
        },
        "sealed_lines": sealed,
        "must_reject": {
            "invalid_point_spki_b64": qv1.b64e(invalid_point(spki["s_phone"])),
            "invalid_point_note": "spk_phone with its last byte changed: the point is not "
                                  "on P-256; parsing or key agreement must refuse it.",
            "all_zero_ecdh_note": "An ECDH result of 32 zero bytes must be refused "
                                  "(\"qv1: degenerate ECDH output\"); no key is derived "
                                  "from it.",
            "bad_code_note": "A code that is not 12 alphabet symbols after normalization "
                             "(for example one holding U) is refused with "
                             "\"qv1: bad pairing code\".",
            "wrong_direction_prefix_note": "A phone-to-host line (QVCH) never opens with "
                                           "the host-to-phone prefix (QVHC), even with the "
                                           "right key and counter.",
            "counter_reuse_note": "Counters are never sent; a replayed line is opened with "
                                  "the next counter and fails authentication.",
        },
    }


def dumps(doc: dict) -> str:
    return json.dumps(doc, indent=2, ensure_ascii=False) + "\n"


# ---------------------------------------------------------------------------
# Verification

# Every key of the document's structure, with the expected length of hex/base64 texts
# where the format fixes one (None: any string).
_PAIRING_KEYS = {
    "dev": 32, "hid": 32, "name_phone": None, "name_host": None, "code_text": 14,
    "code_normalized": 12, "code8_hex": 16, "spk_phone_b64": 124, "spk_host_b64": 124,
    "epk_phone_b64": 124, "epk_host_b64": 124, "Z_hex": 64, "TH_hex": 64, "PRK_hex": 64,
    "Kp_hex": 64, "Kh_hex": 64, "mac_phone_b64": 44, "mac_host_b64": 44,
}
_SESSION_KEYS = {
    "n_phone_b64": 24, "n_host_b64": 24, "tag_b64": 44, "Zee_hex": 64, "Zes_hex": 64,
    "Zse_hex": 64, "TH_hex": 64, "PRK_hex": 64, "k_phone_to_host_hex": 64,
    "k_host_to_phone_hex": 64, "mac_phone_b64": 44, "mac_host_b64": 44,
}
_PRIMITIVE_KEYS = ("kex", "hash", "mac", "kdf", "aead", "public_key_encoding")
_MUST_REJECT_KEYS = ("invalid_point_spki_b64", "invalid_point_note", "all_zero_ecdh_note",
                     "bad_code_note", "wrong_direction_prefix_note", "counter_reuse_note")
_HKDF_KEYS = ("name", "ikm_hex", "salt_hex", "info_hex", "L", "prk_hex", "okm_hex")
_LINE_KEYS = ("direction", "counter", "json", "plaintext_len", "nonce_hex", "line_b64")


def verify(doc) -> list:
    """Checks a document against this implementation; returns a list of problems, each
    naming the key path that is missing, malformed or disagrees (empty when all agree)."""
    problems = []

    def need(obj, key, path, kind=str, length=None):
        if not isinstance(obj, dict) or key not in obj:
            problems.append("%s%s: missing" % (path, key))
            return None
        val = obj[key]
        if kind is int and isinstance(val, bool) or not isinstance(val, kind):
            problems.append("%s%s: not a %s" % (path, key, kind.__name__))
            return None
        if length is not None and len(val) != length:
            problems.append("%s%s: length %d, expected %d" % (path, key, len(val), length))
        return val

    def expect(path, got, want):
        if got != want:
            problems.append("%s: expected %s, document has %s" % (path, want, got))

    if not isinstance(doc, dict):
        return ["document: not a JSON object"]
    if need(doc, "spec", "") not in (None, "QV1"):
        problems.append("spec: not \"QV1\"")
    need(doc, "note", "")
    prim = need(doc, "primitives", "", dict) or {}
    for k in _PRIMITIVE_KEYS:
        need(prim, k, "primitives.")
    fixed = need(doc, "fixed_private_keys_hex", "", dict) or {}
    cases = need(doc, "hkdf_rfc5869", "", list) or []
    pr = need(doc, "pairing", "", dict) or {}
    se = need(doc, "session", "", dict) or {}
    lines = need(doc, "sealed_lines", "", list) or []
    mr = need(doc, "must_reject", "", dict) or {}
    for k, n in _PAIRING_KEYS.items():
        need(pr, k, "pairing.", str, n)
    for k, n in _SESSION_KEYS.items():
        need(se, k, "session.", str, n)
    for k in _MUST_REJECT_KEYS:
        need(mr, k, "must_reject.")

    # HKDF: the two cases must be RFC 5869 A.1 and A.3 and agree with this HKDF.
    if len(cases) != 2:
        problems.append("hkdf_rfc5869: %d cases, expected 2 (A.1 and A.3)" % len(cases))
    for i, case in enumerate(cases):
        path = "hkdf_rfc5869[%d]." % i
        vals = {k: need(case, k, path, int if k == "L" else str) for k in _HKDF_KEYS}
        if None in vals.values():
            continue
        try:
            prk = qv1.hkdf_extract(qv1.hexd(vals["salt_hex"]), qv1.hexd(vals["ikm_hex"]))
            okm = qv1.hkdf_expand(prk, qv1.hexd(vals["info_hex"]), vals["L"])
        except ValueError as e:
            problems.append(path + "inputs: %s" % e)
            continue
        expect(path + "prk_hex", vals["prk_hex"], prk.hex())
        expect(path + "okm_hex", vals["okm_hex"], okm.hex())
        if i < len(RFC5869_CASES):
            ref = RFC5869_CASES[i]
            for k in ("ikm_hex", "salt_hex", "info_hex", "L", "prk_hex", "okm_hex"):
                expect(path + k + " (published RFC value)", vals[k], ref[k])

    keys = {}
    for name in KEY_NAMES:
        text = need(fixed, name, "fixed_private_keys_hex.", str, 64)
        if text is None:
            continue
        try:
            keys[name] = qv1.private_from_hex(text)
        except ValueError as e:
            problems.append("fixed_private_keys_hex.%s: %s" % (name, e))
    if len(keys) != 4:
        problems.append("fixed_private_keys_hex: keys missing or unusable; nothing derived")
        return problems

    try:
        problems.extend(_verify_derived(doc, pr, se, lines, mr, keys, expect))
    except (KeyError, TypeError, ValueError, qv1.QV1Error) as e:
        problems.append("derivation stopped: %s: %s" % (type(e).__name__, e))
    return problems


def _verify_derived(doc, pr, se, lines, mr, keys, expect):
    problems = []
    spki = {name: qv1.marshal_public(k) for name, k in keys.items()}
    expect("pairing.spk_phone_b64", pr["spk_phone_b64"], qv1.b64e(spki["s_phone"]))
    expect("pairing.spk_host_b64", pr["spk_host_b64"], qv1.b64e(spki["s_host"]))
    expect("pairing.epk_phone_b64", pr["epk_phone_b64"], qv1.b64e(spki["e_phone"]))
    expect("pairing.epk_host_b64", pr["epk_host_b64"], qv1.b64e(spki["e_host"]))

    code = pr["code_text"]
    expect("pairing.code_normalized", pr["code_normalized"], qv1.normalize_code(code))
    code8 = qv1.code_bytes(code)
    expect("pairing.code8_hex", pr["code8_hex"], code8.hex())
    if qv1.code_from_value(int.from_bytes(code8, "big")) != code:
        problems.append("pairing.code_text: not in display form")
    variant = code.lower().replace("-", " ")
    if qv1.code_bytes(variant) != code8:
        problems.append("pairing.code_text: lower-case variant gives another CODE8")
    last = qv1.CODE_ALPHABET.find(code[-1])
    if last + 1 >= len(qv1.CODE_ALPHABET):
        problems.append("pairing.code_text: last symbol has no successor for the wrong code")

    z = qv1.ecdh(keys["e_phone"], keys["e_host"].public_key())
    expect("pairing.Z_hex", pr["Z_hex"], z.hex())
    pair = qv1.pairing(pr["dev"], pr["hid"], spki["s_phone"], pr["name_phone"],
                       spki["s_host"], spki["e_phone"], spki["e_host"], pr["name_host"],
                       z, code8)
    expect("pairing.TH_hex", pr["TH_hex"], pair.th.hex())
    expect("pairing.PRK_hex", pr["PRK_hex"], pair.prk.hex())
    expect("pairing.Kp_hex", pr["Kp_hex"], pair.kp.hex())
    expect("pairing.Kh_hex", pr["Kh_hex"], pair.kh.hex())
    expect("pairing.mac_phone_b64", pr["mac_phone_b64"], qv1.b64e(pair.mac_p))
    expect("pairing.mac_host_b64", pr["mac_host_b64"], qv1.b64e(pair.mac_h))

    n_phone = qv1.b64d(se["n_phone_b64"])
    n_host = qv1.b64d(se["n_host_b64"])
    expect("session.tag_b64", se["tag_b64"],
           qv1.b64e(qv1.device_tag(n_phone, spki["s_phone"])))
    zee = qv1.ecdh(keys["e_phone"], keys["e_host"].public_key())
    zes = qv1.ecdh(keys["e_phone"], keys["s_host"].public_key())
    zse = qv1.ecdh(keys["s_phone"], keys["e_host"].public_key())
    if qv1.ecdh(keys["s_host"], keys["e_phone"].public_key()) != zes:
        problems.append("session.Zes_hex: host side disagrees with phone side")
    if qv1.ecdh(keys["e_host"], keys["s_phone"].public_key()) != zse:
        problems.append("session.Zse_hex: host side disagrees with phone side")
    expect("session.Zee_hex", se["Zee_hex"], zee.hex())
    expect("session.Zes_hex", se["Zes_hex"], zes.hex())
    expect("session.Zse_hex", se["Zse_hex"], zse.hex())
    sess = qv1.session(pr["dev"], pr["hid"], spki["s_phone"], spki["s_host"],
                       spki["e_phone"], spki["e_host"], n_phone, n_host, zee, zes, zse)
    expect("session.TH_hex", se["TH_hex"], sess.th.hex())
    expect("session.PRK_hex", se["PRK_hex"], sess.prk.hex())
    expect("session.k_phone_to_host_hex", se["k_phone_to_host_hex"], sess.k_c2h.hex())
    expect("session.k_host_to_phone_hex", se["k_host_to_phone_hex"], sess.k_h2c.hex())
    expect("session.mac_phone_b64", se["mac_phone_b64"], qv1.b64e(sess.mac_p))
    expect("session.mac_host_b64", se["mac_host_b64"], qv1.b64e(sess.mac_h))

    if len(lines) != 2:
        problems.append("sealed_lines: %d lines, expected 2" % len(lines))
    key = qv1.hexd(se["k_phone_to_host_hex"])
    for i, line in enumerate(lines):
        path = "sealed_lines[%d]." % i
        if not isinstance(line, dict) or any(k not in line for k in _LINE_KEYS):
            problems.append(path + "missing keys")
            continue
        expect(path + "direction", line["direction"], "phone_to_host")
        expect(path + "counter", line["counter"], i)
        msg = line["json"].encode("utf-8")
        try:
            json.loads(line["json"])
        except ValueError:
            problems.append(path + "json: not JSON")
        counter = line["counter"]
        expect(path + "plaintext_len", line["plaintext_len"], len(qv1.frame(msg)))
        expect(path + "nonce_hex", line["nonce_hex"],
               qv1.nonce(qv1.PHONE_TO_HOST, counter).hex())
        sealed = qv1.seal(msg, key, qv1.PHONE_TO_HOST, counter)
        expect(path + "line_b64", line["line_b64"], qv1.b64e(sealed))
        if qv1.open_sealed(sealed, key, qv1.PHONE_TO_HOST, counter) != msg:
            problems.append(path + "round trip")
        try:
            qv1.open_sealed(sealed, key, qv1.HOST_TO_PHONE, counter)
            problems.append(path + "opens with the host-to-phone prefix")
        except qv1.QV1Error:
            pass

    bad = qv1.b64d(mr["invalid_point_spki_b64"])
    try:
        pub = qv1.parse_public(bad)
    except qv1.QV1Error:
        pub = None
    if pub is not None:
        problems.append("must_reject.invalid_point_spki_b64: parses as a valid key")
    if not any(len(bad) == len(s) and bad[:-1] == s[:-1] and bad[-1] != s[-1]
               for s in spki.values()):
        problems.append("must_reject.invalid_point_spki_b64: not a test key with its last "
                        "byte changed")
    return problems
