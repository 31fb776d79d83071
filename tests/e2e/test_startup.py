"""End-to-end checks of the start-up modes: listing and forgetting phones, tray or headless,
and the input device appearing after start."""

import json
import os
import re
import shutil
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(ROOT, "tools", "phone"))
import hostrun  # noqa: E402
from qv1phone import peer  # noqa: E402

BINARY = None
LOG_LINE = re.compile(r"^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} (.*)$")


def split_output(out):
    """(log messages, console lines) of a run's standard output, in order."""
    logs, console = [], []
    for line in out.splitlines():
        m = LOG_LINE.match(line)
        (logs if m else console).append(m.group(1) if m else line)
    return logs, console


def run_in(workdir, args, env=None):
    """Runs a one-shot mode with the configuration directory of an earlier host."""
    e = {"XDG_CONFIG_HOME": os.path.join(workdir, "config"), "HOME": workdir}
    if env:
        e.update(env)
    status, out, err, _ = hostrun.run(BINARY, args, env=e)
    return status, out, err


class DeviceModes(unittest.TestCase):
    def test_first_run_of_devices_creates_an_identity_and_lists_nothing(self):
        status, out, err, d = hostrun.run(BINARY, ["-devices"])
        self.assertEqual((status, err), (0, ""))
        logs, console = split_output(out)
        self.assertEqual(logs[0], "Quorvel Host for Linux 1.1.1")
        self.assertEqual(console, ["No paired phones."])
        # The start-up lines come before the mode's own output.
        self.assertTrue(LOG_LINE.match(out.splitlines()[0]))
        ident = os.path.join(d, "config", "quorvel-host", "identity.bin")
        self.assertEqual(os.path.getsize(ident), 48)
        self.assertEqual(os.stat(ident).st_mode & 0o777, 0o600)
        self.assertEqual(os.stat(os.path.dirname(ident)).st_mode & 0o777, 0o700)

    def test_listing_then_forgetting_paired_phones(self):
        host = hostrun.Host(BINARY)
        try:
            port = host.wait_listening()
            phones = [peer.PhoneState(name="Pixel 8", plat="android"),
                      peer.PhoneState(name="iPhone", plat="ios")]
            for p in phones:
                with peer.PhoneConnection.connect("127.0.0.1", port, timeout=10) as c:
                    c.pair(p, lambda: host.code())
            with peer.PhoneConnection.connect("127.0.0.1", port, timeout=10) as c:
                c.open_session(phones[0])
                self.assertEqual(c.request({"t": "ping"}), {"t": "pong"})
            host.wait_for(lambda m: m == "QV1: session open with Pixel 8", what="session line")
            # Ended the way a user ends it, so the session's stamp is written before the exit.
            host.proc.terminate()
            self.assertEqual(host.proc.wait(timeout=20), 0)

            status, out, _ = run_in(host.dir, ["-devices"])
            self.assertEqual(status, 0)
            _, console = split_output(out)
            today = time.strftime("%Y-%m-%d", time.gmtime())
            self.assertEqual(len(console), 2, console)
            self.assertRegex(console[0], r"^Pixel 8  android  paired %s  last seen %sT\d{2}:\d{2}:\d{2}Z$"
                             % (today, today))
            self.assertEqual(console[1], "iPhone  ios  paired %s  last seen never" % today)

            # With both options only the list is printed and nothing is forgotten.
            status, out, _ = run_in(host.dir, ["-devices", "-forget-all"])
            self.assertEqual((status, split_output(out)[1]), (0, console))

            status, out, _ = run_in(host.dir, ["-forget-all"])
            logs, console2 = split_output(out)
            self.assertEqual(status, 0)
            self.assertEqual(console2, ["All paired phones removed. Each one will need to pair again."])
            self.assertIn("QV1: removed all paired devices", logs)
            with open(os.path.join(host.config, "quorvel-host", "devices.json"), "rb") as f:
                self.assertEqual(f.read(), b"null")
            status, out, _ = run_in(host.dir, ["-devices"])
            self.assertEqual(split_output(out)[1], ["No paired phones."])
        finally:
            host.cleanup()


