"""The installed tree, the unit and desktop files, and the Debian package of the host."""

import gzip
import os
import shutil
import stat
import sys
import tempfile
import unittest

import debpkg
from debpkg import run

BUILD = None
SOURCE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

# The udev rule's directory is the one the build machine's udev reports (/lib/udev/rules.d on
# Debian 12, /usr/lib/udev/rules.d elsewhere); filled in from the build's configuration.
UDEV_RULE = None

EXPECTED_FILES = {
    "usr/bin/quorvel-host": 0o755,
    "usr/lib/modules-load.d/quorvel-uinput.conf": 0o644,
    "usr/lib/systemd/user/quorvel-host.service": 0o644,
    "usr/share/applications/quorvel-host.desktop": 0o644,
    "etc/xdg/autostart/quorvel-host.desktop": 0o644,
    "usr/libexec/quorvel-host/quorvel-host-autostart": 0o755,
    "usr/share/icons/hicolor/256x256/apps/quorvel-host.png": 0o644,
    "usr/lib/firewalld/services/quorvel-host.xml": 0o644,
    "etc/ufw/applications.d/quorvel-host": 0o644,
    "usr/share/doc/quorvel-host/README.md": 0o644,
    "usr/share/doc/quorvel-host/copyright": 0o644,
    "usr/share/doc/quorvel-host/changelog.gz": 0o644,
    "usr/share/man/man1/quorvel-host.1.gz": 0o644,
    "usr/share/lintian/overrides/quorvel-host": 0o644,
}

# The files under /etc, which dpkg must treat as the user's configuration.
CONFFILES = "/etc/xdg/autostart/quorvel-host.desktop\n/etc/ufw/applications.d/quorvel-host\n"


def man_page(*args):
    """`man` as a user runs it, without a pager; returns (status, text)."""
    env = dict(os.environ, MANWIDTH="80", LC_ALL="C.UTF-8")
    for v in ("MANPATH", "MANPAGER", "PAGER"):
        env.pop(v, None)
    p = run("man", *args, env=env)
    return p.returncode, p.stdout + p.stderr


def assert_gzip_without_name_or_time(case, path):
    """gzip -9n: no original file name and a zero time stamp, so rebuilds are identical."""
    with open(path, "rb") as f:
        head = f.read(10)
    case.assertEqual(head[:3], b"\x1f\x8b\x08", path)
    case.assertEqual(head[3] & 0x08, 0, path + ": carries a file name")
    case.assertEqual(head[4:8], b"\0\0\0\0", path + ": carries a time stamp")
    case.assertEqual(head[8], 2, path + ": not compressed with -9")


def verify_user_unit(path):
    """systemd-analyze's offline check of a user unit; returns (status, output)."""
    with tempfile.TemporaryDirectory() as rt:
        os.chmod(rt, 0o700)
        env = dict(os.environ, XDG_RUNTIME_DIR=rt)
        p = run("systemd-analyze", "--user", "verify", path, env=env)
        return p.returncode, p.stdout + p.stderr


