"""The real host on a real kernel: Debian's own kernel, booted under qemu from an initramfs
built here, with the uinput and evdev modules. The host runs in the guest; a phone
(tools/phone) reaches it through qemu's single port forward; the device the kernel made is read
back through its evdev node by evdev_probe.

What is checked:
- without the uinput module, the headless host prints its two console lines and exits 1; in
  tray mode it keeps running and creates the device once the module is loaded, without a
  restart;
- the device's name, ids and capability bits as the kernel reports them;
- the events read from the evdev node, in order, are the records the simulated host writes for
  the same phone messages, as the kernel's input core passes them on (see kernel_forwarded);
- the typed text, replayed through libxkbcommon for the host's layout, is the text sent;
- the keys and buttons a phone holds are released, in the kernel's own key state, when its
  connection ends;
- a long paste reaches readers that are away 1, 4 and 16 ms after each drain (as desktops
  reading once per frame are) whole: every key press, no SYN_DROPPED, the text sent.

Arguments: quorvel-host quorvel-host-sim evdev_probe xkb_replay cache-dir. The test runs in a
private network namespace (tests/e2e/netns-run): the simulated host advertises only there, and
qemu's forward listens on that namespace's loopback.
"""

import concurrent.futures
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
sys.path.insert(0, os.path.join(ROOT, "tools", "phone"))
import guest  # noqa: E402
import hostrun  # noqa: E402
from qv1phone import peer  # noqa: E402

HOST = SIM = PROBE = REPLAY = CACHE = None

EV_SYN, EV_KEY, EV_REL = 0, 1, 2
SYN_REPORT, SYN_CONFIG, SYN_MT_REPORT = 0, 1, 2
SYN = (EV_SYN, SYN_REPORT, 0)
CTRL, SHIFT, BTN_LEFT = 29, 42, 272
DEVICE_NAME = "Quorvel Virtual Input"

# The device as the kernel must report it: USB bus 3, vendor 0x1209, product 0x7479,
# version 1; event types SYN, KEY, REL; keys 1-255 and the left, right and middle buttons;
# the pointer and both wheel axes; nothing else.
WANT_INFO = {
    "name": DEVICE_NAME,
    "id": "3 4617 29817 1",
    "ev": "0 1 2",
    "key": " ".join(str(c) for c in list(range(1, 256)) + [272, 273, 274]),
    "rel": "0 1 6 8",
    "abs": "", "msc": "", "led": "", "snd": "", "sw": "", "ff": "",
}

LOG_PREFIX = re.compile(r"^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} ")
NO_DEVICE = "Could not open /dev/uinput: open /dev/uinput: no such file or directory"


def no_device_message():
    """What the host says on standard error without the uinput module: the error, then the
    advice for a module that is not loaded."""
    return [NO_DEVICE] + hostrun.uinput_advice(HOST, "module")

# One phone session under the US layout: text, a held Shift over one key, a Ctrl+click, a
# pointer move, a scroll, then Ctrl (pressed twice) and the left button held when the
# connection ends.
US_MESSAGES = [
    {"t": "text", "s": "Hello, World! 5% (ok)"},
    {"t": "mod", "b": 2, "down": True},
    {"t": "key", "c": "q"},
    {"t": "mod", "b": 2, "down": False},
    {"t": "mc", "b": 0, "mods": 1},
    {"t": "mm", "dx": 15, "dy": -7},
    {"t": "sc", "dx": 2, "dy": -1},
    {"t": "mod", "b": 1, "down": True},
    {"t": "mod", "b": 1, "down": True},
    {"t": "mb", "b": 0, "down": True},
]
US_TEXT = "Hello, World! 5% (ok)Q"  # the q was typed under the held Shift
US_HELD = "keys %d %d" % (CTRL, BTN_LEFT)
# What the kernel does not pass on of the host's records in that run: Ctrl's second press with
# its frame (Ctrl was already down). The pairing connection opened no session, so its end
# writes nothing at all.
US_DROPPED = [(EV_KEY, CTRL, 1), SYN]

