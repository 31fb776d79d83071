"""The phone's side of QV1 over TCP, for tests and for the command line.

PhoneState is the phone's long-term identity (device id, long-term key, name, platform)
and the hosts it has paired with; it can be kept in a small JSON file.
PhoneConnection is one TCP connection to a host: plain and sealed JSON lines, pairing,
the session handshake, and raw access (arbitrary bytes, replayed or altered sealed
lines) for tests that misbehave on purpose.
"""

import json
import os
import socket
import time

from . import qv1

DEFAULT_PORT = 50808
DEFAULT_TIMEOUT = 10.0


def encode_json(obj) -> bytes:
    """Compact JSON with sorted keys, UTF-8: the form the host writes too."""
    return json.dumps(obj, separators=(",", ":"), sort_keys=True,
                      ensure_ascii=False).encode("utf-8")


class ConnectionClosed(Exception):
    """The host closed the connection."""


class HandshakeError(Exception):
    """A handshake did not complete. `reply` holds the host's answer (or None)."""

    def __init__(self, text, reply=None):
        super().__init__(text)
        self.reply = reply


# ---------------------------------------------------------------------------
# The phone's persistent identity


class PhoneState:
    def __init__(self, name="Quorvel Test Phone", plat="python", dev=None, key=None,
                 hosts=None):
        self.name = name
        self.plat = plat
        self.dev = dev if dev is not None else os.urandom(16).hex()
        self.key = key if key is not None else qv1.generate_private()
        # Paired hosts in pairing order: dicts with "hid", "spk" (base64 DER), "name".
        self.hosts = list(hosts or [])

    @property
    def spk(self) -> bytes:
        """The phone's long-term public key, DER."""
        return qv1.marshal_public(self.key)

    def remember_host(self, hid, spk_b64, name):
        self.hosts = [h for h in self.hosts if h["hid"] != hid]
        self.hosts.append({"hid": hid, "spk": spk_b64, "name": name})

    def host(self, hid=None):
        """The paired host with that id, or the most recently paired one."""
        if not self.hosts:
            raise KeyError("not paired with any host")
        if hid is None:
            return self.hosts[-1]
        for h in self.hosts:
            if h["hid"] == hid:
                return h
        raise KeyError("not paired with host %s" % hid)

    def to_dict(self):
        return {"dev": self.dev, "name": self.name, "plat": self.plat,
                "key_hex": qv1.private_scalar(self.key).hex(), "hosts": self.hosts}

    @classmethod
    def from_dict(cls, d):
        return cls(name=d["name"], plat=d["plat"], dev=d["dev"],
                   key=qv1.private_from_hex(d["key_hex"]), hosts=d.get("hosts", []))

    def save(self, path):
        """Writes the state file (mode 0600: it holds the phone's private key)."""
        d = os.path.dirname(os.path.abspath(path))
        os.makedirs(d, mode=0o700, exist_ok=True)
        tmp = path + ".tmp"
        fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_TRUNC | os.O_CLOEXEC, 0o600)
        with os.fdopen(fd, "w", encoding="utf-8") as f:
            json.dump(self.to_dict(), f, indent=2, ensure_ascii=False)
            f.write("\n")
        os.replace(tmp, path)

    @classmethod
    def load(cls, path):
        with open(path, encoding="utf-8") as f:
            return cls.from_dict(json.load(f))

    @classmethod
    def load_or_create(cls, path, **kwargs):
        if os.path.exists(path):
            return cls.load(path)
        return cls(**kwargs)


# ---------------------------------------------------------------------------
# One connection


