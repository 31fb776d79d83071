"""QV1 building blocks, written independently of the host's C++ code.

Everything here is a pure function of its arguments except key generation and the
random draws. Failures raise QV1Error carrying the protocol's exact error text.

Only primitives come from outside: SHA-256 and HMAC-SHA-256 from the standard library,
P-256 scalar multiplication and AES-256-GCM from python3-cryptography. HKDF, the
public-key encoding and its strict parser, the on-curve check, the pairing code, the
transcripts and the line framing are all written here.
"""

import base64
import binascii
import hashlib
import hmac as _hmac
import os
import struct

from cryptography.exceptions import InvalidTag
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives import serialization


class QV1Error(Exception):
    """A protocol failure; str(err) is the exact error text ("qv1: ...")."""


ERR_BAD_KEY = "qv1: bad public key"
ERR_DEGENERATE = "qv1: degenerate ECDH output"
ERR_BAD_CODE = "qv1: bad pairing code"
ERR_FIELD_TOO_LONG = "qv1: transcript field too long"
ERR_FRAME_TOO_LONG = "qv1: frame too long"
ERR_DECRYPT = "qv1: decrypt failed"
ERR_COUNTER = "qv1: counter exhausted"

# ---------------------------------------------------------------------------
# Text codecs


def b64e(data: bytes) -> str:
    return base64.b64encode(bytes(data)).decode("ascii")


def b64d(text) -> bytes:
    """Strict standard padded base64: the text must be the canonical encoding of its bytes.

    Raises ValueError otherwise (missing padding, stray characters, line breaks,
    non-zero unused bits).
    """
    if isinstance(text, str):
        try:
            raw = text.encode("ascii")
        except UnicodeEncodeError:
            raise ValueError("base64: non-ASCII character") from None
    else:
        raw = bytes(text)
    try:
        out = binascii.a2b_base64(raw, strict_mode=True)
    except binascii.Error as e:
        raise ValueError("base64: %s" % e) from None
    if base64.b64encode(out) != raw:
        raise ValueError("base64: not canonical")
    return out


def hexe(data: bytes) -> str:
    return bytes(data).hex()


def hexd(text: str) -> bytes:
    return bytes.fromhex(text) if text else b""


# ---------------------------------------------------------------------------
# HMAC and HKDF (RFC 5869), built on HMAC-SHA-256


def sha256(data: bytes) -> bytes:
    return hashlib.sha256(data).digest()


def qv1_hmac(key: bytes, msg: bytes) -> bytes:
    return _hmac.new(bytes(key), bytes(msg), hashlib.sha256).digest()


def hkdf_extract(salt: bytes, ikm: bytes) -> bytes:
    # An empty salt is an empty HMAC key, which HMAC pads to the same block as 32 zero bytes.
    return qv1_hmac(salt, ikm)


def hkdf_expand(prk: bytes, info: bytes, length: int) -> bytes:
    if length <= 0:
        return b""
    if length > 255 * 32:
        raise ValueError("hkdf: output length over 255 blocks")
    out = b""
    block = b""
    counter = 1
    while len(out) < length:
        block = qv1_hmac(prk, block + bytes(info) + bytes([counter]))
        out += block
        counter += 1
    return out[:length]


def constant_time_equal(a: bytes, b: bytes) -> bool:
    a = bytes(a)
    b = bytes(b)
    if len(a) != len(b):
        return False
    acc = 0
    for x, y in zip(a, b):
        acc |= x ^ y
    return acc == 0


# ---------------------------------------------------------------------------
# P-256 keys

# Curve constants of NIST P-256 (FIPS 186-4, D.1.2.3).
P256_P = 0xFFFFFFFF00000001000000000000000000000000FFFFFFFFFFFFFFFFFFFFFFFF
P256_A = P256_P - 3
P256_B = 0x5AC635D8AA3A93E7B3EBBD55769886BC651D06B0CC53B0F63BCE3C3E27D2604B
P256_N = 0xFFFFFFFF00000000FFFFFFFFFFFFFFFFBCE6FAADA7179E84F3B9CAC2FC632551