# Under fr: A is the key US calls Q (with Shift), é has its own key, € is AltGr+E, ê is the
# dead circumflex then e.
FR_TEXT = "Aé€ê"
FR_MESSAGES = [{"t": "text", "s": FR_TEXT}]

TRAY_MESSAGES = [{"t": "text", "s": "ok"}]

# A long paste: 2,000 characters of an English sentence repeated, 45 of them capitals, so
# 2,045 key presses; read by desktops that take their input once per frame.
PASTE_SENTENCE = "The quick brown fox jumps over the lazy dog. "
PASTE_TEXT = (PASTE_SENTENCE * 45)[:2000]
PASTE_PRESSES = 2045
PASTE_READERS_AWAY_MS = (1, 4, 16)
SYN_DROPPED = 3

# Each run of the host in the guest: its layout and the phone's messages.
SCENARIOS = {"tray": ("us", TRAY_MESSAGES), "us": ("us", US_MESSAGES), "fr": ("fr", FR_MESSAGES)}


def kernel_forwarded(records, keys, axes):
    """Splits the records a uinput writer writes into what the kernel's input core hands to
    evdev readers and what it drops, in order (timestamps aside: the kernel stamps events).

    The input core filters each event before queueing it for the frame:
    - a key or button event passes only for a code the device declared, and only when it
      changes that key's state (a press of a key that is down, or a release of one that is up,
      is dropped); value 2 (autorepeat) would pass unchanged, but the device declares no
      autorepeat, so the kernel makes none of its own either;
    - a relative event passes only for a declared axis and a value other than 0;
    - SYN_REPORT ends the frame: it is passed, after the frame's events, only if the frame holds
      at least one event; an empty frame disappears entirely.
    - the other synchronization codes the core knows, SYN_CONFIG and SYN_MT_REPORT, pass as
      events of the frame; any other code, and any other event type, is dropped (the device
      declares only SYN, KEY and REL).
    Nothing else is added on this path: uinput makes no MSC_SCAN, and a SYN_DROPPED (a reader's
    queue overflowing) is never expected, so it fails the comparison.
    """
    pressed = set()
    frame, passed, dropped = [], [], []
    for rec in records:
        typ, code, value = rec
        if typ == EV_SYN and code == SYN_REPORT:
            if frame:
                passed.extend(frame + [rec])
                frame = []
            else:
                dropped.append(rec)
            continue
        if typ == EV_KEY and code in keys and (value == 2 or (code in pressed) != bool(value)):
            if value != 2:
                pressed.symmetric_difference_update({code})
            frame.append(rec)
        elif typ == EV_REL and code in axes and value != 0:
            frame.append(rec)
        elif typ == EV_SYN and code in (SYN_CONFIG, SYN_MT_REPORT):
            frame.append(rec)
        else:
            dropped.append(rec)
    return passed, dropped


def finish(conn, timeout=30):
    """Ends a phone connection so that, when it returns, the host has written every event of
    it: the phone stops sending and waits for the host to close its side, which the host does
    only after the release of held keys at the connection's end."""
    conn.sock.shutdown(socket.SHUT_WR)
    if not conn.wait_closed(timeout):
        raise AssertionError("the host did not close the connection")
    conn.close()


def drive_phone(port, code, messages, while_open=None):
    """First contact (pairing) and one session sending `messages`; `while_open` runs while
    the session is still open, after the host has acted on every message. Returns the seconds
    from the first message to the answer of the ping sent after the last."""
    phone = peer.PhoneState(name="Kernel Test", plat="test")
    conn = peer.PhoneConnection.connect("127.0.0.1", port, timeout=30)
    conn.pair(phone, code)
    finish(conn)
    conn = peer.PhoneConnection.connect("127.0.0.1", port, timeout=30)
    conn.open_session(phone)
    started = time.monotonic()
    for m in messages:
        conn.send(m)
    if conn.request({"t": "ping"}, timeout=60) != {"t": "pong"}:
        raise AssertionError("no pong")
    seconds = time.monotonic() - started
    if while_open:
        while_open()
    finish(conn)
    return seconds