class InstalledTree(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dest = tempfile.mkdtemp(prefix="qv-destdir-")
        env = dict(os.environ, DESTDIR=cls.dest)
        p = run("cmake", "--install", BUILD, "--prefix", "/usr", env=env)
        assert p.returncode == 0, p.stderr

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dest, ignore_errors=True)

    def path(self, rel):
        return os.path.join(self.dest, rel)

    def test_every_file_in_place_with_its_mode(self):
        found = sorted(os.path.relpath(os.path.join(r, f), self.dest)
                       for r, _, fs in os.walk(self.dest) for f in fs)
        self.assertEqual(found, sorted(EXPECTED_FILES))
        for rel, mode in EXPECTED_FILES.items():
            self.assertEqual(stat.S_IMODE(os.stat(self.path(rel)).st_mode), mode, rel)

    def test_udev_rule_grants_the_session_and_the_input_group(self):
        with open(self.path(UDEV_RULE)) as f:
            rules = [l for l in f.read().splitlines() if l and not l.startswith("#")]
        self.assertEqual(rules, ['KERNEL=="uinput", SUBSYSTEM=="misc", OPTIONS+="static_node=uinput", '
                                 'TAG+="uaccess", GROUP="input", MODE="0660"'])
        with open(self.path("usr/lib/modules-load.d/quorvel-uinput.conf")) as f:
            self.assertIn("uinput", [l.strip() for l in f if not l.startswith("#")])

    def test_unit_names_the_installed_program_and_verifies(self):
        unit = self.path("usr/lib/systemd/user/quorvel-host.service")
        with open(unit) as f:
            text = f.read()
        for line in ("ExecStart=/usr/bin/quorvel-host -tray", "Restart=on-failure", "StandardOutput=journal",
                     "WantedBy=graphical-session.target", "PartOf=graphical-session.target"):
            self.assertIn(line + "\n", text)
        # Verified against the program in the staging tree, which is where it sits before install.
        staged = os.path.join(self.dest, "quorvel-host.service")
        with open(staged, "w") as f:
            f.write(text.replace("/usr/bin/quorvel-host", self.path("usr/bin/quorvel-host")))
        status, out = verify_user_unit(staged)
        os.remove(staged)
        self.assertEqual((status, out), (0, ""))

    def test_desktop_files_validate(self):
        for rel in ("usr/share/applications/quorvel-host.desktop", "etc/xdg/autostart/quorvel-host.desktop"):
            p = run("desktop-file-validate", self.path(rel))
            self.assertEqual((p.returncode, p.stdout + p.stderr), (0, ""), rel)

    def test_autostart_steps_aside_for_the_user_service(self):
        script = self.path("usr/libexec/quorvel-host/quorvel-host-autostart")
        with tempfile.TemporaryDirectory() as fake:
            marker = os.path.join(fake, "started")
            # A systemctl that says the user service is enabled, and a host that records a start.
            with open(os.path.join(fake, "systemctl"), "w") as f:
                f.write("#!/bin/sh\nexit $QV_ENABLED\n")
            os.chmod(os.path.join(fake, "systemctl"), 0o755)
            with open(script) as f:
                body = f.read().replace("/usr/bin/quorvel-host", "/bin/sh -c 'touch %s' --" % marker)
            local = os.path.join(fake, "autostart")
            with open(local, "w") as f:
                f.write(body)
            os.chmod(local, 0o755)
            env = dict(os.environ, PATH=fake + ":/usr/bin:/bin")
            for enabled, started in (("0", False), ("1", True)):
                if os.path.exists(marker):
                    os.remove(marker)
                p = run(local, env=dict(env, QV_ENABLED=enabled))
                self.assertEqual(p.returncode, 0, p.stderr)
                self.assertEqual(os.path.exists(marker), started, "enabled=%s" % (enabled == "0"))

    def test_manual_page_is_found_by_man(self):
        page = self.path("usr/share/man/man1/quorvel-host.1.gz")
        assert_gzip_without_name_or_time(self, page)
        status, text = man_page("-M", self.path("usr/share/man"), "quorvel-host")
        self.assertEqual(status, 0, text)
        self.assertIn("quorvel-host - use a phone as keyboard and mouse for this computer", text)
        self.assertIn("Quorvel Host 1.1.1", text)
        # `cmake --install` without a prefix puts the page in /usr/local/share/man, which man
        # searches by default.
        self.assertIn("/usr/local/share/man", run("manpath", "-q", env={"PATH": "/usr/local/bin:/usr/bin:/bin"})
                      .stdout.strip().split(":"))

    def test_firewall_definitions_open_the_phone_port_and_mdns(self):
        with open(self.path("usr/lib/firewalld/services/quorvel-host.xml")) as f:
            xml = f.read()
        self.assertIn('<port protocol="tcp" port="50808"/>', xml)
        self.assertIn('<port protocol="udp" port="5353"/>', xml)
        with open(self.path("etc/ufw/applications.d/quorvel-host")) as f:
            self.assertIn("ports=50808/tcp|5353/udp\n", f.read())