# SEQUENCE { SEQUENCE { OID id-ecPublicKey, OID prime256v1 }, BIT STRING (66 bytes, 0 unused) }
SPKI_HEADER = bytes.fromhex(
    "3059301306072a8648ce3d020106082a8648ce3d030107034200")
SPKI_LEN = 91


def on_curve(x: int, y: int) -> bool:
    if not (0 <= x < P256_P and 0 <= y < P256_P):
        return False
    return (y * y - (x * x * x + P256_A * x + P256_B)) % P256_P == 0


def private_from_scalar(scalar: bytes):
    """A P-256 private key from a 32-byte big-endian scalar in [1, n-1]."""
    scalar = bytes(scalar)
    if len(scalar) != 32:
        raise ValueError("scalar must be 32 bytes")
    d = int.from_bytes(scalar, "big")
    if not 1 <= d < P256_N:
        raise ValueError("scalar out of range")
    return ec.derive_private_key(d, ec.SECP256R1())


def private_from_hex(text: str):
    return private_from_scalar(hexd(text))


def private_scalar(priv) -> bytes:
    return priv.private_numbers().private_value.to_bytes(32, "big")


def generate_private():
    return ec.generate_private_key(ec.SECP256R1())


def marshal_public(key) -> bytes:
    """The 91-byte SubjectPublicKeyInfo DER of a P-256 public (or private) key."""
    if isinstance(key, ec.EllipticCurvePrivateKey):
        key = key.public_key()
    if not isinstance(key.curve, ec.SECP256R1):
        raise QV1Error(ERR_BAD_KEY)
    nums = key.public_numbers()
    return SPKI_HEADER + b"\x04" + nums.x.to_bytes(32, "big") + nums.y.to_bytes(32, "big")


def parse_public(der: bytes):
    """Strict parse: exactly the DER encoding of an uncompressed on-curve P-256 point.

    DER is canonical, so the only valid encoding of such a key is the fixed 26-byte header
    followed by 0x04 and the two coordinates; anything else (other curves or algorithms,
    compressed points, BER forms, trailing bytes) is refused.
    """
    der = bytes(der)
    if len(der) != SPKI_LEN or der[:26] != SPKI_HEADER or der[26] != 0x04:
        raise QV1Error(ERR_BAD_KEY)
    x = int.from_bytes(der[27:59], "big")
    y = int.from_bytes(der[59:91], "big")
    if not on_curve(x, y):
        raise QV1Error(ERR_BAD_KEY)
    try:
        return ec.EllipticCurvePublicKey.from_encoded_point(ec.SECP256R1(), der[26:])
    except ValueError:
        raise QV1Error(ERR_BAD_KEY) from None


def ecdh(priv, pub) -> bytes:
    """P-256 ECDH: the 32-byte X coordinate; refuses an all-zero result."""
    try:
        z = priv.exchange(ec.ECDH(), pub)
    except Exception:  # the library reports curve mismatches and bad points in several ways
        raise QV1Error(ERR_BAD_KEY) from None
    acc = 0
    for byte in z:
        acc |= byte
    if acc == 0:
        raise QV1Error(ERR_DEGENERATE)
    return z


def library_spki(key) -> bytes:
    """The cryptography library's own SPKI encoding, used only to cross-check ours in tests."""
    if isinstance(key, ec.EllipticCurvePrivateKey):
        key = key.public_key()
    return key.public_bytes(serialization.Encoding.DER,
                            serialization.PublicFormat.SubjectPublicKeyInfo)


# ---------------------------------------------------------------------------
# Pairing code

CODE_ALPHABET = "0123456789ABCDEFGHJKMNPQRSTVWXYZ"
_CODE_MASK = (1 << 60) - 1


