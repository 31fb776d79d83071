"""The installed tree, the unit and desktop files, and the Debian package of the host."""

import glob
import os
import shutil
import stat
import subprocess
import sys
import tempfile
import unittest

BUILD = None

EXPECTED_FILES = {
    "usr/bin/quorvel-host": 0o755,
    "usr/lib/udev/rules.d/60-quorvel-uinput.rules": 0o644,
    "usr/lib/modules-load.d/quorvel-uinput.conf": 0o644,
    "usr/lib/systemd/user/quorvel-host.service": 0o644,
    "usr/share/applications/quorvel-host.desktop": 0o644,
    "etc/xdg/autostart/quorvel-host.desktop": 0o644,
    "usr/libexec/quorvel-host/quorvel-host-autostart": 0o755,
    "usr/share/icons/hicolor/256x256/apps/quorvel-host.png": 0o644,
    "usr/lib/firewalld/services/quorvel-host.xml": 0o644,
    "etc/ufw/applications.d/quorvel-host": 0o644,
    "usr/share/doc/quorvel-host/README.md": 0o644,
}


def run(*cmd, **kw):
    return subprocess.run(list(cmd), capture_output=True, text=True, **kw)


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
        with open(self.path("usr/lib/udev/rules.d/60-quorvel-uinput.rules")) as f:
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

    def test_firewall_definitions_open_the_phone_port_and_mdns(self):
        with open(self.path("usr/lib/firewalld/services/quorvel-host.xml")) as f:
            xml = f.read()
        self.assertIn('<port protocol="tcp" port="50808"/>', xml)
        self.assertIn('<port protocol="udp" port="5353"/>', xml)
        with open(self.path("etc/ufw/applications.d/quorvel-host")) as f:
            self.assertIn("ports=50808/tcp|5353/udp\n", f.read())


class DebianPackage(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.out = tempfile.mkdtemp(prefix="qv-deb-")
        p = run("cpack", "-G", "DEB", "-B", cls.out, "--config", os.path.join(BUILD, "CPackConfig.cmake"),
                cwd=BUILD)
        assert p.returncode == 0, p.stdout + p.stderr
        debs = glob.glob(os.path.join(cls.out, "*.deb"))
        assert len(debs) == 1, debs
        cls.deb = debs[0]

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.out, ignore_errors=True)

    def field(self, name):
        return run("dpkg-deb", "-f", self.deb, name).stdout.strip()

    def test_description_is_one_paragraph(self):
        lines = run("dpkg-deb", "-f", self.deb, "Description").stdout.splitlines()
        self.assertEqual(lines[0], "Use your phone as keyboard and mouse for this computer")
        for cont in lines[1:]:
            self.assertTrue(cont.startswith(" ") and not cont.startswith(" ;"), cont)

    def test_control_fields(self):
        self.assertEqual(self.field("Package"), "quorvel-host")
        self.assertEqual(self.field("Version"), "1.1.1")
        depends = [d.strip().split(" ")[0] for d in self.field("Depends").split(",")]
        for needed in ("libc6", "libssl3", "libglib2.0-0", "libavahi-core7",
                       "libutf8proc2", "libxkbcommon-tools", "libnotify-bin"):
            self.assertIn(needed, depends)
        self.assertIn("avahi-daemon", self.field("Recommends"))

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
        finally:
            run("dpkg", "-r", "quorvel-host")
        self.assertFalse(os.path.exists("/usr/bin/quorvel-host"))


if __name__ == "__main__":
    BUILD = sys.argv.pop(1)
    unittest.main(verbosity=2)
