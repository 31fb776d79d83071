"""The host switches GNOME's input source for a run with the user's own shortcut, under GNOME
Shell 43 itself (gnome_shell.GnomeShell): our device's records are fed to the shell as they are
written, and what arrives is judged by a GTK text view with the focus, which decodes with the
keymap and group the shell hands it. The user's source is in effect again after every text."""

import collections
import os
import select
import threading
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import gnome_shell  # noqa: E402
import test_active_layout as desk  # noqa: E402

SOURCES = "org.gnome.desktop.input-sources"
KEYS = "org.gnome.desktop.wm.keybindings"
SUPER, SHIFT, ALT, SPACE = 125, 42, 56, 57
SHIFT_BIT = 2  # a phone's Shift, held across messages
UNBOUND = "switch-input-source) is unbound; characters of another input source are skipped"
# An input method of IBus's own (ibus-engine-simple, started by the shell): French on its
# keyboard, so Latin letters typed while it had been put in effect by mistake would come out
# of an AZERTY keymap.
IM = ("ibus", "xkb:fr::fra")
IM_IN_EFFECT = "GNOME: the input method %s is in effect; the host does not switch away from " \
    "it" % IM[1]
REFUSED_RU = "could not switch the keyboard layout to ru for a moment"

US_RU, US_GR, DE_RU = "[('xkb','us'),('xkb','ru')]", "[('xkb','us'),('xkb','gr')]", \
    "[('xkb','de'),('xkb','ru')]"
US_IM_RU = "[('xkb','us'),('%s','%s'),('xkb','ru')]" % IM
RU_TEXTS = ["Привет, world!", "Hello, мир?"]
GR_TEXTS = ["Γειά σου, world!", "Hello, κόσμε?"]
DE_TEXTS = ["Привет, schöne Grüße!", "Zürich, мир?"]
# Typed with Shift held: letters, spaces and characters that take Shift anyway on every
# layout here, so what arrives is each text in capitals.
SHIFTED_TEXTS = ["Привет мир!", "Zürich мир?"]

US, DE, RU, GR = ("xkb", "us"), ("xkb", "de"), ("xkb", "ru"), ("xkb", "gr")

# One shell each. sources, the user's source, the one source the texts' other script is on
# (None where the host may not switch) and the texts typed; the user's shortcut (its gsettings
# value and the keys that press it); skip: where the host may not switch, the line that says
# why and the lines allowed for the characters skipped; held: a modifier bit the phone then
# holds while it sends `held_texts`, and lets go of.
Case = collections.namedtuple("Case", "sources user to texts shortcut skip held held_texts",
                              defaults=(None, None, 0, ()))
CASES = [
    Case(US_RU, US, RU, RU_TEXTS),
    Case(US_RU, RU, US, RU_TEXTS),
    Case(US_GR, US, GR, GR_TEXTS),
    Case(US_GR, GR, US, GR_TEXTS),
    Case(DE_RU, DE, RU, DE_TEXTS),
    Case(DE_RU, RU, DE, DE_TEXTS),
    # Three sources, the second in effect: a Russian run goes to the third and back, us never
    # in effect. Then with the phone's Shift held: pressed with the shortcut, Shift+Super+Space
    # would step the other way through the order (to us, not ru), so the host lets go of it
    # around the switch.
    Case("[('xkb','us'),('xkb','de'),('xkb','ru')]", DE, RU, DE_TEXTS,
         held=SHIFT_BIT, held_texts=SHIFTED_TEXTS),
    # The user's own shortcut, rebound.
    Case(US_RU, US, RU, RU_TEXTS, shortcut=("['<Shift><Alt>space']", (SHIFT, ALT))),
    # Unbound: the other source's characters are skipped, the rest arrive.
    Case(US_RU, US, None, RU_TEXTS, shortcut=("[]", None),
         skip=(UNBOUND, (UNBOUND, "cannot type"))),
    # An input method between the two: the switcher passes over it, it is never put in effect.
    Case(US_IM_RU, US, RU, RU_TEXTS),
    # The input method in effect, the user's choice: never switched away from; the Russian
    # letters are skipped, and the rest arrive as sent through the keymap GNOME hands out for
    # it (its engine's French one), not as keys of the us source behind it.
    Case(US_IM_RU, IM, None, RU_TEXTS, skip=(IM_IN_EFFECT, (REFUSED_RU,))),
]


def cyrillic(c):
    return "\u0400" <= c <= "\u04ff"


class MruWatch:
    """Every value the shell writes to mru-sources while it runs, as gsettings reports each
    change: its first entry is the source in effect, so any source put in effect even for a
    moment is among the fronts."""

    def __init__(self, test, shell):
        self.values, self.lines = [], []
        self.proc = subprocess.Popen(["gsettings", "monitor", SOURCES, "mru-sources"],
                                     env=shell.env, stdout=subprocess.PIPE, text=True)
        test.addCleanup(self.stop)
        self.thread = threading.Thread(target=self._read, daemon=True)
        self.thread.start()

    def _read(self):
        _, GLib = gnome_shell._gi()
        for line in self.proc.stdout:
            self.lines.append(line)
            value = line.partition(":")[2].strip()
            if value.startswith("@a(ss) "):
                value = value[len("@a(ss) "):]
            self.values.append([tuple(p) for p in GLib.Variant.parse(
                GLib.VariantType("a(ss)"), value).unpack()])

    def fronts(self, shell):
        """The sources in effect at any moment so far: once gsettings has reported the latest
        order, so that a late report is not missed."""
        desk.wait_until(lambda: not self.values or self.values[-1] == shell.mru(), timeout=10,
                        what="gsettings to report mru-sources %s" % shell.mru())
        return {v[0] for v in self.values if v}

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(timeout=10)
        self.thread.join(timeout=10)
        self.proc.stdout.close()


