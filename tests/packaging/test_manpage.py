"""The manual page quorvel-host(1) documents what the program really accepts and reads.

The option list and the environment variable names come from the program itself (its usage
text and the names in the binary), not from a copy, so a new option or variable without its
entry in the page fails here."""

import os
import re
import sys
import tempfile
import unittest

from debpkg import run

HOST = None
PAGE = None


def rendered(page, width="80"):
    """The page as man shows it, without formatting."""
    env = dict(os.environ, MANWIDTH=width, LC_ALL="C.UTF-8", MAN_KEEP_FORMATTING="")
    env.pop("MANPAGER", None)
    env.pop("PAGER", None)
    p = run("man", "--warnings", "-l", page, env=env)
    assert p.returncode == 0, p.stderr
    return p.stdout, p.stderr


def section(text, title):
    """The lines of one top-level section (headings are the lines that start unindented)."""
    lines = text.splitlines()
    start = lines.index(title) + 1
    end = next((i for i in range(start, len(lines)) if lines[i] and not lines[i][0].isspace()), len(lines))
    return lines[start:end]


def accepted_options():
    """Every option name the program accepts: its usage text, plus the help spellings it answers."""
    usage = run(HOST, "-help")
    assert usage.returncode == 0, usage.stderr
    names = re.findall(r"^  -([A-Za-z0-9][A-Za-z0-9-]*)", usage.stdout, re.M)
    assert names, usage.stdout
    names.append("help")
    # An unknown name is refused (status 2), so a name that prints the same usage with status 0
    # is one the program takes.
    assert run(HOST, "-no-such-option").returncode == 2
    short = run(HOST, "-h")
    if short.returncode == 0 and short.stdout == usage.stdout:
        names.append("h")
    return names


class ManualPage(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.text, cls.warnings = rendered(PAGE)

    def test_renders_without_warnings_with_name_and_synopsis(self):
        self.assertEqual(self.warnings, "")
        self.assertEqual(section(self.text, "NAME"),
                         ["       quorvel-host - use a phone as keyboard and mouse for this computer", ""])
        self.assertIn("       quorvel-host [option...]", section(self.text, "SYNOPSIS"))
        for title in ("DESCRIPTION", "OPTIONS", "ENVIRONMENT", "FILES", "EXIT STATUS", "EXAMPLES"):
            self.assertIn(title, self.text.splitlines())

    def test_every_accepted_option_has_an_entry_and_no_other(self):
        # An entry starts at the option's name in the first indentation of the section, e.g.
        # "-layout layout" or "-help, -h".
        documented = []
        for line in section(self.text, "OPTIONS"):
            m = re.match(r"^ {7}(-\S.*)$", line)
            if m:
                documented += [item.split(" ")[0].lstrip("-") for item in m.group(1).split(", ")]
        self.assertEqual(sorted(documented), sorted(accepted_options()))

    def test_every_variable_the_program_reads_has_an_entry(self):
        # The program's own variable names: the C strings of its read-only data that getenv is
        # given. Only whole strings (ending in NUL) count: the section also holds 16-byte pieces
        # of longer texts that the compiler copies into strings, which may cut a name short.
        with tempfile.TemporaryDirectory() as d:
            rodata = os.path.join(d, "rodata")
            p = run("objcopy", "-O", "binary", "--only-section=.rodata", HOST, rodata)
            self.assertEqual(p.returncode, 0, p.stderr)
            with open(rodata, "rb") as f:
                data = f.read()
        own = sorted(set(n.decode() for n in re.findall(rb"(?<![A-Za-z0-9_])(QUORVEL_[A-Z0-9_]+)\0", data)))
        self.assertIn("QUORVEL_HOST_LOG", own)
        entries = " ".join(l.strip() for l in section(self.text, "ENVIRONMENT") if re.match(r"^ {7}\S", l))
        for name in own + ["XDG_CONFIG_HOME", "HOME", "DISPLAY", "WAYLAND_DISPLAY", "PATH"]:
            self.assertIn(name, re.split(r"[ ,]+", entries), name)

    def test_exit_statuses(self):
        statuses = [l.strip() for l in section(self.text, "EXIT STATUS") if re.match(r"^ {7}\d+$", l)]
        self.assertEqual(statuses, ["0", "1", "2"])


if __name__ == "__main__":
    PAGE = sys.argv.pop(2)
    HOST = sys.argv.pop(1)
    unittest.main(verbosity=2)