class Modes(unittest.TestCase):
    def test_headless_start_text(self):
        host = hostrun.Host(BINARY, args=["-no-tray"])
        try:
            host.wait_listening()
            host.wait_line("Open Quorvel on your phone (same Wi-Fi) and pick this computer. "
                           "A pairing code appears here the first time.")
            msgs = host.messages()
            self.assertEqual(msgs[0], "Quorvel Host for Linux 1.1.1")
            self.assertIn("QV1 self-test passed", msgs)
            self.assertLess(msgs.index("QV1 self-test passed"),
                            next(i for i, m in enumerate(msgs) if m.startswith("Quorvel Host running.")))
        finally:
            host.cleanup()

    def test_tray_flag_wins_and_waits_for_the_device(self):
        # No session bus and no tray host here: tray mode still serves phones, and without the
        # device node it stays up and picks the device up once the node appears.
        host = hostrun.Host(BINARY, args=["-no-tray", "-tray"], sim_node=False,
                            env={"DBUS_SESSION_BUS_ADDRESS": "unix:path=/nonexistent/bus"})
        try:
            host.wait_listening()
            msgs = host.messages()
            self.assertIn("Could not open /dev/uinput: open %s: no such file or directory" % host.sim_node, msgs)
            self.assertIn("Fix: add yourself to the 'input' group and install the udev rule (see README.md).", msgs)
            self.assertIn("uinput unavailable (open %s: no such file or directory) — staying up, "
                          "injection off until it appears" % host.sim_node, msgs)
            self.assertNotIn("Open Quorvel on your phone (same Wi-Fi) and pick this computer. "
                             "A pairing code appears here the first time.", msgs)
            open(host.sim_node, "wb").close()
            host.wait_line("uinput became available — injection online", timeout=15)
            self.assertEqual(host.proc.poll(), None)
            # Input from a paired phone now reaches the device.
            phone = peer.PhoneState(name="Late", plat="test")
            with peer.PhoneConnection.connect("127.0.0.1", host.port, timeout=10) as c:
                c.pair(phone, lambda: host.code())
            with peer.PhoneConnection.connect("127.0.0.1", host.port, timeout=10) as c:
                c.open_session(phone)
                c.send({"t": "key", "k": "enter"})
                self.assertEqual(c.request({"t": "ping"}), {"t": "pong"})
            self.assertGreater(len(host.events()), 0)
            self.assertEqual(len(host.events()) % 24, 0)
        finally:
            host.cleanup()


class UnusableLayout(unittest.TestCase):
    """A layout, variant or options that cannot be compiled stop the host at start, headless
    and tray alike, naming the value and where the valid ones are listed."""

    LISTS = ("List the valid layouts with 'localectl list-x11-keymap-layouts', the variants of one "
             "with 'localectl list-x11-keymap-variants LAYOUT' and the options with "
             "'localectl list-x11-keymap-options' (see also xkeyboard-config(7)).\n")

    def test_refused_with_status_2(self):
        cases = [
            ("unknown layout, headless", ["-no-tray", "-layout", "zz(nonsense)"], {},
             '-layout "zz(nonsense)" cannot be compiled into a keymap: "zz(nonsense)" cannot be '
             'compiled: ', True),
            ("unknown variant, tray", ["-tray", "-layout", "de(nosuchvariant)"],
             {"DBUS_SESSION_BUS_ADDRESS": "unix:path=/nonexistent/bus"},
             '-layout "de(nosuchvariant)" cannot be compiled into a keymap: "de(nosuchvariant)" '
             'cannot be compiled: ', True),
            ("from the environment", ["-no-tray"], {"QUORVEL_LAYOUT": "US"},
             'QUORVEL_LAYOUT "US" cannot be compiled into a keymap: ', True),
            ("malformed options", ["-no-tray", "-layout", "de", "-xkb-options", "lv3 caps"], {},
             '-xkb-options "lv3 caps": "lv3 caps" is not an xkb option (group:name, e.g. '
             'lv3:caps_switch)\n', False),
            ("options without a layout", ["-no-tray", "-xkb-options", "compose:ralt"],
             {"QUORVEL_LAYOUT": ""},
             "-xkb-options compose:ralt: xkb options are added to a layout given with -layout or "
             "QUORVEL_LAYOUT, and none is given\n", False),
        ]
        for name, args, env, want, lists in cases:
            with self.subTest(name):
                status, _, err, d = hostrun.run(BINARY, args, env=env)
                shutil.rmtree(d, ignore_errors=True)
                self.assertEqual(status, 2, err)
                self.assertTrue(err.startswith(want), err)
                self.assertEqual(err.endswith(self.LISTS), lists, err)
                self.assertEqual(err.count("\n"), 2 if lists else 1, err)

    def test_options_added_to_a_pinned_layout(self):
        host = hostrun.Host(BINARY, env={"QUORVEL_LAYOUT": "de",
                                         "QUORVEL_XKB_OPTIONS": "lv3:caps_switch,lv3:ralt_alt"})
        try:
            host.wait_listening()
            host.wait_line("keyboard layout: de via QUORVEL_LAYOUT — characters translated "
                           "through xkbcommon")
            built = [m for m in host.messages() if m.startswith("keymap de: 1 layout(s) compiled in ")]
            self.assertEqual(len(built), 1, host.messages())
        finally:
            host.cleanup()


