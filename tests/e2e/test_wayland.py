"""The host under a Wayland compositor other than GNOME's and KDE's: the keymap from sway's
seat, the layout in effect from sway's IPC (followed, and switched for a run of characters
only the other layout has), and from Hyprland's IPC (the same, with its own requests).

Real pieces: sway nested in an Xvfb of the test's own, its keyboard's layouts set by its
configuration and switched by swaymsg. The host writes its keys to the simulated device, which
sway never reads; the keys written are judged by libxkbcommon (xkb_judge) under the layout
sway had in effect while they were written. That is known exactly: the host's IPC traffic
passes through a relay on its way to sway, which notes how far the device file had grown
when each switch request came. Hyprland is not installed here: a stand-in answers on its two
sockets exactly as Hyprland does."""

import json
import os
import re
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(ROOT, "tests", "desktop"))
sys.path.insert(0, os.path.join(ROOT, "tools", "phone"))
import hostrun  # noqa: E402
import judged  # noqa: E402
import sway  # noqa: E402
from test_active_layout import Phone, wait_until  # noqa: E402

HOST = JUDGE = None
TRANSLATED = " — characters translated through xkbcommon"
KEYMAP_LINE = "keymap Wayland compositor keymap: %d layout(s) compiled in "
KEY_ENTER = 28
RECORD = 24  # one struct input_event on x86-64
CYRILLIC = "Привет, мир"
LATIN = "hello"


def start_host(test, env, workdir=None):
    """The host following the desktop (no pinned layout, no X display); its sanitizer reports
    fail the test at the end."""
    host = hostrun.Host(HOST, env={**env, "QUORVEL_LAYOUT": "", "LANG": "en_US.UTF-8"},
                        workdir=workdir)
    test.addCleanup(host.cleanup)
    test.addCleanup(lambda: test.assertEqual(hostrun.sanitizer_reports(host), []))
    host.wait_listening(timeout=60)
    return host


def typed(events, layout, start, end=None):
    """The text the device records between byte `start` and `end` type under the single
    layout `layout`, as libxkbcommon reads them; fails on a dead key left waiting or a key
    left down."""
    with open(events, "rb") as f:
        data = f.read()[start:end]
    assert len(data) % RECORD == 0
    with tempfile.NamedTemporaryFile(prefix="qv-slice-") as part:
        part.write(data)
        part.flush()
        d = tempfile.mkdtemp(prefix="qv-judge-")
        try:
            segments, down = judged.replay(JUDGE, layout, "", "en_US.UTF-8", part.name,
                                           KEY_ENTER, judged.judge_env(d, "en_US.UTF-8"))
        finally:
            shutil.rmtree(d, True)
    assert down == [], "keys left down: %r" % down
    assert all(not flags for _, flags in segments), segments
    return "".join(text for text, _ in segments)


# ---- sway's IPC: its framing, a reader of its input events, a relay -------------------------

SWAY_MAGIC = b"i3-ipc"
SWAY_RUN_COMMAND, SWAY_SUBSCRIBE = 0, 2


def sway_frame(kind, payload):
    return SWAY_MAGIC + struct.pack("=II", len(payload), kind) + payload


def read_exactly(sock, n):
    data = b""
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        if not chunk:
            return None
        data += chunk
    return data


def read_sway_message(sock):
    """(type, payload) of the next message, None at the end."""
    head = read_exactly(sock, len(SWAY_MAGIC) + 8)
    if head is None or not head.startswith(SWAY_MAGIC):
        return None
    length, kind = struct.unpack("=II", head[len(SWAY_MAGIC):])
    payload = read_exactly(sock, length)
    return None if payload is None else (kind, payload)


class LayoutEvents:
    """Every layout index sway reports for its keyboard, in order, from its "input" events
    (what `swaymsg -t subscribe -m '["input"]'` prints)."""

    def __init__(self, test, path):
        self.sock = socket.socket(socket.AF_UNIX)
        self.sock.connect(path)
        self.sock.sendall(sway_frame(SWAY_SUBSCRIBE, b'["input"]'))
        assert json.loads(read_sway_message(self.sock)[1]) == {"success": True}
        self.indices = []
        self.cond = threading.Condition()
        threading.Thread(target=self._read, daemon=True).start()
        test.addCleanup(self.sock.close)

    def _read(self):
        while True:
            try:
                m = read_sway_message(self.sock)
            except OSError:
                return
            if m is None:
                return
            event = json.loads(m[1])
            if event.get("change") == "xkb_layout":
                with self.cond:
                    self.indices.append(event["input"]["xkb_active_layout_index"])
                    self.cond.notify_all()

    def seen(self):
        with self.cond:
            return list(self.indices)


