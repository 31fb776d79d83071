"""The host follows the keyboard layout the desktop has in effect, switches for a run of
characters only another configured layout has, and stays on a layout the user pins.

Real pieces: an X server (Xvfb) with two layouts set by setxkbmap, its group locked with
XkbLockGroup while the host runs, and the host's key records fed into it through XTest by
xkb_desk, which writes what a focused window receives as libxkbcommon reads it under the
group the server had in effect; GNOME's input-source keys through the GSettings keyfile
backend; a KDE keyboard service (org.kde.keyboard) on a private dbus-daemon. Nothing here
asks the host how it routed a character."""

import os
import shutil
import subprocess
import sys
import tempfile
import time
import unicodedata
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
sys.path.insert(0, os.path.join(ROOT, "tools", "phone"))
import hostrun  # noqa: E402
import xvfb  # noqa: E402
from phone_sentences import SENTENCES  # noqa: E402
from qv1phone import peer  # noqa: E402

HOST = DESK = KDE = None
TRANSLATED = " — characters translated through xkbcommon"
BUILTIN = " — built-in table"

# (first layout, second layout, texts in the second layout's script). A text ending in "!" or
# "?" ends its run on Shift, a key the run presses many times; so does a letter that occurs
# earlier in its text ("р" in "Привет, мир").
PAIRS = [
    ("us", "ru", ("Привет, мир", "Привет, мир!", "Как дела?")),
    ("us", "gr", ("Καλημέρα κόσμε", "Γεια σας, φιλοι!", "Τι κανεις?")),
    ("de", "ru", ("Привет, мир", "Как дела?")),
    ("us", "ua", ("Привіт, світе!", "Як справи?")),
]
# A paragraph long enough that its run outlasts the host's write burst many times over.
PARAGRAPH = (
    "Утром мы вышли из дома рано, пока город ещё спал. Над рекой стоял густой туман, и старый "
    "мост казался длинной серой лентой. Куда мы идём? Никто из нас не знал точно, но все шли "
    "вперёд, не споря и не оглядываясь! Потом туман поднялся, и на другом берегу показались "
    "крыши, сады и белая церковь. Мы остановились, сели на траву и долго молчали. Было тихо, "
    "только птицы пели в кустах. Как хорошо, сказала сестра, что мы не остались дома! Брат "
    "засмеялся и ответил, что дома тоже неплохо, если есть чай и пирог."
)
# The XInput slave through which the records reach the X server in these tests: the host's
# stand-in for its own device there.
XTEST_KEYBOARD = "Virtual core XTEST keyboard"
# How the X server reads the host's device: (milliseconds it reads each record late, the
# slave named as the host's device or None). A server that reads late still has keys of the
# run unread when the host is done writing them.
READERS = [(0, None), (10, None), (10, XTEST_KEYBOARD)]
LATIN = "Hello, world"
# Phone sentences with characters no layout here types.
OUTSIDE = [
    "Party \U0001F389\U0001F600 Thanks \U0001F44D",
    "Hi \U0001F44B\U0001F3FD family \U0001F468\u200D\U0001F469\u200D\U0001F467 "
    "\U0001F1E9\U0001F1EA \u2764\uFE0F",
    "\u2192 \u2260 \u221E \u2713 \u00BD \u2122 \u65E5\u672C\u8A9E",
]

# Smart punctuation and letters with marks, as phone keyboards put them in, that plain us lacks.
STAND_IN_SENTENCE = "Don\u2019t \u201Cpanic\u201D \u2014 caf\u00E9, na\u00EFve\u2026 \u00ABoui\u00BB"
# The stand-ins the README's table documents for the characters above.
STAND_INS = {"\u2019": "'", "\u201C": '"', "\u201D": '"', "\u2014": "-", "\u00E9": "e",
             "\u00EF": "i", "\u2026": "...", "\u00AB": '"', "\u00BB": '"'}
