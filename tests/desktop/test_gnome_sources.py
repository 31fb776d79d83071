"""The host switches GNOME's input source for a run with the user's own shortcut, under GNOME
Shell 43 itself (gnome_shell.GnomeShell): our device's records are fed to the shell as they are
written, and what arrives is judged by a GTK text view with the focus, which decodes with the
keymap and group the shell hands it. The user's source is in effect again after every text."""

import os
import select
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
UNBOUND = "switch-input-source) is unbound; characters of another input source are skipped"

US_RU, US_GR, DE_RU = "[('xkb','us'),('xkb','ru')]", "[('xkb','us'),('xkb','gr')]", \
    "[('xkb','de'),('xkb','ru')]"
RU_TEXTS = ["Привет, world!", "Hello, мир?"]
GR_TEXTS = ["Γειά σου, world!", "Hello, κόσμε?"]
DE_TEXTS = ["Привет, schöne Grüße!", "Zürich, мир?"]

# (sources, the user's source, the user's shortcut: its gsettings value and the keys that
# press it, texts, whether the host may switch)
CASES = [
    (US_RU, ("xkb", "us"), None, RU_TEXTS, True),
    (US_RU, ("xkb", "ru"), None, RU_TEXTS, True),
    (US_GR, ("xkb", "us"), None, GR_TEXTS, True),
    (US_GR, ("xkb", "gr"), None, GR_TEXTS, True),
    (DE_RU, ("xkb", "de"), None, DE_TEXTS, True),
    (DE_RU, ("xkb", "ru"), None, DE_TEXTS, True),
    # Three sources, the second in effect: a Russian run goes to the third and back.
    ("[('xkb','us'),('xkb','de'),('xkb','ru')]", ("xkb", "de"), None, DE_TEXTS, True),
    # The user's own shortcut, rebound.
    (US_RU, ("xkb", "us"), ("['<Shift><Alt>space']", (SHIFT, ALT)), RU_TEXTS, True),
    # Unbound: the other source's characters are skipped, the rest arrive.
    (US_RU, ("xkb", "us"), ("[]", None), RU_TEXTS, False),
]


def cyrillic(c):
    return "\u0400" <= c <= "\u04ff"


class GnomeSources(unittest.TestCase):
    def test_switches_with_the_shortcut_and_back(self):
        gnome_shell.skip_if_missing()
        for sources, user, shortcut, texts, switches in CASES:
            with self.subTest(sources=sources, user=user, shortcut=shortcut and shortcut[0]):
                self.run_case(sources, user, shortcut, texts, switches)
                self.doCleanups()

    def run_case(self, sources, user, shortcut, texts, switches):
        settings = [(SOURCES, "sources", sources)]
        modifiers = (SUPER,)
        if shortcut is not None:
            settings.append((KEYS, "switch-input-source", shortcut[0]))
            modifiers = shortcut[1]
        shell = gnome_shell.GnomeShell(self, settings)
        order = [tuple(s.strip("()").replace("'", "").split(","))
                 for s in sources.strip("[]").split("),(")]
        # The user's own switches to their source, by their shortcut (Super+Space where it is
        # unbound: the user's source is then the first).
        for _ in range(order.index(user)):
            self.press_shortcut(shell, modifiers)
            desk.wait_until(lambda: shell.in_effect() != order[0], timeout=20,
                            what="the user's switch:\n" + shell.log_text())
        self.assertEqual(shell.in_effect(), user)
        view = self.text_view(shell)
        host, phone = self.start_host(shell)
        self.assertTrue([m for m in host.messages() if "keyboard layout:" in m
                         and "via GNOME" in m], self.logs(host, shell))
        for text in texts * 3:
            want = text if switches else "".join(c for c in text if not cyrillic(c))
            before = view.text()
            t0 = time.monotonic()
            try:
                phone.type(text)
                desk.wait_until(lambda: view.text() == before + want, timeout=30,
                                what="%r in the view" % want)
            except (AssertionError, OSError) as e:
                self.fail("%s (the view has %r)\n%s" % (e, view.text(), self.logs(host, shell)))
            print("%s under %s: %r: %.2f s" % (sources, user[1], text, time.monotonic() - t0),
                  file=sys.stderr)
            self.assertEqual(shell.in_effect(), user, self.logs(host, shell))
        skipped = [m for m in host.messages() if "cannot type" in m or "skipped" in m]
        if switches:
            self.assertEqual(skipped, [], self.logs(host, shell))
        else:
            self.assertTrue(skipped and all(UNBOUND in m or "cannot type" in m for m in skipped)
                            and any(UNBOUND in m for m in skipped), self.logs(host, shell))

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
