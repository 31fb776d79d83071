"""Typing through the host judged by libxkbcommon: the host is started, a phone pairs and
sends its messages, and the judge (xkb_judge) replays the device records the host wrote."""

import os
import subprocess

import hostrun
from qv1phone import peer


def judge_env(home, locale):
    """The judge's compose lookup sees the same locale and no personal files."""
    return {"PATH": "/usr/bin:/bin", "HOME": home, "XDG_CONFIG_HOME": os.path.join(home, "config"),
            "LANG": locale}


def enumerate_chars(judge, layout, variant, locale, env, options=""):
    """Every printable character the keymap produces through a key or a dead key, in code
    point order."""
    out = subprocess.run([judge, "enumerate", layout, variant or "-", locale, options], env=env,
                         capture_output=True, text=True, timeout=120, check=True).stdout
    return [chr(int(line.split()[0][2:], 16)) for line in out.splitlines()]


def composed_chars(judge, layout, variant, locale, env, options=""):
    """Every printable character the keymap's compose key (where it has one) gives through
    the locale's compose table."""
    out = subprocess.run([judge, "composed", layout, variant or "-", locale, options], env=env,
                         capture_output=True, text=True, timeout=120, check=True).stdout
    return [chr(int(line.split()[0][2:], 16)) for line in out.splitlines()]


def replay(judge, layout, variant, locale, events_path, delimiter, env, options=""):
    """The segments typed between presses of the delimiter key: (text, flags) each, with
    "pending" for a dead key or compose sequence left waiting and "held" plus the keys still
    down; and the keys still down at the end."""
    out = subprocess.run([judge, "replay", layout, variant or "-", locale, events_path,
                          str(delimiter), options], env=env, capture_output=True, text=True,
                         timeout=120, check=True).stdout.splitlines()
    segments = []
    for line in out[:-1]:
        words = line.split()[1:]
        text, flags = "", []
        for w in words:
            if w in ("pending", "held"):
                flags.append(w)
            elif flags and flags[-1] == "held":
                flags.append("key " + w)
            else:
                text += chr(int(w, 16))
        segments.append((text, flags))
    down = out[-1].split()[1:]
    return segments, down


def type_through_host(binary, env, workdir, messages, judge, phone_name, timeout=120):
    """Starts the host, pairs a phone, sends `messages` in one session and waits until the
    host has acted on all of them; then calls judge(host) while the device records are still
    there. Returns (what judge returned, the host's log lines, sanitizer reports)."""
    host = hostrun.Host(binary, env=env, workdir=workdir)
    try:
        host.wait_listening()
        phone = peer.PhoneState(name=phone_name, plat="test")
        with peer.PhoneConnection.connect("127.0.0.1", host.port, timeout=30) as c:
            c.pair(phone, lambda: host.code())
        with peer.PhoneConnection.connect("127.0.0.1", host.port, timeout=timeout) as c:
            c.open_session(phone)
            for m in messages:
                c.send(m)
            # The reply comes after every earlier message has been acted on.
            if c.request({"t": "ping"}) != {"t": "pong"}:
                raise AssertionError("no pong")
        host.settle(timeout=60)
        judged = judge(host)
        return judged, host.messages(), hostrun.sanitizer_reports(host)
    finally:
        host.cleanup()