class GnomeSources(unittest.TestCase):
    def test_switches_with_the_shortcut_and_back(self):
        gnome_shell.skip_if_missing()
        for case in CASES:
            with self.subTest(sources=case.sources, user=case.user,
                              shortcut=case.shortcut and case.shortcut[0], held=case.held):
                self.run_case(case)
                self.doCleanups()

    def run_case(self, case):
        settings = [(SOURCES, "sources", case.sources)]
        modifiers = (SUPER,)
        if case.shortcut is not None:
            settings.append((KEYS, "switch-input-source", case.shortcut[0]))
            modifiers = case.shortcut[1]
        shell = gnome_shell.GnomeShell(self, settings)
        order = [tuple(s.strip("()").replace("'", "").split(","))
                 for s in case.sources.strip("[]").split("),(")]
        user = case.user
        # The user's own switches to their source, by their shortcut (Super+Space where it is
        # unbound: the user's source is then the first).
        for _ in range(order.index(user)):
            self.press_shortcut(shell, modifiers)
            desk.wait_until(lambda: shell.in_effect() != order[0], timeout=20,
                            what="the user's switch:\n" + shell.log_text())
        self.assertEqual(shell.in_effect(), user)
        watch = MruWatch(self, shell)
        view = self.text_view(shell)
        host, phone = self.start_host(shell)
        self.assertTrue([m for m in host.messages() if "keyboard layout:" in m
                         and "via GNOME" in m], self.logs(host, shell))
        runs = [(text, 0) for text in case.texts * 3]
        if case.held:
            runs += [(text, case.held) for text in case.held_texts * 3] + [(case.texts[0], 0)]
        holding = 0
        for text, held in runs:
            if held != holding:
                phone.hold(held or holding, bool(held))
                holding = held
            want = text.upper() if held & SHIFT_BIT else text
            if case.to is None:
                want = "".join(c for c in want if not cyrillic(c))
            t0 = time.monotonic()
            self.type_and_see(phone, text, view, want, host, shell)
            print("%s under %s%s: %r: %.2f s" % (case.sources, user[1], " held %d" % held
                                                 if held else "", text, time.monotonic() - t0),
                  file=sys.stderr)
            self.assertEqual(shell.in_effect(), user, self.logs(host, shell))
        messages = host.messages()
        skipped = [m for m in messages if "cannot type" in m or "skipped" in m]
        if not case.skip:
            self.assertEqual(skipped, [], self.logs(host, shell))
        else:
            reason, allowed = case.skip
            self.assertTrue(skipped and all(any(a in m for a in allowed) for m in skipped)
                            and any(reason in m for m in messages), self.logs(host, shell))
        # GNOME had no other source in effect at any moment than the user's and the one the
        # texts need: no input method, no source stepped onto by mistake and stepped back from.
        fronts = watch.fronts(shell)
        self.assertEqual(fronts - {user, case.to}, set(),
                         "".join(watch.lines) + self.logs(host, shell))
        # The watch saw the switches at all.
        self.assertEqual(bool(watch.values), case.to is not None,
                         "".join(watch.lines) + self.logs(host, shell))

    def type_and_see(self, phone, text, view, want, host, shell):
        """Sends `text` and waits until the view has `want` more."""
        before = view.text()
        try:
            phone.type(text)
            desk.wait_until(lambda: view.text() == before + want, timeout=30,
                            what="%r in the view" % want)
        except (AssertionError, OSError) as e:
            self.fail("%s (the view has %r)\n%s" % (e, view.text(), self.logs(host, shell)))

    @staticmethod
    def logs(host, shell):
        return "mru-sources %s\nhost:\n%s\nshell:\n%s" % (
            shell.mru(), "\n".join(host.messages()[-40:]), shell.log_text())

    @staticmethod
    def press_shortcut(shell, modifiers):
        for code in modifiers:
            shell.feeder.key(code, True)
        shell.feeder.key(SPACE, True)
        shell.feeder.key(SPACE, False)
        for code in reversed(modifiers):
            shell.feeder.key(code, False)

    def text_view(self, shell):
        d = tempfile.mkdtemp(prefix="qv-gtk-")
        self.addCleanup(shutil.rmtree, d, True)
        view = desk.GtkTextView.__new__(desk.GtkTextView)
        view.out = os.path.join(d, "buffer.txt")
        env = {**shell.env, "GTK_IM_MODULE": "gtk-im-context-simple", "GDK_BACKEND": "wayland",
               "NO_AT_BRIDGE": "1"}
        view.proc = subprocess.Popen([sys.executable, os.path.join(HERE, "gtk_text_view.py"),
                                      view.out], env=env, stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE)
        self.addCleanup(view.stop)
        ready = select.select([view.proc.stdout], [], [], 30)[0]
        line = view.proc.stdout.readline().strip() if ready else b""
        self.assertEqual(line, b"ready", "the GTK view has no focus:\n" + shell.log_text())
        return view

    def start_host(self, shell):
        d = tempfile.mkdtemp(prefix="qv-gnome-host-")
        self.addCleanup(shutil.rmtree, d, True)
        host = desk.start_host(self, shell.env, workdir=d)
        shell.feeder.follow(host.sim_node)
        phone = desk.Phone(host)
        self.addCleanup(phone.close)
        return host, phone


if __name__ == "__main__":
    desk.HOST, desk.DESK = sys.argv[1:3]
    del sys.argv[1:3]
    if gnome_shell.missing():
        # Reported by ctest as skipped, not passed.
        print("SKIP: not installed: " + " ".join(gnome_shell.missing()))
        sys.exit(77)
    unittest.main(verbosity=2)