class SwitchRelay:
    """A socket passing the host's requests to sway and sway's answers back, byte for byte.
    For each `xkb_switch_layout` request it notes how long the device file was when the
    request came: the keys before were written (and read by sway) by then, the keys after
    are written only once sway has answered."""

    def __init__(self, test, upstream, events, directory):
        self.upstream, self.events = upstream, events
        self.path = os.path.join(directory, "relay.sock")
        self.switches = []  # (device file size, layout index)
        self.lock = threading.Lock()
        self.server = socket.socket(socket.AF_UNIX)
        self.server.bind(self.path)
        self.server.listen(16)
        threading.Thread(target=self._accept, daemon=True).start()
        test.addCleanup(self.server.close)

    def _accept(self):
        while True:
            try:
                client, _ = self.server.accept()
            except OSError:
                return
            up = socket.socket(socket.AF_UNIX)
            try:
                up.connect(self.upstream)
            except OSError:
                client.close()  # sway is gone: so is its socket, for the host
                continue
            threading.Thread(target=self._requests, args=(client, up), daemon=True).start()
            threading.Thread(target=self._answers, args=(up, client), daemon=True).start()

    def _requests(self, client, up):
        try:
            while True:
                m = read_sway_message(client)
                if m is None:
                    break
                kind, payload = m
                if kind == SWAY_RUN_COMMAND and b"xkb_switch_layout" in payload:
                    with self.lock:
                        self.switches.append((os.path.getsize(self.events),
                                              int(payload.split()[-1])))
                up.sendall(sway_frame(kind, payload))
        except OSError:
            pass
        finally:
            up.shutdown(socket.SHUT_RDWR)

    def _answers(self, up, client):
        try:
            while True:
                data = up.recv(65536)
                if not data:
                    break
                client.sendall(data)
        except OSError:
            pass
        finally:
            client.close()
            up.close()

    def taken(self):
        with self.lock:
            return list(self.switches)


