"""Typing fidelity across keyboard layouts, judged by libxkbcommon.

For each layout of the table, the judge (xkb_judge, built on libxkbcommon and sharing no code
with the host) lists every printable character the layout produces: every key at each of its
levels, and every dead key followed by one more key that the locale's compose table turns
into one character. A paired phone types each of them through quorvel-host-sim, one "key"
message per character followed by the named key "enter" as a separator; the judge replays
the device records through an xkb state and a compose state, as an application would, and
the text of each segment is compared with the character sent.

A character counts as typed exactly when its segment holds exactly it; skipped when its
segment is empty and the host logged that it cannot type it; anything else is wrong
(another character, or a dead key left waiting, or nothing without the log line). The test
fails on any wrong character, any key left down, any layout typing fewer than 99 % of its
characters exactly, and any skipped character that is not in the list below with its reason.

QUORVEL_FIDELITY_LAYOUTS (comma-separated names from the table) limits the run, and a build
with sanitizers runs only a few layouts (the full table there would take far longer for no
more cover of the host's own code). QUORVEL_FIDELITY_REPORT names a file for the table of
figures, QUORVEL_FIDELITY_PROGRESS a file that gets one line per layout as it finishes, and
QUORVEL_FIDELITY_JOBS the number of layouts typed at once (default 2).
"""

import concurrent.futures
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(ROOT, "tools", "phone"))
import hostrun  # noqa: E402
import judged  # noqa: E402
import sway  # noqa: E402
import xvfb  # noqa: E402

BINARY = None
JUDGE = None
KEY_ENTER = 28

# (name in the report, xkb layout, variant, locale of the session[, xkb options]); the host is
# pinned to the layout, with the options given through QUORVEL_XKB_OPTIONS.
LAYOUTS = [
    ("us", "us", "", "en_US.UTF-8"),
    ("us(intl)", "us", "intl", "en_US.UTF-8"),
    ("gb", "gb", "", "en_GB.UTF-8"),
    ("fr", "fr", "", "fr_FR.UTF-8"),
    ("de", "de", "", "de_DE.UTF-8"),
    ("ch", "ch", "", "de_CH.UTF-8"),
    ("es", "es", "", "es_ES.UTF-8"),
    ("it", "it", "", "it_IT.UTF-8"),
    ("pt", "pt", "", "pt_PT.UTF-8"),
    ("be", "be", "", "fr_BE.UTF-8"),
    ("nl", "nl", "", "nl_NL.UTF-8"),
    ("se", "se", "", "sv_SE.UTF-8"),
    ("no", "no", "", "nb_NO.UTF-8"),
    ("dk", "dk", "", "da_DK.UTF-8"),
    ("fi", "fi", "", "fi_FI.UTF-8"),
    ("pl", "pl", "", "pl_PL.UTF-8"),
    ("cz", "cz", "", "cs_CZ.UTF-8"),
    ("hu", "hu", "", "hu_HU.UTF-8"),
    ("tr", "tr", "", "tr_TR.UTF-8"),
    ("ru", "ru", "", "ru_RU.UTF-8"),
    ("gr", "gr", "", "el_GR.UTF-8"),
    ("ca", "ca", "", "fr_CA.UTF-8"),
    ("latam", "latam", "", "es_MX.UTF-8"),
    ("br", "br", "", "pt_BR.UTF-8"),
    # Keymaps with common options: level three on other keys, Right Alt as plain Alt or as
    # the compose key, the euro sign added to E.
    ("de+lv3caps", "de", "", "de_DE.UTF-8", "lv3:caps_switch,lv3:ralt_alt"),
    ("us+euro", "us", "", "en_US.UTF-8", "eurosign:e"),
    ("fr+compose", "fr", "", "fr_FR.UTF-8", "compose:ralt"),
    ("gb+lv3menu", "gb", "", "en_GB.UTF-8", "lv3:menu_switch"),
    ("es+lv3rwin", "es", "", "es_ES.UTF-8", "lv3:rwin_switch,compose:ralt"),
]
SANITIZER_LAYOUTS = ["ru", "gr", "ch", "de+lv3caps"]

# Characters a layout produces that the host does not type, each with the reason.
KNOWN_SKIPS = {}

MIN_EXACT = 0.99


