"""Debian's own checker, lintian, has nothing to say about the host's package."""

import re
import sys
import unittest

import debpkg
from debpkg import run


class Lintian(debpkg.BuiltPackage):
    def test_no_error_and_no_warning(self):
        # With --fail-on lintian ends with status 2 on any error or warning that is not
        # overridden, and 1 when it cannot check the package at all. Info tags are shown too, to
        # catch an override that no longer matches anything.
        p = run("lintian", "--no-cfg", "--fail-on", "error,warning", "--display-level", ">=info", self.deb)
        report = p.stdout + p.stderr
        flagged = [l for l in report.splitlines() if re.match(r"[EW]: ", l) or "unused-override" in l]
        self.assertEqual(flagged, [], report)
        self.assertEqual(p.returncode, 0, report)

    def test_hardened_binary(self):
        # A network-facing program ships with Debian's hardening: lintian reports the missing
        # pieces only as info tags, so look for them by name.
        p = run("lintian", "--no-cfg", "--display-level", ">=info", "--tags",
                "hardening-no-bindnow,hardening-no-fortify-functions,hardening-no-relro,hardening-no-pie",
                self.deb)
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertEqual(p.stdout.strip(), "")

    def test_every_override_says_why(self):
        lines = self.member("usr/share/lintian/overrides/quorvel-host").decode().splitlines()
        overrides = [i for i, l in enumerate(lines) if l.strip() and not l.startswith("#")]
        self.assertTrue(overrides)
        for i in overrides:
            self.assertTrue(i > 0 and lines[i - 1].startswith("# "), lines[i])

if __name__ == "__main__":
    debpkg.BUILD = sys.argv.pop(1)
    unittest.main(verbosity=2)