# What a desktop without keys of our own types for each phone sentence on the us layout: the
# documented stand-ins, and nothing for a character without one (every emoji with its skin
# tone, ZWJ and U+FE0F, flags, arrows, math signs, CJK, the euro sign).
UNDER_US = [
    (OUTSIDE[0], "Party  Thanks "),
    (OUTSIDE[1], "Hi  family   "),
    (OUTSIDE[2], "      "),
    (SENTENCES[0], "Party  tonight!"),
    (SENTENCES[1], "Thanks  see you"),
    (SENTENCES[2], "Family  and "),
    (SENTENCES[3], "Flags  "),
    (SENTENCES[4], "      "),
    (SENTENCES[5], "yz Zoo 5"),
    (STAND_IN_SENTENCE, "Don't \"panic\" - cafe, naive... \"oui\""),
]


def wait_until(predicate, timeout=30.0, what="condition"):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return
        time.sleep(0.02)
    raise AssertionError("timed out waiting for " + what)


def need(*programs):
    missing = [p for p in programs if shutil.which(p) is None]
    if missing:
        raise unittest.SkipTest("not installed: " + " ".join(missing))


class Phone:
    """A paired phone with one open session, kept across layout switches."""

    def __init__(self, host):
        self.state = peer.PhoneState(name="Typist", plat="test")
        with peer.PhoneConnection.connect("127.0.0.1", host.port, timeout=10) as c:
            c.pair(self.state, lambda: host.code())
        self.conn = peer.PhoneConnection.connect("127.0.0.1", host.port, timeout=10)
        self.conn.open_session(self.state)

    def type(self, text):
        self.send_written({"t": "text", "s": text})

    def hold(self, bit, down):
        """Holds (or lets go of) one modifier across messages, as the phone's modifier keys do."""
        self.send_written({"t": "mod", "b": bit, "down": down})

    def send_written(self, message):
        self.conn.send(message)
        # The reply to a ping comes after the message's keys are written.
        assert self.conn.request({"t": "ping"}, timeout=30) == {"t": "pong"}

    def close(self):
        self.conn.close()


class XServer(xvfb.Xvfb):
    def __init__(self, test):
        super().__init__(test, "setxkbmap")

    def layouts(self, first, second):
        subprocess.run(["setxkbmap", "-display", self.display, "-rules", "evdev", "-model",
                        "pc105", "-layout", first + "," + second], check=True, env=self.env)

    def lock(self, group):
        subprocess.run([DESK, "lock", str(group)], check=True, env=self.env)


def stop_at_end_of_input(proc):
    """Ends a helper that runs until its standard input closes."""
    if proc.stdin.closed:
        return
    proc.stdin.close()
    proc.wait(timeout=10)
    proc.stdout.close()