def run_layout(name, layout, variant, locale, options="", host_env=None, work=None):
    """Types every character of one layout; returns a result record. The host is started
    with the layout (and options) pinned, or with `host_env` (then it finds the keymap
    itself)."""
    started = time.monotonic()
    work = work or tempfile.mkdtemp(prefix="qv-fidelity-")
    env = judged.judge_env(work, locale)
    chars = judged.enumerate_chars(JUDGE, layout, variant, locale, env, options)
    if host_env is None:
        pinned = "%s(%s)" % (layout, variant) if variant else layout
        host_env = {"QUORVEL_LAYOUT": pinned, "LANG": locale}
        if options:
            host_env["QUORVEL_XKB_OPTIONS"] = options
    messages = []
    for ch in chars:
        messages += [{"t": "key", "c": ch}, {"t": "key", "k": "enter"}]
    (segments, down), logs, reports = judged.type_through_host(
        BINARY, host_env, work, messages,
        lambda host: judged.replay(JUDGE, layout, variant, locale, host.sim_node, KEY_ENTER, env,
                                   options),
        "Fidelity", timeout=1500)
    started_line = next((m for m in logs if m.startswith("keyboard layout: ")), "")
    exact, skipped, wrong = [], [], []
    for i, ch in enumerate(chars):
        text, flags = segments[i] if i < len(segments) else ("", ["missing"])
        logged = any(("cannot type '%s' (U+%04X)" % (ch, ord(ch))) in m for m in logs)
        if text == ch and not flags:
            exact.append(ch)
        elif text == "" and not flags and logged:
            skipped.append(ch)
        else:
            wrong.append((ch, text, flags))
    return {"name": name, "chars": chars, "exact": exact, "skipped": skipped, "wrong": wrong,
            "extra_segments": max(0, len(segments) - len(chars)), "down": down,
            "reports": reports, "seconds": time.monotonic() - started,
            "started": started_line}


def describe(ch):
    return "%s U+%04X" % (ch, ord(ch))


def report_and_check(test, results, known_skips):
    """Prints the table of figures (and writes it where QUORVEL_FIDELITY_REPORT says), then
    holds every layout to the bar: nothing wrong, nothing left down, every skip explained,
    at least MIN_EXACT typed exactly."""
    lines = ["%-18s %6s %6s %6s %6s %8s %6s" % ("layout", "chars", "exact", "skip", "wrong",
                                                "exact%", "secs")]
    for r in results:
        n = len(r["chars"])
        lines.append("%-18s %6d %6d %6d %6d %7.2f%% %6.1f" % (
            r["name"], n, len(r["exact"]), len(r["skipped"]), len(r["wrong"]),
            100.0 * len(r["exact"]) / n if n else 0.0, r["seconds"]))
    total = sum(len(r["chars"]) for r in results)
    lines.append("%-18s %6d %6d %6d %6d" % ("all", total, sum(len(r["exact"]) for r in results),
                                           sum(len(r["skipped"]) for r in results),
                                           sum(len(r["wrong"]) for r in results)))
    report = "\n".join(lines)
    print(report)
    if os.environ.get("QUORVEL_FIDELITY_REPORT"):
        with open(os.environ["QUORVEL_FIDELITY_REPORT"], "w") as f:
            f.write(report + "\n")
            for r in results:
                for ch in r["skipped"]:
                    f.write("skipped %s %s\n" % (r["name"], describe(ch)))
                for ch, text, flags in r["wrong"]:
                    f.write("wrong %s %s -> %r %s\n" % (r["name"], describe(ch), text, flags))

    for r in results:
        with test.subTest(layout=r["name"]):
            test.assertGreater(len(r["chars"]), 90, "the judge found too few characters")
            test.assertEqual(r["reports"], [])
            test.assertEqual(r["wrong"], [], "typed wrongly: %s" % ", ".join(
                "%s -> %r %s" % (describe(c), t, " ".join(f)) for c, t, f in r["wrong"][:20]))
            test.assertEqual(r["down"], [], "keys left down")
            test.assertEqual(r["extra_segments"], 0)
            allowed = known_skips.get(r["name"], {})
            unexplained = [describe(c) for c in r["skipped"] if c not in allowed]
            test.assertEqual(unexplained, [], "skipped without a known reason")
            test.assertGreaterEqual(len(r["exact"]), MIN_EXACT * len(r["chars"]))



class Fidelity(unittest.TestCase):
    def test_every_character_of_every_layout(self):
        wanted = os.environ.get("QUORVEL_FIDELITY_LAYOUTS")
        if wanted:
            names = [n.strip() for n in wanted.split(",") if n.strip()]
        elif hostrun.sanitized(BINARY):
            names = SANITIZER_LAYOUTS
        else:
            names = [row[0] for row in LAYOUTS]
        rows = [row for row in LAYOUTS if row[0] in names]
        self.assertEqual(len(rows), len(names), "unknown layout in %r" % names)
        workers = int(os.environ.get("QUORVEL_FIDELITY_JOBS", "2"))
        progress = os.environ.get("QUORVEL_FIDELITY_PROGRESS")

        def one(row):
            r = run_layout(*row)
            if progress:
                with open(progress, "a") as f:
                    f.write("%s chars=%d exact=%d skipped=%d wrong=%d down=%s secs=%.0f %s\n" % (
                        r["name"], len(r["chars"]), len(r["exact"]), len(r["skipped"]),
                        len(r["wrong"]), r["down"], r["seconds"],
                        " ".join(describe(c) for c in r["skipped"])))
            return r

        with concurrent.futures.ThreadPoolExecutor(max_workers=workers) as pool:
            results = list(pool.map(one, rows))

        report_and_check(self, results, KNOWN_SKIPS)


