"""Building the host's Debian package from a build tree, for the packaging tests."""

import glob
import os
import shutil
import subprocess
import tempfile
import unittest

# The build tree the package is made from; set by the test script from its command line.
BUILD = None


def run(*cmd, **kw):
    return subprocess.run(list(cmd), capture_output=True, text=True, **kw)


def build_deb(build):
    """Runs CPack on the build tree into a fresh directory; returns (directory, .deb path).

    The caller removes the directory."""
    out = tempfile.mkdtemp(prefix="qv-deb-")
    p = run("cpack", "-G", "DEB", "-B", out, "--config", os.path.join(build, "CPackConfig.cmake"), cwd=build)
    assert p.returncode == 0, p.stdout + p.stderr
    debs = glob.glob(os.path.join(out, "*.deb"))
    assert len(debs) == 1, debs
    return out, debs[0]


class BuiltPackage(unittest.TestCase):
    """Tests of one package, built once for the class (`deb`) and removed after it."""

    @classmethod
    def setUpClass(cls):
        cls.out, cls.deb = build_deb(BUILD)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.out, ignore_errors=True)

    def member(self, rel):
        """The bytes of one file of the package, by its path without the leading slash."""
        p = subprocess.run(["dpkg-deb", "--fsys-tarfile", self.deb], capture_output=True, check=True)
        q = subprocess.run(["tar", "-xO", "./" + rel], input=p.stdout, capture_output=True)
        self.assertEqual(q.returncode, 0, q.stderr)
        return q.stdout