NOBODY = 65534


@unittest.skipUnless(os.geteuid() == 0 and shutil.which("setpriv"),
                     "needs root (to run the host as another user) and setpriv (util-linux)")
class ConfigDirWithoutNewFiles(unittest.TestCase):
    """A configuration directory where the user may write its files but create none: the host
    runs as "nobody" in a directory root owns (mode 0755) holding files "nobody" owns."""

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="qv-fixed-dir-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        os.chmod(self.dir, 0o755)
        self.conf = os.path.join(self.dir, "config", "quorvel-host")
        os.makedirs(self.conf)
        for d in (os.path.join(self.dir, "config"), self.conf):
            os.chmod(d, 0o755)
        self.registry = ('[{"dev":"d1","spk":"K","name":"Kept","platform":"android",'
                         '"pairedAt":"2026-01-02T03:04:05Z"}]')
        for name, content in (("identity.bin", b""), ("devices.json", self.registry.encode())):
            path = os.path.join(self.conf, name)
            with open(path, "wb") as f:
                f.write(content)
            os.chown(path, NOBODY, NOBODY)
            os.chmod(path, 0o600)

    def run_as_nobody(self, args):
        status, out, err, d = hostrun.run(
            "/usr/bin/setpriv",
            ["--reuid=%d" % NOBODY, "--regid=%d" % NOBODY, "--clear-groups", BINARY, *args],
            env={"HOME": self.dir, "XDG_CONFIG_HOME": os.path.join(self.dir, "config")})
        shutil.rmtree(d, True)
        self.assertEqual((status, err), (0, ""))
        logs, console = split_output(out)
        # The layout module's own lines (the layout in effect, its keymap's compile time).
        return [m for m in logs if not m.startswith("keyboard layout: ")
                and not re.match(r"keymap .*: \d+ layout\(s\) compiled in [0-9.]+ ms$", m)], console

    def test_files_are_rewritten_in_place_and_the_identity_is_kept(self):
        # An empty identity file: the first start makes an identity and must be able to keep it.
        logs, console = self.run_as_nobody(["-devices"])
        note = ("QV1: cannot create files in %s (permission denied) \u2014 rewriting files there "
                "in place" % self.conf)
        self.assertEqual(logs[1], note)
        self.assertTrue(logs[2].startswith("QV1: generated a new host identity ("), logs)
        self.assertEqual(len(logs), 3, logs)
        self.assertEqual(console, ["Kept  android  paired 2026-01-02  last seen never"])
        ident = os.path.join(self.conf, "identity.bin")
        with open(ident, "rb") as f:
            first = f.read()
        self.assertEqual(len(first), 48)
        self.assertEqual(os.stat(ident).st_mode & 0o777, 0o600)

        # The next start loads that identity: nothing made, nothing written, nothing logged.
        logs, _ = self.run_as_nobody(["-devices"])
        self.assertEqual(logs, ["Quorvel Host for Linux 1.1.1"])
        with open(ident, "rb") as f:
            self.assertEqual(f.read(), first)

        # A registry change is kept too, logged once per process like the identity was.
        logs, console = self.run_as_nobody(["-forget-all"])
        self.assertEqual(logs, ["Quorvel Host for Linux 1.1.1", note,
                                "QV1: removed all paired devices"])
        with open(os.path.join(self.conf, "devices.json")) as f:
            self.assertEqual(f.read(), "null")
        self.assertEqual(sorted(os.listdir(self.conf)), ["devices.json", "identity.bin"])


if __name__ == "__main__":
    BINARY = sys.argv.pop(1)
    unittest.main(verbosity=2)