class Sway(unittest.TestCase):
    def test_follows_layout_and_keymap_changes(self):
        compositor = sway.Sway(self, "us,ru")
        host = start_host(self, compositor.env)
        msgs = host.messages()
        self.assertIn("keyboard layout: us via Wayland compositor (sway) (layouts us,ru)"
                      + TRANSLATED, msgs)
        self.assertEqual(sum(m.startswith(KEYMAP_LINE % 2) for m in msgs), 1, msgs)

        compositor.msg("input", "type:keyboard", "xkb_switch_layout", "1")
        host.wait_line("keyboard layout now ru (layouts us,ru)")
        compositor.msg("input", "type:keyboard", "xkb_switch_layout", "0")
        host.wait_line("keyboard layout now us (layouts us,ru)")

        # The user edits the configuration and reloads it: sway sends a new keymap.
        compositor.reload("de,fr,ru")
        host.wait_for(lambda m: m.startswith(KEYMAP_LINE % 3), what="the new keymap")
        host.wait_line("keyboard layout now de (layouts de,fr,ru)")
        # What it types comes from the new keymap: z and y are swapped on de.
        phone = Phone(host)
        self.addCleanup(phone.close)
        start = len(host.events())
        phone.type("zy")
        wait_until(lambda: typed(host.sim_node, "de", start) == "zy", what="zy typed on de")
        self.assertNotEqual(typed(host.sim_node, "us", start), "zy")

    def test_run_on_the_other_layout_switches_sway_for_the_run(self):
        compositor = sway.Sway(self, "us,ru")
        work = tempfile.mkdtemp(prefix="qv-wayland-")
        self.addCleanup(shutil.rmtree, work, True)
        events_path = os.path.join(work, "uinput.events")
        relay = SwitchRelay(self, compositor.socket, events_path, work)
        layouts = LayoutEvents(self, compositor.socket)
        host = start_host(self, {**compositor.env, "SWAYSOCK": relay.path}, workdir=work)
        self.assertIn("keyboard layout: us via Wayland compositor (sway) (layouts us,ru)"
                      + TRANSLATED, host.messages())
        phone = Phone(host)
        self.addCleanup(phone.close)

        start = len(host.events())
        for text in (CYRILLIC, LATIN):
            phone.type(text)
        end = len(host.events())
        switches = relay.taken()
        # Each piece of the device file judged under the layout sway had while it was written.
        pieces, at, active = [], start, 0
        for offset, index in switches + [(end, None)]:
            pieces.append(typed(events_path, ("us", "ru")[active], at, offset))
            at, active = offset, index
        self.assertEqual("".join(pieces), CYRILLIC + LATIN, switches)
        self.assertEqual(switches[0][1], 1, switches)
        self.assertEqual(switches[-1][1], 0, switches)
        # sway's own account: its layout went to ru for the run and is back on us.
        wait_until(lambda: layouts.seen()[-1:] == [0], what="sway back on us")
        self.assertIn(1, layouts.seen())
        self.assertEqual(compositor.keyboard()["xkb_active_layout_index"], 0)
        # The brief switches are never taken for the user's.
        self.assertEqual([m for m in host.messages() if m.startswith("keyboard layout now")], [])
        self.assertFalse([m for m in host.messages() if "cannot type" in m])

    def test_without_sways_ipc_nothing_switches(self):
        compositor = sway.Sway(self, "us,ru")
        env = dict(compositor.env)
        del env["SWAYSOCK"]
        host = start_host(self, env)
        self.assertIn("keyboard layout: us via Wayland compositor (layouts us,ru)" + TRANSLATED,
                      host.messages())
        phone = Phone(host)
        self.addCleanup(phone.close)
        start = len(host.events())
        phone.type(CYRILLIC)
        phone.type(LATIN)
        # sway offers virtual keyboards: the Cyrillic text goes whole through ours (judged in a
        # window of the tests' own by e2e_wayland_own_keys), so the device types the rest only,
        # and nothing is skipped.
        self.assertEqual(typed(host.sim_node, "us", start), LATIN)
        self.assertIn("characters outside the keymap: keys of our own (wlroots virtual keyboard)",
                      host.messages())
        self.assertFalse([m for m in host.messages() if "cannot type" in m], host.messages())
        self.assertEqual(compositor.keyboard()["xkb_active_layout_index"], 0)

    def test_a_seat_without_a_keyboard_takes_the_first_that_joins(self):
        # On a machine whose only keyboard is the phone, the host starts before its own device
        # is the seat's keyboard: us by name until then, then the keymap the seat gets.
        compositor = sway.Sway(self, "de", headless=True)
        self.assertIsNone(compositor.keyboard())
        host = start_host(self, compositor.env)
        self.assertIn("keyboard layout: us via Wayland compositor (sway) (layouts us)"
                      + TRANSLATED, host.messages())
        # A keyboard joins: a virtual one (wtype's), with its client's own keymap, whose
        # layout has no name.
        compositor.client(self, "wtype", "-s", "20000", "a")
        host.wait_for(lambda m: m.startswith(KEYMAP_LINE % 1), what="the joining keymap")
        host.wait_line("keyboard layout now layout 1 (layouts layout 1)")
        self.assertIsNone(host.proc.poll())

    def test_losing_sway_keeps_the_host_typing(self):
        compositor = sway.Sway(self, "us,ru")
        host = start_host(self, compositor.env)
        phone = Phone(host)
        self.addCleanup(phone.close)
        compositor.stop()
        start = len(host.events())
        phone.type(LATIN)
        self.assertEqual(typed(host.sim_node, "us", start), LATIN)
        # A run on the other layout finds no IPC to switch it: its letters are skipped, its
        # comma and space (us has them) still typed, and the phone still served.
        phone.type(CYRILLIC)
        phone.type(LATIN)
        self.assertEqual(typed(host.sim_node, "us", start), LATIN + ", " + LATIN)
        host.wait_line("could not switch the keyboard layout to ru for a moment; the characters "
                       "that need it are skipped")
        self.assertIsNone(host.proc.poll())


# ---- a keymap file shorter than announced, from a seat of the test's own ----------------------