def sim_records(layout, messages):
    """The records the simulated host writes for the same phone, in this namespace."""
    host = hostrun.Host(SIM, args=("-no-tray", "-layout", layout))
    try:
        host.wait_listening()
        drive_phone(host.port, lambda: host.code(), messages)
        data = host.events()
    finally:
        host.cleanup()
    out = []
    for off in range(0, len(data), 24):
        rec = data[off:off + 24]
        out.append((int.from_bytes(rec[16:18], "little"), int.from_bytes(rec[18:20], "little"),
                    int.from_bytes(rec[20:24], "little", signed=True)))
    return out


def replay_text(layout, events):
    keys = "".join("%d %d\n" % (c, v) for t, c, v in events if t == EV_KEY)
    out = subprocess.run([REPLAY, layout], input=keys.encode(), capture_output=True, check=True)
    return out.stdout.decode("utf-8")


class GuestHost:
    """One run of quorvel-host in the guest, with its own configuration directory and the
    pairing-code test hook; its standard output and error go to files there."""

    def __init__(self, vm, name, args, background=True):
        self.vm = vm
        self.dir = "/tmp/" + name
        env = ("env -i PATH=/usr/bin:/bin HOME={d} XDG_CONFIG_HOME={d}/config TZ=UTC "
               "QUORVEL_QV1_TEST_CODE_FILE={d}/code.txt").format(d=self.dir)
        run = "%s quorvel-host %s >%s/out.txt 2>%s/err.txt" % (env, args, self.dir, self.dir)
        vm.check("mkdir -p %s/config" % self.dir)
        if background:
            self.pid = vm.check("%s & echo $!" % run).strip()
        else:
            self.status, _ = vm.run("timeout 120 " + run, timeout=150)

    def output(self):
        return self.vm.check("cat %s/out.txt" % self.dir).splitlines()

    def errors(self):
        return self.vm.check("cat %s/err.txt" % self.dir).splitlines()

    def lines(self):
        """Console lines as printed and log lines without their date-time prefix."""
        return [LOG_PREFIX.sub("", l) for l in self.output()]

    def console_lines(self):
        """The lines that are not log lines."""
        return [l for l in self.output() if not LOG_PREFIX.match(l)]

    def wait_for(self, text, timeout=60):
        """Waits for a line holding `text`; fails at once if the host has ended."""
        status, _ = self.vm.run("timeout %d sh -c 'until grep -qF \"%s\" %s/out.txt; do "
                                "kill -0 %s || exit 1; usleep 50000; done'"
                                % (timeout, text, self.dir, self.pid), timeout + 10)
        if status != 0:
            raise AssertionError("no %r from the host in the guest; its output:\n%s\n%s"
                                 % (text, "\n".join(self.lines()), self.vm.check("cat %s/err.txt" % self.dir)))

    def code(self):
        self.vm.check("timeout 30 sh -c 'until [ -s %s/code.txt ]; do usleep 20000; done'" % self.dir, 40)
        return self.vm.check("cat %s/code.txt" % self.dir).strip()

    def alive(self):
        return self.vm.run("kill -0 %s" % self.pid)[0] == 0

    def stop(self):
        """Ends the host; its device goes with it."""
        self.vm.run("kill %s" % self.pid)
        self.vm.check("timeout 30 sh -c 'while kill -0 %s 2>/dev/null; do usleep 20000; done'" % self.pid, 40)
        self.vm.check("timeout 30 sh -c 'while evdev_probe find \"%s\" 0 >/dev/null 2>&1; do usleep 20000; done'"
                      % DEVICE_NAME, 40)