def code_from_value(value: int) -> str:
    """The 14-character display form of a 60-bit code value."""
    value &= _CODE_MASK
    symbols = [""] * 12
    for i in range(11, -1, -1):
        symbols[i] = CODE_ALPHABET[value % 32]
        value >>= 5
    s = "".join(symbols)
    return "%s-%s-%s" % (s[0:4], s[4:8], s[8:12])


def generate_code() -> str:
    return code_from_value(int.from_bytes(os.urandom(8), "big"))


def _simple_upper(ch: str) -> str:
    # Python's str.upper applies the full mapping (ß -> SS, ﬁ -> FI). The simple mapping
    # never turns one character into several, so those characters keep their own form
    # (and, being outside ASCII, are dropped afterwards).
    up = ch.upper()
    return up if len(up) == 1 else ch


def normalize_code(text: str) -> str:
    out = []
    for ch in text:
        ch = _simple_upper(ch)
        if ch in ("I", "L"):
            ch = "1"
        elif ch == "O":
            ch = "0"
        if ("0" <= ch <= "9") or ("A" <= ch <= "Z"):
            out.append(ch)
    return "".join(out)


def code_bytes(text: str) -> bytes:
    """CODE8: the code value as 8 big-endian bytes."""
    norm = normalize_code(text)
    if len(norm) != 12:
        raise QV1Error(ERR_BAD_CODE)
    value = 0
    for ch in norm:
        pos = CODE_ALPHABET.find(ch)
        if pos < 0:
            raise QV1Error(ERR_BAD_CODE)
        value = value * 32 + pos
    if value >= 1 << 60:
        raise QV1Error(ERR_BAD_CODE)
    return value.to_bytes(8, "big")


# ---------------------------------------------------------------------------
# Transcripts, MACs and the device tag


def lp(data: bytes) -> bytes:
    data = bytes(data)
    if len(data) > 0xFFFF:
        raise QV1Error(ERR_FIELD_TOO_LONG)
    return struct.pack(">H", len(data)) + data


def lps(text) -> bytes:
    if isinstance(text, str):
        text = text.encode("utf-8")
    return lp(text)


def pairing_transcript(dev, hid, spk_phone, spk_host, epk_phone, epk_host,
                       name_phone, name_host) -> bytes:
    return b"".join([
        lps("QV1-PAIR"), lps(dev), lps(hid), lp(spk_phone), lp(spk_host),
        lp(epk_phone), lp(epk_host), lps(name_phone), lps(name_host)])


class PairingResult:
    """TH, mac_p and mac_h, plus the intermediates the vector document records."""

    def __init__(self, th, prk, kp, kh, mac_p, mac_h):
        self.th, self.prk, self.kp, self.kh = th, prk, kp, kh
        self.mac_p, self.mac_h = mac_p, mac_h


def pairing(dev, hid, spk_phone, name_phone, spk_host, epk_phone, epk_host,
            name_host, z, code8) -> PairingResult:
    th = sha256(pairing_transcript(dev, hid, spk_phone, spk_host, epk_phone,
                                   epk_host, name_phone, name_host))
    prk = hkdf_extract(th, bytes(z) + bytes(code8))
    kp = hkdf_expand(prk, b"qv1 pair phone", 32)
    kh = hkdf_expand(prk, b"qv1 pair host", 32)
    return PairingResult(th, prk, kp, kh, qv1_hmac(kp, b"\x01"), qv1_hmac(kh, b"\x02"))


def device_tag(n: bytes, spk_phone: bytes) -> bytes:
    return sha256(lps("QV1-TAG") + lp(n) + lp(spk_phone))


def session_transcript(dev, hid, spk_phone, spk_host, epk_phone, epk_host,
                       n_phone, n_host) -> bytes:
    return b"".join([
        lps("QV1-SESS"), lps(dev), lps(hid), lp(spk_phone), lp(spk_host),
        lp(epk_phone), lp(epk_host), lp(n_phone), lp(n_host)])


