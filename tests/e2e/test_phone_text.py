"""Sentences as phone keyboards send them, typed through the host and judged by libxkbcommon.

Phone keyboards put in typographic apostrophes, quotes, dashes and ellipses, autocorrect
words to their accented spelling, use no-break spaces and send emoji. Each sentence of the
table goes to the host as one "text" message, followed by the named key "enter" as a
separator, under a keymap with and without a compose key. The judge (xkb_judge, libxkbcommon,
no code of the host's) replays the device records through an xkb state and the locale's
compose state, as an application would, and each character of a sentence is counted as

  exact        it arrived as itself;
  substituted  it arrived as its documented substitute (the table below, copied from the
               README, or a letter's base letter: its canonical decomposition without its
               marks), and the host logged "typed X (U+XXXX) as Y" for it;
  dropped      nothing arrived for it;

and anything else (other text, a dead key or compose sequence left waiting, a key left down)
is wrong. The checks:
  - nothing is wrong;
  - only emoji are dropped;
  - a character the keymap has a key or dead-key route for arrives exactly, and so does,
    with a compose key, every character the locale's compose table gives after it.

QUORVEL_PHONE_TEXT_REPORT names a file for the table of figures. A build with sanitizers
types under two keymaps only (plain us, fr with a compose key): the others take longer there
for no more cover of the host's own code.
"""

import os
import shutil
import sys
import tempfile
import unicodedata
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(ROOT, "tools", "phone"))
import hostrun  # noqa: E402
import judged  # noqa: E402

BINARY = None
JUDGE = None
KEY_ENTER = 28

SENTENCES = [
    "Don\u2019t say \u201cmaybe\u201d \u2013 it\u2019s fine\u2026 \U0001F600 na\u00efve caf\u00e9",
    "\u2018Single\u2019, \u201elow\u201c and \u201adouble\u2018 quotes, \u00ab guillemets \u00bb",
    "Pages 10\u201212 \u2014 or 5\u20326\u2033, \u22125 degrees",
    "Cr\u00e8me br\u00fbl\u00e9e, jalape\u00f1o, fa\u00e7ade, \u00fcber, \u00c5ngstr\u00f6m, "
    "Z\u00fcrich \U0001F44D",
    "10\u00a0000\u00a0km en 2\u202fheures\u202f! Wait\u2026 \U0001F389\U0001F680",
]

# The documented substitutes for the characters phone keyboards produce.
SUBSTITUTES = {
    "\u2019": "'", "\u2018": "'", "\u201a": "'", "\u2032": "'",
    "\u201c": '"', "\u201d": '"', "\u201e": '"', "\u2033": '"', "\u00ab": '"', "\u00bb": '"',
    "\u2013": "-", "\u2014": "-", "\u2012": "-", "\u2212": "-", "\u2010": "-", "\u2011": "-",
    "\u2026": "...",
    "\u00a0": " ", "\u202f": " ",
}

# (layout, locale); each is typed with the options below.
LAYOUTS = [("us", "en_US.UTF-8"), ("gb", "en_GB.UTF-8"), ("de", "de_DE.UTF-8"),
           ("fr", "fr_FR.UTF-8")]
COMPOSE = "compose:ralt"
SANITIZER_KEYMAPS = [("us", "en_US.UTF-8", ""), ("fr", "fr_FR.UTF-8", COMPOSE)]


def base_letter(ch):
    """The letter without its marks, from the canonical decomposition."""
    if not unicodedata.category(ch).startswith("L"):
        return None
    base = "".join(c for c in unicodedata.normalize("NFD", ch)
                   if not unicodedata.category(c).startswith("M"))
    return base if base and base != ch else None


def is_emoji(ch):
    return ord(ch) >= 0x1F000


def takes_options():
    """True when the host can be given xkb options for a pinned layout (-xkb-options)."""
    _, out, err, d = hostrun.run(BINARY, ["-help"])
    shutil.rmtree(d, ignore_errors=True)
    return "-xkb-options" in out + err


def host_env(layout, locale, options):
    """How the host is told the keymap: the layout pinned, and its options (None when the
    host cannot be told them)."""
    env = {"QUORVEL_LAYOUT": layout, "LANG": locale}
    if options:
        if not takes_options():
            return None
        env["QUORVEL_XKB_OPTIONS"] = options
    return env