class EvdevReader:
    """evdev_probe reading the device node in the guest from before the phone's first message;
    with `away_ms`, a busy reader that drains its queue and is then away that long, again and
    again."""

    def __init__(self, vm, node, name, away_ms=0):
        self.vm = vm
        self.file = "/tmp/%s.events" % name
        self.pid = vm.check("evdev_probe read %s %s >%s 2>%s.err & echo $!"
                            % (node, away_ms or "", self.file, self.file)).strip()
        vm.check("timeout 30 sh -c 'until grep -q ready %s; do usleep 20000; done'" % self.file, 40)

    def events(self):
        """Every event the kernel queued for this reader so far (it stops reading here)."""
        self.vm.check("kill -USR1 %s; timeout 30 sh -c 'until grep -q ^end %s; do usleep 20000; done'"
                      % (self.pid, self.file), 40)
        lines = self.vm.check("cat %s" % self.file).splitlines()
        if lines[0] != "ready" or lines[-1] != "end":
            raise AssertionError("reader output: %r" % lines)
        return [tuple(int(x) for x in l.split()) for l in lines[1:-1]]


class KernelDevice(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="qv-kernel-")
        # The simulated host's runs and the kernel's unpacking go on beside the guest's boot,
        # which keeps one processor busy on its own.
        cls.pool = concurrent.futures.ThreadPoolExecutor(max_workers=2)
        cls.vm = None
        try:
            cls.boot()
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def boot(cls):
        started = time.monotonic()
        version, vmlinuz = guest.find_kernel()
        kernel = cls.pool.submit(guest.boot_image, vmlinuz, CACHE)
        programs = {"/usr/bin/quorvel-host": HOST, "/usr/bin/evdev_probe": PROBE}
        # The host compiles its keymap from the xkb data and reads the locale's compose table.
        trees = ["/usr/share/X11/xkb", "/usr/share/X11/locale"]
        initramfs = guest.build_initramfs(cls.work, version, ["e1000", "evdev"], ["uinput"], programs, trees)
        kernel = kernel.result()
        cls.prepare_seconds = time.monotonic() - started
        cls.sims = {name: cls.pool.submit(sim_records, layout, messages)
                    for name, (layout, messages) in SCENARIOS.items()}
        cls.vm = guest.Guest(cls.work, kernel, initramfs)
        print("\nkernel %s: initramfs %.1f MB, prepared in %.1f s, booted in %.1f s "
              "(emulator processor time %.1f s)"
              % (version, os.path.getsize(initramfs) / 1e6, cls.prepare_seconds, cls.vm.boot_seconds,
                 cls.vm.cpu_seconds()), file=sys.stderr)

    @classmethod
    def tearDownClass(cls):
        if cls.vm:
            print("emulator processor time %.1f s" % cls.vm.cpu_seconds(), file=sys.stderr)
            cls.vm.close()
        cls.pool.shutdown(wait=True, cancel_futures=True)
        shutil.rmtree(cls.work, ignore_errors=True)

    def setUp(self):
        self.started = time.monotonic()

    def tearDown(self):
        print("  %s: %.1f s" % (self.id().rsplit(".", 1)[-1], time.monotonic() - self.started), file=sys.stderr)

    def device_info(self):
        node = self.vm.check("evdev_probe find '%s' 30" % DEVICE_NAME).strip()
        info = {}
        for line in self.vm.check("evdev_probe info %s" % node).splitlines():
            label, _, rest = line.partition(" ")
            info[label] = rest
        return node, info

    def session_through_kernel(self, name, args, want_held=None, want_dropped=None, want_text=None,
                               host=None):
        """A phone's first contact and session through the forward, read back from the evdev
        node, compared with the simulated host's records for the same messages."""
        layout, messages = SCENARIOS[name]
        if host is None:
            host = GuestHost(self.vm, name, args)
        try:
            host.wait_for("Quorvel Host running. Listening on port 50808")
            node, info = self.device_info()
            self.assertEqual(info, WANT_INFO)
            reader = EvdevReader(self.vm, node, name)
        except BaseException:
            host.stop()
            raise

        held = []

        def check_held():
            held.append(self.vm.check("evdev_probe keys %s" % node).strip())

        try:
            drive_phone(self.vm.port, host.code, messages, check_held)
            released = self.vm.check("evdev_probe keys %s" % node).strip()
            got = reader.events()
        finally:
            host.stop()  # the next run's host needs the port and must not find this device

        want = self.sims[name].result()
        keys = {int(c) for c in WANT_INFO["key"].split()}
        axes = {int(c) for c in WANT_INFO["rel"].split()}
        passed, dropped = kernel_forwarded(want, keys, axes)
        self.assertEqual(got, passed)
        if want_dropped is not None:
            self.assertEqual(dropped, want_dropped)
        if want_held is not None:
            self.assertEqual(held, [want_held])
        self.assertEqual(released, "keys")
        if want_text is not None:
            self.assertEqual(replay_text(layout, got), want_text)

    def test_1_headless_without_uinput_exits(self):
        host = GuestHost(self.vm, "headless-none", "-no-tray -layout us", background=False)
        self.assertEqual(host.status, 1)
        self.assertEqual(host.console_lines(), [])
        self.assertEqual(host.errors(), no_device_message())
        self.assertNotIn("Listening on port", "\n".join(host.output()))

    def test_2_tray_creates_device_when_module_loads(self):
        host = GuestHost(self.vm, "tray", "-tray -layout us")
        self.addCleanup(host.stop)  # stopping twice is harmless
        host.wait_for("Quorvel Host running. Listening on port 50808")
        lines = host.lines()
        # The message comes first; a tray without a session bus may add its own lines later.
        self.assertEqual(host.errors()[:4], no_device_message())
        self.assertIn("uinput unavailable (open /dev/uinput: no such file or directory) — staying up, "
                      "injection off until it appears", lines)
        self.assertEqual(self.vm.run("evdev_probe find '%s' 0" % DEVICE_NAME)[0], 1)
        self.vm.check("insmod /qv-modules/uinput.ko")
        host.wait_for("uinput became available — injection online", 30)
        self.assertTrue(host.alive())
        self.assertEqual(sum(l.startswith("Quorvel Host for Linux") for l in host.lines()), 1)
        # The device the poller made types like one made at start.
        self.session_through_kernel("tray", None, want_held="keys", want_dropped=[SYN],
                                    want_text="ok", host=host)

    def test_3_us_session(self):
        self.session_through_kernel("us", "-no-tray -layout us", want_held=US_HELD,
                                    want_dropped=US_DROPPED, want_text=US_TEXT)

    def test_4_fr_text(self):
        self.session_through_kernel("fr", "-no-tray -layout fr", want_held="keys",
                                    want_dropped=[SYN], want_text=FR_TEXT)

    def test_5_long_paste_reaches_busy_readers_whole(self):
        host = GuestHost(self.vm, "paste", "-no-tray -layout us")
        try:
            host.wait_for("Quorvel Host running. Listening on port 50808")
            node, _ = self.device_info()
            readers = {away: EvdevReader(self.vm, node, "paste-%d" % away, away)
                       for away in PASTE_READERS_AWAY_MS}
            seconds = drive_phone(self.vm.port, host.code, [{"t": "text", "s": PASTE_TEXT}])
            got = {away: r.events() for away, r in readers.items()}
        finally:
            host.stop()
        print("\n  paste of %d characters typed in %.2f s (%.0f characters/s) under emulation"
              % (len(PASTE_TEXT), seconds, len(PASTE_TEXT) / seconds), file=sys.stderr)
        for away, events in got.items():
            with self.subTest(away_ms=away):
                presses = sum(1 for t, c, v in events if t == EV_KEY and v == 1)
                dropped = sum(1 for t, c, v in events if t == EV_SYN and c == SYN_DROPPED)
                print("  reader away %2d ms per frame: %d of %d key presses, %d SYN_DROPPED"
                      % (away, presses, PASTE_PRESSES, dropped), file=sys.stderr)
                self.assertEqual(dropped, 0)
                self.assertEqual(presses, PASTE_PRESSES)
                self.assertEqual(replay_text("us", events), PASTE_TEXT)


if __name__ == "__main__":
    HOST, SIM, PROBE, REPLAY, CACHE = sys.argv[1:6]
    del sys.argv[1:6]
    try:
        guest.find_qemu()
        guest.find_kernel()
    except guest.Unavailable as e:
        print("SKIP: %s" % e)
        sys.exit(77)
    unittest.main(verbosity=2)