class SessionResult:
    """The two traffic keys and the two confirmation MACs (plus TH and PRK for vectors)."""

    def __init__(self, th, prk, k_c2h, k_h2c, mac_p, mac_h):
        self.th, self.prk = th, prk
        self.k_c2h, self.k_h2c = k_c2h, k_h2c
        self.mac_p, self.mac_h = mac_p, mac_h


def session(dev, hid, spk_phone, spk_host, epk_phone, epk_host, n_phone, n_host,
            zee, zes, zse) -> SessionResult:
    th = sha256(session_transcript(dev, hid, spk_phone, spk_host, epk_phone,
                                   epk_host, n_phone, n_host))
    prk = hkdf_extract(th, bytes(zee) + bytes(zes) + bytes(zse))
    k_c2h = hkdf_expand(prk, b"qv1 c2h key", 32)
    k_h2c = hkdf_expand(prk, b"qv1 h2c key", 32)
    mac_p = qv1_hmac(hkdf_expand(prk, b"qv1 c2h mac", 32), b"\x01")
    mac_h = qv1_hmac(hkdf_expand(prk, b"qv1 h2c mac", 32), b"\x02")
    return SessionResult(th, prk, k_c2h, k_h2c, mac_p, mac_h)


# ---------------------------------------------------------------------------
# Sealed lines

PHONE_TO_HOST = b"QVCH"
HOST_TO_PHONE = b"QVHC"
COUNTER_LIMIT = 1 << 32


def nonce(prefix: bytes, counter: int) -> bytes:
    return bytes(prefix) + struct.pack(">Q", counter)


def frame(message: bytes) -> bytes:
    message = bytes(message)
    if len(message) > 0xFFFFFFFF:
        raise QV1Error(ERR_FRAME_TOO_LONG)
    body = struct.pack(">I", len(message)) + message
    return body + b"\x00" * ((-len(body)) % 64)


def seal(message: bytes, key: bytes, prefix: bytes, counter: int) -> bytes:
    return AESGCM(bytes(key)).encrypt(nonce(prefix, counter), frame(message), None)


def open_sealed(sealed: bytes, key: bytes, prefix: bytes, counter: int) -> bytes:
    try:
        plain = AESGCM(bytes(key)).decrypt(nonce(prefix, counter), bytes(sealed), None)
    except InvalidTag:
        raise QV1Error(ERR_DECRYPT) from None
    if len(plain) < 4:
        raise QV1Error(ERR_DECRYPT)
    (length,) = struct.unpack(">I", plain[:4])
    if len(plain) - 4 < length:
        raise QV1Error(ERR_DECRYPT)
    return plain[4:4 + length]


class Channel:
    """One side's view of an open session: keys, prefixes and the two counters."""

    def __init__(self, key_send, key_recv, prefix_send, prefix_recv):
        self.key_send, self.key_recv = bytes(key_send), bytes(key_recv)
        self.prefix_send, self.prefix_recv = prefix_send, prefix_recv
        self.counter_send = 0
        self.counter_recv = 0

    @classmethod
    def for_phone(cls, sess: SessionResult):
        return cls(sess.k_c2h, sess.k_h2c, PHONE_TO_HOST, HOST_TO_PHONE)

    @classmethod
    def for_host(cls, sess: SessionResult):
        return cls(sess.k_h2c, sess.k_c2h, HOST_TO_PHONE, PHONE_TO_HOST)

    def seal_line(self, message: bytes) -> str:
        if self.counter_send >= COUNTER_LIMIT:
            raise QV1Error(ERR_COUNTER)
        line = b64e(seal(message, self.key_send, self.prefix_send, self.counter_send))
        self.counter_send += 1
        return line

    def open_line(self, line) -> bytes:
        if self.counter_recv >= COUNTER_LIMIT:
            raise QV1Error(ERR_COUNTER)
        try:
            sealed = b64d(line)
        except ValueError:
            raise QV1Error(ERR_DECRYPT) from None
        msg = open_sealed(sealed, self.key_recv, self.prefix_recv, self.counter_recv)
        self.counter_recv += 1
        return msg