def classify(sentence, arrived, logs):
    """Aligns what arrived with the sentence, character by character."""
    rows, pos = [], 0
    for ch in sentence:
        substitute = SUBSTITUTES.get(ch) or base_letter(ch)
        logged = substitute is not None and (
            "typed %s (U+%04X) as %s" % (ch, ord(ch), substitute)) in logs
        if arrived.startswith(ch, pos):
            rows.append((ch, "exact"))
            pos += len(ch)
        elif substitute and logged and arrived.startswith(substitute, pos):
            rows.append((ch, "substituted"))
            pos += len(substitute)
        else:
            rows.append((ch, "dropped"))
    return rows, arrived[pos:]


def run_keymap(layout, locale, options):
    """Types every sentence under one keymap; returns one record per sentence."""
    work = tempfile.mkdtemp(prefix="qv-phone-text-")
    env = judged.judge_env(work, locale)
    can = set(judged.enumerate_chars(JUDGE, layout, "", locale, env, options))
    can |= set(judged.composed_chars(JUDGE, layout, "", locale, env, options))
    told = host_env(layout, locale, options)
    messages = []
    for s in SENTENCES:
        messages += [{"t": "text", "s": s}, {"t": "key", "k": "enter"}]
    (segments, down), logs, reports = judged.type_through_host(
        BINARY, told or host_env(layout, locale, ""), work, messages,
        lambda host: judged.replay(JUDGE, layout, "", locale, host.sim_node, KEY_ENTER, env,
                                   options),
        "Phone text")
    logs = "\n".join(logs)
    records = []
    for i, s in enumerate(SENTENCES):
        text, flags = segments[i] if i < len(segments) else ("", ["missing"])
        rows, extra = classify(s, text, logs)
        records.append({"sentence": s, "arrived": text, "flags": flags, "rows": rows,
                        "extra": extra})
    return {"name": "%s%s" % (layout, "+" + options if options else ""), "told": told is not None,
            "can": can, "records": records, "down": down,
            "reports": reports, "extra_segments": max(0, len(segments) - len(SENTENCES))}


def figures(result):
    counts = {"exact": 0, "substituted": 0, "dropped": 0, "wrong": 0}
    for r in result["records"]:
        for _, how in r["rows"]:
            counts[how] += 1
        if r["extra"] or r["flags"]:
            counts["wrong"] += 1
    return counts


class PhoneText(unittest.TestCase):
    def test_sentences_under_each_keymap(self):
        keymaps = [(layout, locale, options)
                   for layout, locale in LAYOUTS for options in ("", COMPOSE)]
        if hostrun.sanitized(BINARY):
            keymaps = SANITIZER_KEYMAPS
        results = [run_keymap(*k) for k in keymaps]
        lines = ["%-18s %6s %6s %6s %6s" % ("keymap", "exact", "subst", "drop", "wrong")]
        for res in results:
            f = figures(res)
            lines.append("%-18s %6d %6d %6d %6d%s" % (
                res["name"], f["exact"], f["substituted"], f["dropped"], f["wrong"],
                "" if res["told"] else "  (host not told the options)"))
        report = "\n".join(lines)
        print(report)
        if os.environ.get("QUORVEL_PHONE_TEXT_REPORT"):
            with open(os.environ["QUORVEL_PHONE_TEXT_REPORT"], "w") as out:
                out.write(report + "\n")
                for res in results:
                    for r in res["records"]:
                        out.write("%s %r -> %r %s\n" % (res["name"], r["sentence"], r["arrived"],
                                                        " ".join(r["flags"])))

        for res in results:
            with self.subTest(keymap=res["name"]):
                if not res["told"]:
                    self.skipTest("the host cannot be given xkb options")
                self.assertEqual(res["reports"], [])
                self.assertEqual(res["down"], [], "keys left down")
                self.assertEqual(res["extra_segments"], 0)
                for r in res["records"]:
                    where = "%r arrived as %r" % (r["sentence"], r["arrived"])
                    self.assertEqual(r["flags"], [], where)
                    self.assertEqual(r["extra"], "", where)
                    dropped = [c for c, how in r["rows"] if how == "dropped"]
                    self.assertTrue(all(is_emoji(c) for c in dropped),
                                    "%s: dropped %r" % (where, dropped))
                    for c, how in r["rows"]:
                        if is_emoji(c):
                            continue
                        if c in res["can"]:
                            self.assertEqual(how, "exact", "%s: %r" % (where, c))


if __name__ == "__main__":
    BINARY = sys.argv.pop(1)
    JUDGE = sys.argv.pop(1)
    unittest.main(verbosity=2)