# Desktops whose X server keymap is not the bare named layout: (name, setxkbmap layout,
# options, xmodmap expressions applied after it, locale). The host starts without a layout
# and reads the keymap the server holds; the judge compiles the server's own keymap as
# xkbcomp dumps it. The simulated device is a file, not a device the X server has, so the
# keymap the host reads there is the core keyboard's.
SERVER_DESKTOPS = [
    ("de+caps3+ralt_alt", "de", "lv3:caps_switch,lv3:ralt_alt", [], "de_DE.UTF-8"),
    ("us+eurosign", "us", "eurosign:e", [], "en_US.UTF-8"),
    ("de+yz_swapped", "de", "", ["keycode 29 = y Y", "keycode 52 = z Z"], "de_DE.UTF-8"),
    ("fr+menu3", "fr", "lv3:menu_switch,lv3:ralt_alt", [], "fr_FR.UTF-8"),
    ("es+rwin3", "es", "lv3:rwin_switch,lv3:ralt_alt", [], "es_ES.UTF-8"),
    ("de+compose_ralt", "de", "lv3:caps_switch,compose:ralt", [], "de_DE.UTF-8"),
]
SANITIZER_DESKTOPS = ["de+caps3+ralt_alt", "de+compose_ralt"]


class XServer(xvfb.Xvfb):
    """An Xvfb of the test's own, its keymap set by setxkbmap and xmodmap."""

    def __init__(self, test):
        super().__init__(test, "setxkbmap", "xmodmap", "xkbcomp")

    def keymap(self, layout, options, xmodmap, dump):
        """Sets the keymap and writes the one the server then holds to `dump`."""
        subprocess.run(["setxkbmap", "-rules", "evdev", "-model", "pc105", "-layout", layout,
                        "-option", "", "-option", options], check=True, env=self.env)
        for expr in xmodmap:
            subprocess.run(["xmodmap", "-e", expr], check=True, env=self.env)
        subprocess.run(["xkbcomp", "-xkb", self.display, dump], check=True, env=self.env,
                       stderr=subprocess.DEVNULL)


class ServerKeymap(unittest.TestCase):
    def test_every_character_of_the_servers_keymap(self):
        names = SANITIZER_DESKTOPS if hostrun.sanitized(BINARY) else [d[0] for d in SERVER_DESKTOPS]
        results = []
        for name, layout, options, xmodmap, locale in SERVER_DESKTOPS:
            if name not in names:
                continue
            xserver = XServer(self)
            work = tempfile.mkdtemp(prefix="qv-server-keymap-")
            self.addCleanup(shutil.rmtree, work, True)
            dump = os.path.join(work, "server.xkb")
            xserver.keymap(layout, options, xmodmap, dump)
            r = run_layout(name, "file:" + dump, "", locale, work=work,
                           host_env={**xserver.env, "QUORVEL_LAYOUT": "", "LANG": locale})
            self.assertTrue(r["started"].startswith("keyboard layout: %s via X11 keyboard group"
                                                    % layout), r["started"])
            results.append(r)
            xserver.stop()
        report_and_check(self, results, {})


# Keymaps a Wayland compositor applies (sway's configuration: layout and options); the host
# starts without a layout and takes the keymap sway sends to a keyboard of its seat. The judge
# compiles the keymap wl_keymap_dump receives from sway the same way, independently.
WAYLAND_DESKTOPS = [
    ("de+caps3+ralt_alt", "de", "lv3:caps_switch,lv3:ralt_alt", "de_DE.UTF-8"),
    ("us+eurosign", "us", "eurosign:e", "en_US.UTF-8"),
    ("fr+compose_ralt", "fr", "compose:ralt", "fr_FR.UTF-8"),
]
SANITIZER_WAYLAND = ["de+caps3+ralt_alt"]


class WaylandKeymap(unittest.TestCase):
    def test_every_character_of_sways_keymap(self):
        dumper = os.environ.get("QUORVEL_WL_KEYMAP_DUMP")
        if not dumper:
            self.skipTest("QUORVEL_WL_KEYMAP_DUMP names no wl_keymap_dump (ctest sets it)")
        names = SANITIZER_WAYLAND if hostrun.sanitized(BINARY) else [d[0] for d in WAYLAND_DESKTOPS]
        results = []
        for name, layout, options, locale in WAYLAND_DESKTOPS:
            if name not in names:
                continue
            compositor = sway.Sway(self, layout, options)
            work = tempfile.mkdtemp(prefix="qv-wayland-keymap-")
            self.addCleanup(shutil.rmtree, work, True)
            dump = os.path.join(work, "compositor.xkb")
            subprocess.run([dumper, dump], check=True, env=compositor.env, timeout=60)
            r = run_layout(name, "file:" + dump, "", locale, work=work,
                           host_env={**compositor.env, "QUORVEL_LAYOUT": "", "LANG": locale})
            self.assertEqual(r["started"], "keyboard layout: %s via Wayland compositor (sway) "
                             "(layouts %s) — characters translated through xkbcommon"
                             % (layout, layout))
            results.append(r)
            compositor.stop()
        report_and_check(self, results, {})


if __name__ == "__main__":
    BINARY = sys.argv.pop(1)
    JUDGE = sys.argv.pop(1)
    if sys.argv[1:] == ["WaylandKeymap"]:
        sway.skip_if_missing()
    unittest.main(verbosity=2)