class SeatStandIn:
    """wl_seat_standin: a compositor's seat alone, on a socket of its own, whose keymaps are
    compiled by layout names; `send` waits until the command's keymap is on the socket."""

    def __init__(self, test):
        self.runtime = tempfile.mkdtemp(prefix="qv-seat-")
        test.addCleanup(shutil.rmtree, self.runtime, True)
        self.env = {"WAYLAND_DISPLAY": "wayland-qv", "XDG_RUNTIME_DIR": self.runtime,
                    "PATH": "/usr/bin:/bin"}
        self.proc = subprocess.Popen([os.environ["QUORVEL_WL_SEAT_STANDIN"]], env=self.env,
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        test.addCleanup(self.stop)
        assert self.proc.stdout.readline() == "ready\n"

    def send(self, command):
        self.proc.stdin.write(command + "\n")
        self.proc.stdin.flush()
        answer = self.proc.stdout.readline()
        assert answer == "ok\n", (command, answer)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.stdin.close()
            self.proc.wait(timeout=20)
            self.proc.stdout.close()


class ShortKeymapFile(unittest.TestCase):
    def test_a_keymap_file_shorter_than_announced_keeps_the_keymap_before(self):
        seat = SeatStandIn(self)
        seat.send("keymap de")
        host = start_host(self, seat.env)
        self.assertIn("keyboard layout: de via Wayland compositor (layouts de)" + TRANSLATED,
                      host.messages())
        # Read mapped at its announced size, this file would fault on its first missing page.
        seat.send("cut fr")
        host.wait_line("Wayland compositor keymap not read: the file ends before its text does; "
                       "typing keeps the keymap it had")
        phone = Phone(host)
        self.addCleanup(phone.close)
        start = len(host.events())
        phone.type("zy")
        self.assertEqual(typed(host.sim_node, "de", start), "zy")
        self.assertIsNone(host.proc.poll())
        self.assertEqual([m for m in host.messages() if m.startswith("keyboard layout now")], [])
        # The compositor's next whole keymap is followed as ever.
        seat.send("keymap fr")
        host.wait_line("keyboard layout now fr (layouts fr)")
        start = len(host.events())
        phone.type("zy")
        self.assertEqual(typed(host.sim_node, "fr", start), "zy")


# ---- Hyprland's IPC, by a stand-in ----------------------------------------------------------

def hyprland_devices(active_keymap):
    """Hyprland's answer to "j/devices" for one keyboard with layouts us,ru: its own layout,
    key order and number formats."""
    return """{
"mice": [
    {
        "address": "0x55d1c2a6f0a0",
        "name": "at-translated-set-2-keyboard",
        "defaultSpeed": 0.00000000
    }
],
"keyboards": [
    {
        "address": "0x55d1c2a71b30",
        "name": "at-translated-set-2-keyboard",
        "rules": "",
        "model": "",
        "layout": "us,ru",
        "variant": "",
        "options": "grp:alt_shift_toggle",
        "active_keymap": "%s",
        "capsLock": false,
        "numLock": false,
        "main": true
    }
],
"tablets": [
],
"touch": [
],
"switches": [
]
}""" % active_keymap


HYPRLAND_VERSION = """Hyprland 0.41.2 built from branch  at commit 918d8340afd652b011b937d29d5eea0be08467f5  (version: bump to 0.41.2).
Date: Thu Jun 27 21:28:01 2024
Tag: v0.41.2, commits: 4904

flags: (if any)
"""


class HyprlandStandIn:
    """Hyprland's two sockets under $XDG_RUNTIME_DIR/hypr/<signature>: requests on
    .socket.sock (the request's bytes, then the answer and the end of the connection), events
    on .socket2.sock (one line each). "j/devices" gets the answer the test sets, "version"
    Hyprland's version text, and "switchxkblayout DEVICE INDEX" "ok" for the keyboard of the
    answer (as Hyprland, "device not found" for another), noting how far the device file
    `events` had grown when it came."""

    def __init__(self, test, runtime, answer, events=None):
        self.signature = "qvtest_%d_%d" % (os.getpid(), int(time.monotonic() * 1000))
        d = os.path.join(runtime, "hypr", self.signature)
        os.makedirs(d)
        self.answer = answer
        self.events = events
        self.switches = []  # (device file size, layout index)
        self.requests = []
        self.listeners = []
        self.lock = threading.Lock()
        self.requests_sock = socket.socket(socket.AF_UNIX)
        self.requests_sock.bind(os.path.join(d, ".socket.sock"))
        self.requests_sock.listen(16)
        self.events_sock = socket.socket(socket.AF_UNIX)
        self.events_sock.bind(os.path.join(d, ".socket2.sock"))
        self.events_sock.listen(16)
        threading.Thread(target=self._serve, daemon=True).start()
        threading.Thread(target=self._listen, daemon=True).start()
        test.addCleanup(self.close)

    def _serve(self):
        while True:
            try:
                conn, _ = self.requests_sock.accept()
            except OSError:
                return
            with conn:
                conn.settimeout(5)
                try:
                    request = conn.recv(8192)
                    with self.lock:
                        self.requests.append(request)
                        answer = self._answer(request)
                    conn.sendall(answer.encode())
                except OSError:
                    pass

    def _answer(self, request):
        words = request.decode(errors="replace").split(" ")
        if request == b"version":
            return HYPRLAND_VERSION
        if words[0] == "switchxkblayout" and len(words) == 3:
            if ('"name": "%s"' % words[1]) not in self.answer:
                return "device not found"
            size = os.path.getsize(self.events) if self.events else 0
            self.switches.append((size, int(words[2])))
            # Hyprland answers for the layout in effect from then on.
            self.answer = re.sub(r'"active_keymap": "[^"]*"', '"active_keymap": "%s"'
                                 % ("English (US)", "Russian")[int(words[2])], self.answer)
            return "ok"
        return self.answer

    def taken(self):
        with self.lock:
            return list(self.switches)

    def _listen(self):
        while True:
            try:
                conn, _ = self.events_sock.accept()
            except OSError:
                return
            with self.lock:
                self.listeners.append(conn)

    def set_answer(self, answer):
        with self.lock:
            self.answer = answer

    def event(self, line):
        with self.lock:
            for conn in self.listeners:
                conn.sendall(line.encode())

    def listening(self):
        with self.lock:
            return len(self.listeners)

    def close(self):
        self.requests_sock.close()
        self.events_sock.close()
        with self.lock:
            for conn in self.listeners:
                conn.close()


class Hyprland(unittest.TestCase):
    def host_beside(self, answer):
        """sway (for the seat's keymap, us,ru) and the stand-in; the host sees Hyprland's
        signature and no SWAYSOCK."""
        compositor = sway.Sway(self, "us,ru")
        work = tempfile.mkdtemp(prefix="qv-hyprland-")
        self.addCleanup(shutil.rmtree, work, True)
        hypr = HyprlandStandIn(self, compositor.runtime, answer,
                               os.path.join(work, "uinput.events"))
        env = dict(compositor.env, HYPRLAND_INSTANCE_SIGNATURE=hypr.signature)
        del env["SWAYSOCK"]
        host = start_host(self, env, workdir=work)
        wait_until(lambda: hypr.listening() == 1, what="the host on Hyprland's event socket")
        return hypr, host

    def test_follows_the_active_keymap(self):
        hypr, host = self.host_beside(hyprland_devices("Russian"))
        self.assertIn("keyboard layout: ru via Wayland compositor (Hyprland) (layouts us,ru)"
                      + TRANSLATED, host.messages())
        self.assertEqual(hypr.requests[0], b"j/devices")
        hypr.set_answer(hyprland_devices("English (US)"))
        hypr.event("activelayout>>at-translated-set-2-keyboard,English (US)\n")
        host.wait_line("keyboard layout now us (layouts us,ru)")
        # A run on the other layout: Hyprland switches the keyboard it follows to ru for the
        # run and back; each piece of the device file is judged under the layout then.
        phone = Phone(host)
        self.addCleanup(phone.close)
        start = len(host.events())
        phone.type(CYRILLIC + " " + LATIN)
        end = len(host.events())
        switches = hypr.taken()
        self.assertEqual([index for _, index in switches], [1, 0])
        pieces, at, active = [], start, 0
        for offset, index in switches + [(end, None)]:
            pieces.append(typed(host.sim_node, ("us", "ru")[active], at, offset))
            at, active = offset, index
        self.assertEqual("".join(pieces), CYRILLIC + " " + LATIN, switches)
        self.assertIn(b"switchxkblayout at-translated-set-2-keyboard 1", hypr.requests)
        self.assertEqual([m for m in host.messages() if m.startswith("keyboard layout now")],
                         ["keyboard layout now us (layouts us,ru)"])

    def test_garbage_answers_cost_nothing(self):
        for answer in ("not JSON {", '{"keyboards": {"name": "x"}}'):
            with self.subTest(answer=answer):
                hypr, host = self.host_beside(answer)
                self.assertIn("keyboard layout: us via Wayland compositor (Hyprland) "
                              "(layouts us,ru)" + TRANSLATED, host.messages())
                # An event, answered with garbage again, then a real answer is followed.
                hypr.event("activelayout>>at-translated-set-2-keyboard,Russian\n")
                phone = Phone(host)
                self.addCleanup(phone.close)
                start = len(host.events())
                phone.type(LATIN)
                self.assertEqual(typed(host.sim_node, "us", start), LATIN)
                hypr.set_answer(hyprland_devices("Russian"))
                hypr.event("activelayout>>at-translated-set-2-keyboard,Russian\n")
                host.wait_line("keyboard layout now ru (layouts us,ru)")
                self.assertIsNone(host.proc.poll())


if __name__ == "__main__":
    HOST = sys.argv.pop(1)
    JUDGE = sys.argv.pop(1)
    sway.skip_if_missing()
    unittest.main(verbosity=2)