class Bridge:
    """xkb_desk bridge: what an X application receives from the host's device, read `late`
    milliseconds a record late. With judge=False it only feeds the records, to the window
    that has the focus."""

    def __init__(self, test, xserver, events, late=0, judge=True):
        self.out = os.path.join(os.path.dirname(events), "received.txt")
        open(self.out, "wb").close()
        self.proc = subprocess.Popen([DESK, "bridge", events, self.out if judge else "-",
                                      str(late)], env=xserver.env,
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        assert self.proc.stdout.readline().strip() == b"ready"
        test.addCleanup(self.stop)

    def text(self):
        with open(self.out, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def stop(self):
        stop_at_end_of_input(self.proc)


class GtkTextView:
    """A real GTK 3 application with the focus: a GtkTextView whose buffer is the text it
    received, with GTK's built-in input method."""

    def __init__(self, test, xserver):
        try:
            subprocess.run([sys.executable, "-c", "import gi; gi.require_version('Gtk', '3.0')"],
                           check=True, capture_output=True)
        except subprocess.CalledProcessError:
            raise unittest.SkipTest("not installed: GTK 3 for Python (python3-gi, gir1.2-gtk-3.0)")
        d = tempfile.mkdtemp(prefix="qv-gtk-")
        test.addCleanup(shutil.rmtree, d, True)
        self.out = os.path.join(d, "buffer.txt")
        env = {**xserver.env, "GTK_IM_MODULE": "gtk-im-context-simple", "GDK_BACKEND": "x11",
               "NO_AT_BRIDGE": "1", "HOME": d, "XDG_RUNTIME_DIR": d}
        self.proc = subprocess.Popen([sys.executable, os.path.join(HERE, "gtk_text_view.py"),
                                      self.out], env=env, stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE)
        test.addCleanup(self.stop)
        assert self.proc.stdout.readline().strip() == b"ready"

    def text(self):
        try:
            with open(self.out, "rb") as f:
                return f.read().decode("utf-8", "replace")
        except FileNotFoundError:
            return ""

    def stop(self):
        stop_at_end_of_input(self.proc)


def start_host(test, env, args=("-no-tray",), workdir=None):
    """The host following the desktop (no pinned layout); its sanitizer reports, if it is a
    sanitizer build, fail the test at the end."""
    host = hostrun.Host(HOST, args=args, env={**env, "QUORVEL_LAYOUT": ""}, workdir=workdir)
    test.addCleanup(host.cleanup)
    test.addCleanup(lambda: test.assertEqual(hostrun.sanitizer_reports(host), []))
    host.wait_listening()
    return host


def decode(events, layouts, start, group, switches=()):
    """The text the records from byte `start` on type under `layouts`, libxkbcommon's view."""
    args = [DESK, "decode", events, layouts, str(start), str(group)]
    args += ["%d:%d" % s for s in switches]
    return subprocess.run(args, check=True, capture_output=True).stdout.decode("utf-8")


def check_stand_ins_only(test, host, typed, active, reason):
    """Every phone sentence of UNDER_US sent twice by one phone: what arrives, as
    libxkbcommon reads the records (typed(start) for the records from byte `start` on), is
    exactly the documented stand-ins with nothing in place of the rest; each character left
    out is logged once, naming the layout in effect, each stand-in once, and the host says
    once that there are stand-ins only here, and why."""
    phone = Phone(host)
    test.addCleanup(phone.close)
    for round in (1, 2):
        for sentence, want in UNDER_US:
            with test.subTest(round=round, sentence=sentence):
                start = len(host.events())
                phone.type(sentence)
                test.assertEqual(typed(start), want)
    messages = host.messages()
    dropped = sorted({c for s, _ in UNDER_US for c in s if ord(c) > 0x7E and c not in STAND_INS})
    refused = [m for m in messages if "cannot type" in m]
    for c in dropped:
        with test.subTest(dropped="U+%04X" % ord(c)):
            tail = "(U+%04X) — no key and no dead-key route; skipped" % ord(c)
            lines = [m for m in refused if m.endswith(tail)]
            test.assertEqual(len(lines), 1, lines)
            if not unicodedata.category(c).startswith(("C", "M")):
                test.assertEqual(lines[0], "layout %s cannot type '%s' %s" % (active, c, tail))
            else:  # an invisible character is shown escaped, but still named the same way
                test.assertTrue(lines[0].startswith("layout %s cannot type '" % active), lines[0])
    test.assertEqual(len(refused), len(dropped), refused)
    for c, plain in STAND_INS.items():
        test.assertEqual(messages.count("typed %s (U+%04X) as %s" % (c, ord(c), plain)), 1,
                         "stand-in for U+%04X" % ord(c))
    test.assertEqual([m for m in messages if m.startswith("characters outside the keymap")],
                     ["characters outside the keymap: stand-ins only (%s)" % reason])


class X11(unittest.TestCase):
    def start_host(self, xserver, args=("-no-tray",)):
        return start_host(self, xserver.env, args)

    def type_every_pair(self, xserver, late, device, gtk=False, pairs=PAIRS, paragraph=False,
                        groups=(1, 0)):
        """Each pair with each of `groups` in effect, Latin and the second layout's texts
        typed, judged by what the focused window received: the bridge's own window, or a GTK
        text view (gtk=True) with the bridge only feeding. `paragraph` adds PARAGRAPH."""
        for first, second, texts in pairs:
            with self.subTest(layouts=first + "," + second, late=late, device=device, gtk=gtk):
                xserver.layouts(first, second)
                xserver.lock(1)  # the second layout is in effect when the host starts
                env = dict(xserver.env)
                if device:
                    env["QUORVEL_TEST_X11_DEVICE"] = device
                host = start_host(self, env)
                self.assertIn("keyboard layout: %s via X11 keyboard group (layouts %s,%s)%s"
                              % (second, first, second, TRANSLATED), host.messages())
                bridge = Bridge(self, xserver, host.sim_node, late=late, judge=not gtk)
                window = GtkTextView(self, xserver) if gtk else bridge
                phone = Phone(host)
                self.addCleanup(phone.close)
                want = ""
                for group in groups:
                    if group == 0:
                        # The user switches while the phone stays connected.
                        xserver.lock(0)
                        host.wait_line("keyboard layout now %s (layouts %s,%s)"
                                       % (first, first, second))
                    for text in (LATIN,) + texts + ((PARAGRAPH,) if paragraph else ()):
                        phone.type(text)
                        want += text
                        wait_until(lambda: len(window.text()) >= len(want), timeout=60,
                                   what=repr(want))
                        self.assertEqual(window.text(), want, "layouts %s,%s, group %d"
                                         % (first, second, group))
                # Only the user's switch is logged: the brief switches for runs are not.
                self.assertEqual(sum(m.startswith("keyboard layout now") for m in host.messages()),
                                 len(groups) - 1)
                self.assertFalse([m for m in host.messages() if "cannot type" in m])
                phone.close()
                bridge.stop()
                if gtk:
                    window.stop()
                host.cleanup()

    def test_every_pair_either_layout_both_scripts(self):
        # Each way the server may read our device: at once, late (so the host must wait for it
        # before switching and before switching back), late with our device told apart from
        # the server's other keyboards.
        xserver = XServer(self)
        for late, device in READERS:
            self.type_every_pair(xserver, late, device)

    def test_long_paragraph(self):
        # 500 characters typed on the layout in effect (ru) and as one run under the switch
        # (us in effect). A server reading a record each 10 ms is still reading such a run
        # seconds after the host wrote it: the switch back waits while it reads.
        xserver = XServer(self)
        for late, device, groups in ((0, None, (1, 0)), (10, XTEST_KEYBOARD, (1, 0))):
            self.type_every_pair(xserver, late, device, pairs=[("us", "ru", ())], paragraph=True,
                                 groups=groups)

    def test_gtk_text_view_receives_every_character(self):
        xserver = XServer(self)
        for late, device in READERS[::2]:
            self.type_every_pair(xserver, late, device, gtk=True)

    def test_second_keyboard_does_not_end_the_wait(self):
        # The user's other keyboard, its own master device in the server, presses the run's
        # last key as often as the run does while the server still has the run's keys unread:
        # its releases must not count as the server having read ours.
        need("xinput")
        xserver = XServer(self)
        subprocess.run(["xinput", "create-master", "Second"], check=True, env=xserver.env)
        xserver.layouts("us", "ru")
        xserver.lock(0)
        host = start_host(self, {**xserver.env, "QUORVEL_TEST_X11_DEVICE": XTEST_KEYBOARD})
        # Read slowly enough (40 ms a record: over a second for a short run) that the second
        # keyboard's program, started once the host has written the run, finds the server
        # still reading it on a busy machine too.
        bridge = Bridge(self, xserver, host.sim_node, late=40)
        phone = Phone(host)
        self.addCleanup(phone.close)
        for text in PAIRS[0][2]:
            with self.subTest(text=text):
                before = bridge.text()
                want = before + text
                start = len(host.events())
                phone.conn.send({"t": "text", "s": text})
                # The run is written (the device file stops growing); the host is waiting.
                self.wait_for_writes_to_pause(host, start)
                pressed = subprocess.run([DESK, "second", host.sim_node, str(start),
                                          "Second XTEST keyboard"], check=True,
                                         capture_output=True, env=xserver.env).stdout.split()
                # The server had not read the whole run yet: the wait was still on.
                self.assertLess(len(bridge.text()), len(want),
                                "the server read the whole run before the key was pressed")
                assert phone.conn.request({"t": "ping"}, timeout=30) == {"t": "pong"}
                wait_until(lambda: len(bridge.text()) >= len(want), what=repr(want))
                self.assertEqual(bridge.text()[len(before):], text,
                                 "the second keyboard pressed key %s %s times" % tuple(pressed))

    @staticmethod
    def wait_for_writes_to_pause(host, start):
        size = start
        quiet_since = None
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            now = len(host.events())
            if now != size:
                size, quiet_since = now, time.monotonic()
            elif size > start and time.monotonic() - quiet_since >= 0.03:
                return
            time.sleep(0.005)
        raise AssertionError("the host wrote nothing")

    def test_characters_outside_the_keymap_arrive_in_a_gtk_text_view(self):
        # Emoji (a skin tone, a ZWJ family, a flag, U+FE0F), arrows, math signs and CJK that
        # neither us nor de with a compose key types: keys of our own on our device's keymap.
        # The user's keyboard keeps its keymap byte for byte before, during and after; three
        # runs, the last with the server reading each record 10 ms late.
        need("xkbcomp", "xinput")
        xserver = XServer(self)
        user = subprocess.run(["xinput", "list", "--id-only", "Xvfb keyboard"], check=True,
                              capture_output=True, env=xserver.env).stdout.strip().decode()

        def user_keymap():
            return subprocess.run(["xkbcomp", "-i", user, xserver.display, "-"], check=True,
                                  capture_output=True, env=xserver.env).stdout

        for run, (late, layout, options) in enumerate([(0, "us", ""), (0, "de", "compose:ralt"),
                                                        (10, "de", "compose:ralt")]):
            with self.subTest(run=run, late=late, layout=layout):
                subprocess.run(["setxkbmap", "-display", xserver.display, "-rules", "evdev",
                                "-model", "pc105", "-layout", layout, "-option", "",
                                "-option", options], check=True, env=xserver.env)
                before = user_keymap()
                host = start_host(self, {**xserver.env, "QUORVEL_TEST_X11_DEVICE": XTEST_KEYBOARD})
                bridge = Bridge(self, xserver, host.sim_node, late=late, judge=False)
                window = GtkTextView(self, xserver)
                phone = Phone(host)
                self.addCleanup(phone.close)
                want = ""
                for text in OUTSIDE:
                    phone.type(text)
                    want += text
                    wait_until(lambda: len(window.text()) >= len(want), timeout=60,
                               what=repr(want))
                    self.assertEqual(window.text(), want)
                    self.assertEqual(user_keymap(), before, "the user's keymap changed")
                self.assertIn("characters outside the keymap: keys of our own (X11 device keymap)",
                              host.messages())
                self.assertFalse([m for m in host.messages() if "cannot type" in m])
                phone.close()
                bridge.stop()
                window.stop()
                host.cleanup()
                self.assertEqual(user_keymap(), before, "the user's keymap changed")

    def test_more_characters_than_keys_of_our_own_on_a_late_server(self):
        # Twice as many distinct emoji as there are spare keys, the server reading each record
        # 10 ms late: a key is given its next character only after the server has read the
        # last one, so every character arrives in order, though the server is seconds behind.
        need("xinput")
        xserver = XServer(self)
        host = start_host(self, {**xserver.env, "QUORVEL_TEST_X11_DEVICE": XTEST_KEYBOARD})
        Bridge(self, xserver, host.sim_node, late=10, judge=False)
        window = GtkTextView(self, xserver)
        phone = Phone(host)
        self.addCleanup(phone.close)
        want = "".join(chr(0x1F600 + i) for i in range(64)) + " ok"
        phone.type(want)
        try:
            wait_until(lambda: len(window.text()) >= len(want), timeout=60, what="every emoji")
        finally:
            self.assertEqual(window.text(), want, "\n".join(host.messages()))
        self.assertFalse([m for m in host.messages() if "cannot type" in m])

    def test_pinned_layout_ignores_the_desktop(self):
        xserver = XServer(self)
        xserver.layouts("us", "ru")
        xserver.lock(1)
        host = self.start_host(xserver, args=("-no-tray", "-layout", "fr"))
        self.assertIn("keyboard layout: fr via -layout" + TRANSLATED, host.messages())
        phone = Phone(host)
        self.addCleanup(phone.close)
        start = len(host.events())
        phone.type("aé")
        xserver.lock(0)
        phone.type("zà")
        wait_until(lambda: decode(host.sim_node, "fr", start, 0) == "aézà", what="fr text")
        self.assertFalse([m for m in host.messages() if m.startswith("keyboard layout now")])


    def test_xwayland_group_is_followed_but_never_switched(self):
        # Under a Wayland compositor the X server is XWayland: its group lock never reaches the
        # compositor that reads our device, so no run is typed under a switch of it.
        xserver = XServer(self)
        xserver.layouts("us", "ru")
        xserver.lock(1)
        host = start_host(self, {**xserver.env, "WAYLAND_DISPLAY": "qv-no-compositor"})
        self.assertIn("keyboard layout: ru via X11 keyboard group (layouts us,ru)" + TRANSLATED,
                      host.messages())
        phone = Phone(host)
        self.addCleanup(phone.close)
        start = len(host.events())
        phone.type("Hi, мир")
        wait_until(lambda: decode(host.sim_node, "us,ru", start, 1) == ", мир", what="ru text")
        host.wait_line("layout ru cannot type 'H' (U+0048) — layout us has it, but this desktop "
                       "offers no way to switch to it for a moment; skipped")

    def test_losing_the_x_server_keeps_the_host(self):
        xserver = XServer(self)
        xserver.layouts("us", "ru")
        host = self.start_host(xserver)
        phone = Phone(host)
        self.addCleanup(phone.close)
        xserver.stop()
        # Xlib's own reaction to a lost server is to end the process; the host stays and
        # keeps its phone, typing with what it last knew (us in effect).
        start = len(host.events())
        phone.type("ok")
        wait_until(lambda: decode(host.sim_node, "us", start, 0) == "ok", what="typed text")
        self.assertIsNone(host.proc.poll())


class Gnome(unittest.TestCase):
    def gnome(self, mru):
        """GNOME's input sources us, an input method and ru, the most recently used first as
        `mru` names them: (the environment that reads them, gset, the directory)."""
        need("gsettings")
        d = tempfile.mkdtemp(prefix="qv-gnome-")
        self.addCleanup(shutil.rmtree, d, True)
        env = {"GSETTINGS_BACKEND": "keyfile", "XDG_CONFIG_HOME": os.path.join(d, "config"),
               "HOME": d, "PATH": "/usr/bin:/bin"}

        def gset(key, value):
            subprocess.run(["gsettings", "set", "org.gnome.desktop.input-sources", key, value],
                           check=True, env=env)

        gset("sources", "[('xkb', 'us'), ('ibus', 'anthy'), ('xkb', 'ru')]")
        gset("mru-sources", "[%s]" % ", ".join("('xkb', '%s')" % l for l in mru))
        return env, gset, d

    def test_follows_input_sources(self):
        env, gset, d = self.gnome(("ru", "us"))
        # No GNOME Shell here to take the switch shortcut: the user has none bound either.
        subprocess.run(["gsettings", "set", "org.gnome.desktop.wm.keybindings",
                        "switch-input-source", "[]"], check=True, env=env)
        host = start_host(self, env, workdir=d)
        self.assertIn("keyboard layout: ru via GNOME input sources (layouts us,ru)" + TRANSLATED,
                      host.messages())
        phone = Phone(host)
        self.addCleanup(phone.close)

        start = len(host.events())
        phone.type("Hello, мир")
        # GNOME offers no documented way to change the layout for a moment: Latin letters are
        # skipped, each logged once naming the layout that has them.
        wait_until(lambda: decode(host.sim_node, "us,ru", start, 1) == ", мир", what="ru text")
        host.wait_line("layout ru cannot type 'H' (U+0048) — layout us has it, but this desktop "
                       "offers no way to switch to it for a moment; skipped")
        host.wait_line("GNOME: the input source switch shortcut (org.gnome.desktop.wm.keybindings "
                       "switch-input-source) is unbound; characters of another input source are "
                       "skipped")
        self.assertEqual(sum("cannot type 'l'" in m for m in host.messages()), 1)

        gset("mru-sources", "[('xkb', 'us'), ('xkb', 'ru')]")
        host.wait_line("keyboard layout now us (layouts us,ru)")
        start = len(host.events())
        phone.type("Hello, world")
        wait_until(lambda: decode(host.sim_node, "us,ru", start, 0) == "Hello, world",
                   what="us text")

    def test_characters_outside_the_keymap_stand_ins_only(self):
        # GNOME on Wayland lets no program bring keys of its own: phone sentences give the
        # documented stand-ins and the logged drops, and nothing else.
        env, _, d = self.gnome(("us", "ru"))
        host = start_host(self, env, workdir=d)
        check_stand_ins_only(self, host, lambda start: decode(host.sim_node, "us,ru", start, 0),
                             "us", "GNOME on Wayland offers no way")


class Kde(unittest.TestCase):
    # (KWin's getLayoutsList answer as the stand-in gives it, kxkbrc's layout group or None,
    #  the layouts as the host should name them, the text in the second layout's script)
    CASES = [
        ("us||English (US);ru||Russian", None, "us,ru", "Привет, мир"),
        # KWin never answers the variant, and the display name is the user's own label:
        # the variants come from kxkbrc.
        ("us|Dv|English (Dvorak);ru||Russian",
         "[Layout]\nDisplayNames=Dv,\nLayoutList=us,ru\nModel=pc105\nOptions=compose:ralt\n"
         "Use=true\nVariantList=dvorak,\n",
         "us(dvorak),ru", "Привет, мир"),
    ]

    def test_follows_and_switches_through_the_service(self):
        need("dbus-daemon")
        for kwin, kxkbrc, layouts, sentence in self.CASES:
            with self.subTest(layouts=layouts):
                self.run_case(kwin, kxkbrc, layouts, sentence)

    def kde(self, kwin, kxkbrc, active):
        """A private session bus with the KDE keyboard service answering `kwin`, layout
        `active` in effect: (the environment, the directory, the device records the service
        is told of, the service, switches() the service has made as (offset, group))."""
        bus = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address=1"],
                               stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.addCleanup(lambda: (bus.kill(), bus.wait(timeout=10), bus.stdout.close()))
        address = bus.stdout.readline().decode().strip()
        d = tempfile.mkdtemp(prefix="qv-kde-")
        self.addCleanup(shutil.rmtree, d, True)
        config = os.path.join(d, "config")
        os.makedirs(config)
        if kxkbrc is not None:
            with open(os.path.join(config, "kxkbrc"), "w") as f:
                f.write(kxkbrc)
        events = os.path.join(d, "uinput.events")
        open(events, "wb").close()
        log = os.path.join(d, "switches.txt")
        open(log, "w").close()
        env = {"DBUS_SESSION_BUS_ADDRESS": address, "PATH": "/usr/bin:/bin",
               "XDG_CONFIG_HOME": config, "HOME": d}
        svc = subprocess.Popen([KDE, kwin, str(active), events, log], env=env,
                               stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        self.addCleanup(lambda: (svc.kill(), svc.wait(timeout=10), svc.stdin.close(),
                                 svc.stdout.close()))
        self.assertEqual(svc.stdout.readline().strip(), b"ready")

        def switches():
            with open(log) as f:
                return [tuple(int(x) for x in l.split()) for l in f if l.strip()]

        return env, d, events, svc, switches

    def run_case(self, kwin, kxkbrc, layouts, sentence):
        env, d, events, svc, switches = self.kde(kwin, kxkbrc, 1)
        first, second = layouts.split(",")
        host = start_host(self, env, workdir=d)
        self.assertIn("keyboard layout: %s via KDE keyboard layouts (layouts %s)%s"
                      % (second, layouts, TRANSLATED), host.messages())
        phone = Phone(host)
        self.addCleanup(phone.close)

        def typed(start, group):
            return decode(events, layouts, start, group, switches())

        for group, active in ((1, second), (0, first)):
            if group == 0:
                svc.stdin.write(b"set 0\n")
                svc.stdin.flush()
                host.wait_line("keyboard layout now %s (layouts %s)" % (first, layouts))
            for text in (LATIN, sentence):
                with self.subTest(active=active, text=text):
                    before = len(switches())
                    start = len(host.events())
                    phone.type(text)
                    wait_until(lambda: typed(start, group) == text, what=repr(text))
                    # One switch for the foreign run and one back; none for the native text.
                    foreign = (active == second) == (text == LATIN)
                    self.assertEqual(len(switches()) - before, 2 if foreign else 0)
        self.assertEqual(switches()[-1][1], 0)
        self.assertEqual(sum(m.startswith("keyboard layout now") for m in host.messages()), 1)
        phone.close()
        host.cleanup()

    def test_characters_outside_the_keymap_stand_ins_only(self):
        # KDE on Wayland lets no program bring keys of its own: phone sentences give the
        # documented stand-ins and the logged drops, and nothing else. With ru in effect the
        # Latin letters and the stand-ins come under a brief switch to us.
        need("dbus-daemon")
        for active, name in ((0, "us"), (1, "ru")):
            with self.subTest(active=name):
                env, d, events, _, switches = self.kde(self.CASES[0][0], None, active)
                host = start_host(self, env, workdir=d)
                check_stand_ins_only(
                    self, host,
                    lambda start: decode(events, "us,ru", start, active, switches()),
                    name, "KDE on Wayland offers no way")
                if active == 0:
                    self.assertEqual(switches(), [])
                host.cleanup()


class Console(unittest.TestCase):
    """The console, read from console-setup's file, and a layout pinned by the user: there is
    no desktop to bring keys of our own to."""

    def test_characters_outside_the_keymap_stand_ins_only(self):
        need("unshare", "mount")
        d = tempfile.mkdtemp(prefix="qv-console-")
        self.addCleanup(shutil.rmtree, d, True)
        etc_default = os.path.join(d, "default")
        os.makedirs(etc_default)
        with open(os.path.join(etc_default, "keyboard"), "w") as f:
            f.write('XKBMODEL="pc105"\nXKBLAYOUT="us"\nXKBVARIANT=""\nXKBOPTIONS=""\n')
        # console-setup's file where the host reads it, in a mount namespace of the host's own.
        console = ["--mount", "sh", "-c",
                   'mount --bind "$1" /etc/default && shift && exec "$@"', "sh", etc_default,
                   HOST, "-no-tray"]
        for how, binary, args, layout, line, way in (
                ("console-setup", "unshare", console, "",
                 "keyboard layout: us via /etc/default/keyboard (layouts us)" + TRANSLATED,
                 "the console offers no way"),
                ("pinned", HOST, ("-no-tray",), "us",
                 "keyboard layout: us via QUORVEL_LAYOUT" + TRANSLATED,
                 "no desktop is followed")):
            with self.subTest(how=how):
                host = hostrun.Host(binary, args=args, env={"QUORVEL_LAYOUT": layout},
                                    workdir=tempfile.mkdtemp(prefix="qv-console-host-"))
                self.addCleanup(shutil.rmtree, host.dir, True)
                self.addCleanup(host.cleanup)
                self.addCleanup(lambda h=host: self.assertEqual(hostrun.sanitizer_reports(h), []))
                host.wait_listening()
                self.assertIn(line, host.messages())
                check_stand_ins_only(self, host,
                                     lambda start: decode(host.sim_node, "us", start, 0),
                                     "us", way)
                host.cleanup()


if __name__ == "__main__":
    HOST, DESK, KDE = sys.argv[1:4]
    del sys.argv[1:4]
    unittest.main(verbosity=2)