class PhoneConnection:
    """One TCP connection to a host, as a phone would use it."""

    def __init__(self, sock, timeout=DEFAULT_TIMEOUT):
        self.sock = sock
        self.timeout = timeout
        self._buf = bytearray()
        self._eof = False
        self.channel = None          # qv1.Channel once the session is confirmed
        self.sent_lines = []         # every line sent, as bytes without terminator
        self._pairing = None         # values kept between pair.begin and pair.conf
        self._session = None         # values kept between hello and qv.conf
        self.host_record = None      # the host's values from the last pair.hi / hi

    @classmethod
    def connect(cls, host="127.0.0.1", port=DEFAULT_PORT, timeout=DEFAULT_TIMEOUT, source=None):
        """`source`: the local address to connect from (e.g. one of 127.0.0.0/8), or None."""
        sock = socket.create_connection((host, port), timeout=timeout,
                                        source_address=(source, 0) if source else None)
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        return cls(sock, timeout)

    def close(self):
        try:
            self.sock.close()
        except OSError:
            pass

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    @property
    def is_open(self) -> bool:
        return self.channel is not None

    # -- raw bytes and lines ------------------------------------------------

    def send_bytes(self, data: bytes):
        """Writes exactly these bytes (no terminator added)."""
        self.sock.sendall(bytes(data))

    def send_line(self, line):
        """Writes one line (str or bytes) followed by a line feed, unchanged otherwise."""
        if isinstance(line, str):
            line = line.encode("utf-8")
        self.sent_lines.append(bytes(line))
        self.send_bytes(bytes(line) + b"\n")

    def _fill(self, deadline):
        remaining = deadline - time.monotonic()
        if remaining <= 0:
            raise TimeoutError("no line from the host in time")
        self.sock.settimeout(remaining)
        try:
            chunk = self.sock.recv(65536)
        except socket.timeout:
            raise TimeoutError("no line from the host in time") from None
        except ConnectionResetError:
            chunk = b""
        if not chunk:
            self._eof = True
        self._buf += chunk

    def recv_line(self, timeout=None) -> bytes:
        """The next line from the host without its terminator.

        Raises ConnectionClosed at the end of the stream and TimeoutError when nothing
        arrives within the timeout."""
        deadline = time.monotonic() + (self.timeout if timeout is None else timeout)
        while True:
            i = self._buf.find(b"\n")
            if i >= 0:
                line = bytes(self._buf[:i])
                del self._buf[:i + 1]
                return line[:-1] if line.endswith(b"\r") else line
            if self._eof:
                if self._buf:
                    line = bytes(self._buf)
                    self._buf.clear()
                    return line
                raise ConnectionClosed("the host closed the connection")
            self._fill(deadline)

    def wait_closed(self, timeout=5.0) -> bool:
        """Reads and discards until the host closes the connection; True if it did."""
        deadline = time.monotonic() + timeout
        while not self._eof:
            try:
                self._fill(deadline)
            except TimeoutError:
                return False
            except OSError:
                return True
        self._buf.clear()
        return True

    def expect_silence(self, timeout=0.5) -> bool:
        """True when the host sends nothing (and keeps the connection) for `timeout`."""
        try:
            line = self.recv_line(timeout)
        except TimeoutError:
            return True
        except ConnectionClosed:
            return False
        self._buf[0:0] = line + b"\n"  # keep it for the next reader
        return False

    # -- plain and sealed JSON ---------------------------------------------

    def send_json(self, obj) -> bytes:
        """Sends a plain JSON line regardless of the channel; returns the line."""
        line = encode_json(obj)
        self.send_line(line)
        return line

    def recv_json(self, timeout=None):
        """Reads one plain JSON line."""
        return json.loads(self.recv_line(timeout))

    def seal(self, message) -> bytes:
        """Seals a message (dict, str or bytes) with the next send counter, without
        sending it; the counter advances. Returns the line."""
        if not self.is_open:
            raise RuntimeError("no open session")
        if isinstance(message, dict):
            message = encode_json(message)
        elif isinstance(message, str):
            message = message.encode("utf-8")
        return self.channel.seal_line(message).encode("ascii")

    def open_line(self, line) -> bytes:
        """Opens one line from the host with the next receive counter."""
        if not self.is_open:
            raise RuntimeError("no open session")
        return self.channel.open_line(line)

    def send(self, obj) -> bytes:
        """Sends a message: sealed once the session is open, plain before. Returns the line."""
        if self.is_open:
            line = self.seal(obj)
            self.send_line(line)
            return line
        return self.send_json(obj)

    def recv(self, timeout=None):
        """Reads one message: opened once the session is open, plain before."""
        line = self.recv_line(timeout)
        if self.is_open:
            line = self.open_line(line)
        return json.loads(line)

    def request(self, obj, timeout=None):
        self.send(obj)
        return self.recv(timeout)

    # -- pairing ---------------------------------------------------------------

    def pair_begin(self, phone: PhoneState, epk=None, **override):
        """Sends "pair.begin" and reads the reply. Members in `override` replace the
        computed ones on the wire (e.g. spk="..." or epk="not base64"); `epk` is the
        ephemeral private key to use (fresh by default)."""
        e = epk if epk is not None else qv1.generate_private()
        msg = {"t": "pair.begin", "dev": phone.dev, "spk": qv1.b64e(phone.spk),
               "epk": qv1.b64e(qv1.marshal_public(e)), "name": phone.name,
               "plat": phone.plat}
        msg.update(override)
        self.send(msg)
        reply = self.recv()
        self._pairing = None
        if reply.get("t") == "pair.hi":
            spk_host = qv1.b64d(reply["spk"])
            epk_host_der = qv1.b64d(reply["epk"])
            epk_host = qv1.parse_public(epk_host_der)
            self.host_record = reply
            self._pairing = {
                "phone": phone, "hid": reply["hid"], "name_host": reply["name"],
                "spk_host": spk_host, "epk_host": epk_host_der,
                "z": qv1.ecdh(e, epk_host),
                "dev": msg["dev"], "name_phone": msg["name"],
                "spk_phone": qv1.b64d(msg["spk"]), "epk_phone": qv1.b64d(msg["epk"]),
            }
        return reply

    def pairing_macs(self, code):
        """(mac_p, mac_h) the phone computes for the pairing under way with this code."""
        p = self._pairing
        if p is None:
            raise RuntimeError("no pair.hi to confirm")
        res = qv1.pairing(p["dev"], p["hid"], p["spk_phone"], p["name_phone"],
                          p["spk_host"], p["epk_phone"], p["epk_host"], p["name_host"],
                          p["z"], qv1.code_bytes(code))
        return res.mac_p, res.mac_h

    def pair_confirm(self, code=None, mac=None):
        """Sends "pair.conf" with the MAC for `code` (or the given base64 `mac` text) and
        reads the reply. On "pair.ok" the host's proof is checked and, when right, the
        host is remembered in the phone's state."""
        mac_h = None
        if mac is None:
            mac_p, mac_h = self.pairing_macs(code)
            mac = qv1.b64e(mac_p)
        self.send({"t": "pair.conf", "mac": mac})
        reply = self.recv()
        if reply.get("t") == "pair.ok" and self._pairing is not None and mac_h is not None:
            try:
                got = qv1.b64d(reply.get("mac", ""))
            except ValueError:
                got = b""
            if not qv1.constant_time_equal(got, mac_h):
                raise HandshakeError("the host's pairing proof is wrong", reply)
            p = self._pairing
            p["phone"].remember_host(p["hid"], qv1.b64e(p["spk_host"]), p["name_host"])
        # The pairing values stay until the next pair.begin, so a test can send the right
        # proof again after a refusal or a cancellation.
        return reply

    def pair(self, phone: PhoneState, code):
        """The whole pairing: pair.begin, pair.hi, pair.conf, pair.ok.

        `code` is the code text or a callable that returns it once "pair.hi" has arrived
        (the host makes the code when it sees "pair.begin"). Raises HandshakeError when
        the host refuses; returns the "pair.ok" reply."""
        reply = self.pair_begin(phone)
        if reply.get("t") != "pair.hi":
            raise HandshakeError("pairing refused: %s" % reply.get("why"), reply)
        if callable(code):
            code = code()
        reply = self.pair_confirm(code)
        if reply.get("t") != "pair.ok":
            raise HandshakeError("pairing refused: %s" % reply.get("why"), reply)
        return reply

    def cancel_pairing(self):
        self.send({"t": "pair.cancel"})

    # -- session ---------------------------------------------------------------

    def hello(self, phone: PhoneState, hid=None, epk=None, n=None, **override):
        """Sends a session "hello" (qv, tag, n, epk) and reads the reply. `n` and `epk`
        default to fresh values; members in `override` replace computed ones on the
        wire. On a "hi" with session fields the keys are derived, ready for
        session_confirm."""
        host = phone.host(hid)
        e = epk if epk is not None else qv1.generate_private()
        n = n if n is not None else os.urandom(16)
        epk_der = qv1.marshal_public(e)
        msg = {"t": "hello", "v": 2, "name": phone.name, "qv": 1,
               "tag": qv1.b64e(qv1.device_tag(n, phone.spk)),
               "n": qv1.b64e(n), "epk": qv1.b64e(epk_der)}
        msg.update(override)
        self.send(msg)
        # On an open channel a refusal comes back sealed (the host's phase is unchanged),
        # while an accepted hello leaves the host's channel pending, so "hi" is plain.
        line = self.recv_line()
        if self.is_open and not line.startswith(b"{"):
            line = self.open_line(line)
        reply = json.loads(line)
        self._session = None
        if reply.get("t") == "hi":
            self.channel = None
        if reply.get("t") == "hi" and "epk" in reply and "n" in reply:
            self.host_record = reply
            spk_host = qv1.b64d(host["spk"])
            epk_host_der = qv1.b64d(reply["epk"])
            epk_host = qv1.parse_public(epk_host_der)
            n_host = qv1.b64d(reply["n"])
            zee = qv1.ecdh(e, epk_host)
            zes = qv1.ecdh(e, qv1.parse_public(spk_host))
            zse = qv1.ecdh(phone.key, epk_host)
            sess = qv1.session(phone.dev, host["hid"], phone.spk, spk_host, epk_der,
                               epk_host_der, n, n_host, zee, zes, zse)
            self._session = {"keys": sess, "host": host}
        return reply

    def session_confirm(self, mac=None):
        """Sends "qv.conf" (sealed if a session is already open, like any message) with
        the derived MAC (or the given base64 `mac` text) and reads the plain reply. On a
        "qv.ok" whose proof is right the channel opens: both counters start at 0."""
        s = self._session
        if mac is None:
            if s is None:
                raise RuntimeError("no session hello to confirm")
            mac = qv1.b64e(s["keys"].mac_p)
        self.send({"t": "qv.conf", "mac": mac})
        self.channel = None  # the host answers in plain text and restarts its counters
        reply = self.recv_json()
        if reply.get("t") == "qv.ok" and s is not None:
            try:
                got = qv1.b64d(reply.get("mac", ""))
            except ValueError:
                got = b""
            if not qv1.constant_time_equal(got, s["keys"].mac_h):
                raise HandshakeError("the host's session proof is wrong", reply)
            self.channel = qv1.Channel.for_phone(s["keys"])
        # The derived values stay until the next hello, so a test can confirm again.
        return reply

    def open_session(self, phone: PhoneState, hid=None):
        """hello, hi, qv.conf, qv.ok: afterwards send() and recv() are sealed.
        Raises HandshakeError on a refusal; returns the "hi" reply."""
        hi = self.hello(phone, hid)
        if hi.get("t") != "hi" or self._session is None:
            raise HandshakeError("session refused: %s" % hi.get("why"), hi)
        ok = self.session_confirm()
        if ok.get("t") != "qv.ok":
            raise HandshakeError("session refused: %s" % ok.get("why"), ok)
        return hi


# ---------------------------------------------------------------------------
# Helpers for tests that misbehave on purpose


def alter_line(line: bytes, index=0) -> bytes:
    """A sealed line with one bit of its decoded bytes flipped, re-encoded as valid base64
    (so it fails authentication, not decoding)."""
    raw = bytearray(qv1.b64d(line))
    raw[index % len(raw)] ^= 0x01
    return qv1.b64e(bytes(raw)).encode("ascii")


def read_code_file(path, timeout=5.0) -> str:
    """Waits for the host's test-hook code file to hold a code and returns it."""
    deadline = time.monotonic() + timeout
    while True:
        try:
            with open(path, encoding="utf-8") as f:
                text = f.read().strip()
            if text:
                return text
        except FileNotFoundError:
            pass
        if time.monotonic() >= deadline:
            raise TimeoutError("no pairing code in %s" % path)
        time.sleep(0.02)