class DebianPackage(debpkg.BuiltPackage):
    def field(self, name):
        return run("dpkg-deb", "-f", self.deb, name).stdout.strip()

    def control_file(self, name):
        with tempfile.TemporaryDirectory() as ctl:
            self.assertEqual(run("dpkg-deb", "-e", self.deb, ctl).returncode, 0)
            with open(os.path.join(ctl, name)) as f:
                return f.read()

    def test_description_is_one_paragraph_of_short_lines(self):
        lines = run("dpkg-deb", "-f", self.deb, "Description").stdout.splitlines()
        self.assertEqual(lines[0], "Use your phone as keyboard and mouse for this computer")
        self.assertGreater(len(lines), 1)
        for cont in lines[1:]:
            self.assertTrue(cont.startswith(" ") and not cont.startswith(" ;"), cont)
            self.assertLessEqual(len(cont), 80, cont)

    def test_control_fields(self):
        self.assertEqual(self.field("Package"), "quorvel-host")
        self.assertEqual(self.field("Version"), "1.1.1")
        depends = [d.strip().split(" ")[0] for d in self.field("Depends").split(",")]
        for needed in ("libc6", "libssl3", "libglib2.0-0", "libavahi-core7",
                       "libutf8proc2", "libxkbcommon0", "libnotify-bin"):
            self.assertIn(needed, depends)
        # The keymap is compiled inside the host: the layout tool is no dependency.
        self.assertNotIn("libxkbcommon-tools", depends)
        self.assertIn("avahi-daemon", self.field("Recommends"))
        self.assertEqual(self.field("Maintainer"), "Quorvel Host developers <support@quorvel.app>")
        self.assertEqual(self.field("Section"), "utils")
        self.assertEqual(self.field("Priority"), "optional")

    def test_every_file_under_etc_is_a_conffile(self):
        self.assertEqual(self.control_file("conffiles"), CONFFILES)
        listing = run("dpkg-deb", "-c", self.deb).stdout.splitlines()
        under_etc = sorted(l.split()[-1][1:] for l in listing if l.split()[-1].startswith("./etc/")
                           and not l.startswith("d"))
        self.assertEqual(under_etc, sorted(CONFFILES.split()))

    def test_changelog_names_this_version(self):
        rel = "usr/share/doc/quorvel-host/changelog.gz"
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "changelog.gz")
            with open(path, "wb") as f:
                f.write(self.member(rel))
            assert_gzip_without_name_or_time(self, path)
            with gzip.open(path, "rt") as f:
                text = f.read()
            with open(os.path.join(d, "changelog"), "w") as f:
                f.write(text)
            fields = {k: run("dpkg-parsechangelog", "-l", os.path.join(d, "changelog"), "-S", k).stdout.strip()
                      for k in ("Source", "Version", "Maintainer")}
        self.assertEqual(fields, {"Source": "quorvel-host", "Version": self.field("Version"),
                                  "Maintainer": self.field("Maintainer")})

    def test_copyright_file_carries_the_licence_of_the_source(self):
        text = self.member("usr/share/doc/quorvel-host/copyright").decode()
        self.assertTrue(text.startswith(
            "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n"), text[:200])
        paragraphs = text.split("\n\n")
        default = next(p for p in paragraphs if p.startswith("Files: *\n"))
        self.assertIn("\nCopyright: 2026 the Quorvel Host authors\n", default + "\n")
        self.assertIn("\nLicense: Expat\n", default + "\n")
        # The Expat stanza, unfolded, is the permission text of LICENSE word for word.
        stanza = next(p for p in paragraphs if p.startswith("License: Expat\n"))
        body = "\n".join("" if l == " ." else l[1:] for l in stanza.splitlines()[1:])
        with open(os.path.join(SOURCE, "LICENSE")) as f:
            licence = f.read()
        self.assertTrue(licence.startswith("MIT License\n\nCopyright (c) 2026 the Quorvel Host authors\n\n"))
        self.assertEqual(body.split(), licence[licence.index("Permission is hereby granted"):].split())
        # Every licence a Files paragraph names has its text, and the published vectors keep theirs.
        named = set()
        for p in paragraphs:
            for line in p.splitlines():
                if p.startswith("Files:") and line.startswith("License: "):
                    named.update(line[len("License: "):].split(" and "))
        texts = {p.splitlines()[0][len("License: "):] for p in paragraphs if p.startswith("License: ")}
        self.assertEqual(named, {"Expat", "BSD-3-Clause", "Apache-2.0"})
        self.assertEqual(texts, named)
        self.assertIn("/usr/share/common-licenses/Apache-2.0", text)

    def test_contents_and_maintainer_scripts(self):
        listing = run("dpkg-deb", "-c", self.deb).stdout
        for rel in EXPECTED_FILES:
            self.assertIn("./" + rel + "\n", listing + "\n")
        with tempfile.TemporaryDirectory() as ctl:
            self.assertEqual(run("dpkg-deb", "-e", self.deb, ctl).returncode, 0)
            for script in ("postinst", "postrm"):
                path = os.path.join(ctl, script)
                self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), 0o755)
                with open(path) as f:
                    text = f.read()
                self.assertIn("udevadm control --reload-rules", text)
                self.assertIn("udevadm trigger --name-match=uinput", text)

    @unittest.skipUnless(os.geteuid() == 0, "installing a package needs root")
    def test_installs_and_runs(self):
        already = run("dpkg-query", "-W", "quorvel-host").returncode == 0
        if already:
            self.skipTest("a quorvel-host package is already installed on this machine")
        p = run("dpkg", "-i", self.deb)
        try:
            self.assertEqual(p.returncode, 0, p.stdout + p.stderr)
            v = run("/usr/bin/quorvel-host", "-version")
            self.assertEqual((v.returncode, v.stdout), (0, "Quorvel Host for Linux 1.1.1\n"))
            status, out = verify_user_unit("/usr/lib/systemd/user/quorvel-host.service")
            self.assertEqual((status, out), (0, ""))
            status, text = man_page("quorvel-host")
            self.assertEqual(status, 0, text)
            self.assertIn("quorvel-host - use a phone as keyboard and mouse for this computer", text)
            conffiles = run("dpkg-query", "-W", "-f=${Conffiles}", "quorvel-host").stdout
            self.assertEqual([l.split()[0] for l in conffiles.splitlines() if l.strip()], CONFFILES.split())
        finally:
            # Purged, not only removed: conffiles would otherwise stay behind in /etc.
            run("dpkg", "-P", "quorvel-host")
        for gone in ["/usr/bin/quorvel-host"] + CONFFILES.split():
            self.assertFalse(os.path.exists(gone), gone)


def configured_udev_rule(build):
    with open(os.path.join(build, "CMakeCache.txt")) as f:
        for line in f:
            if line.startswith("QUORVEL_UDEVRULESDIR:"):
                return line.split("=", 1)[1].strip().lstrip("/") + "/60-quorvel-uinput.rules"
    raise AssertionError("QUORVEL_UDEVRULESDIR not in the build's cache")


if __name__ == "__main__":
    BUILD = debpkg.BUILD = sys.argv.pop(1)
    UDEV_RULE = configured_udev_rule(BUILD)
    EXPECTED_FILES[UDEV_RULE] = 0o644
    unittest.main(verbosity=2)
