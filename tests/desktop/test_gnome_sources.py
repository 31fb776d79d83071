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

# (sources, the user's source, texts)
CASES = [
    ("[('xkb','us'),('xkb','ru')]", ("xkb", "us"), ["Привет, world!", "Hello, мир?"]),
    ("[('xkb','us'),('xkb','ru')]", ("xkb", "ru"), ["Hello, мир?", "Привет, world!"]),
]


class GnomeSources(unittest.TestCase):
    def test_switches_with_the_shortcut_and_back(self):
        gnome_shell.skip_if_missing()
        for sources, user, texts in CASES:
            with self.subTest(sources=sources, user=user):
                settings = [(SOURCES, "sources", sources)]
                shell = gnome_shell.GnomeShell(self, settings)
                if shell.in_effect() != user:
                    # The user's own switch, by the shortcut.
                    self.press_shortcut(shell)
                    desk.wait_until(lambda: shell.in_effect() == user, what="the user's source")
                view = self.text_view(shell)
                host, phone = self.start_host(shell)
                self.assertTrue([m for m in host.messages() if "keyboard layout:" in m
                                 and "via GNOME" in m], self.logs(host, shell))
                for text in texts * 3:
                    before = view.text()
                    t0 = time.monotonic()
                    try:
                        phone.type(text)
                        desk.wait_until(lambda: view.text() == before + text, timeout=30,
                                        what="%r in the view" % text)
                    except (AssertionError, OSError) as e:
                        self.fail("%s (the view has %r)\n%s" % (e, view.text(),
                                                                self.logs(host, shell)))
                    print("%r: %.2f s" % (text, time.monotonic() - t0), file=sys.stderr)
                    self.assertEqual(shell.in_effect(), user, self.logs(host, shell))
                self.assertFalse([m for m in host.messages() if "cannot type" in m
                                  or "skipped" in m], self.logs(host, shell))
                self.doCleanups()

    @staticmethod
    def logs(host, shell):
        return "host:\n%s\nshell:\n%s" % ("\n".join(host.messages()[-40:]), shell.log_text())

    @staticmethod
    def press_shortcut(shell):
        for code, down in ((125, True), (57, True), (57, False), (125, False)):
            shell.feeder.key(code, down)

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
    unittest.main(verbosity=2)
