"""The paired phones survive a full disk: on a tiny tmpfs (in a mount namespace of this test)
whose configuration directory refuses new files, so the host rewrites "devices.json" in place,
a pairing that needs more room than the disk has leaves the file with every phone it had.
A configuration directory on a read-only file system is reported with its real cause.

Needs root (mount namespaces, running the host as "nobody"); exit status 77 (skip) otherwise.
"""

import base64
import ctypes
import errno
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(ROOT, "tools", "phone"))
import hostrun  # noqa: E402
from qv1phone import peer  # noqa: E402

BINARY = None
NOBODY = 65534
CLONE_NEWNS = 0x00020000
PAGE = 4096


def private_mounts():
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.unshare(CLONE_NEWNS) != 0:
        raise OSError(ctypes.get_errno(), "unshare")
    subprocess.run(["mount", "--make-rprivate", "/"], check=True)


def tmpfs(path, size, *options):
    os.makedirs(path, exist_ok=True)
    subprocess.run(["mount", "-t", "tmpfs", "-o", ",".join(["size=%d" % size, "mode=0755", *options]),
                    "tmpfs", path], check=True)


class NobodyHost:
    """The host as "nobody", from a copy of the binary nobody can read."""

    def __init__(self, test, binary_dir, config, args=("-no-tray",)):
        work = tempfile.mkdtemp(prefix="qv-full-")
        test.addCleanup(shutil.rmtree, work, True)
        open(os.path.join(work, "uinput.events"), "wb").close()
        for p in (work, os.path.join(work, "uinput.events")):
            os.chown(p, NOBODY, NOBODY)
        env = {"XDG_CONFIG_HOME": config}
        supp = os.environ.get("TSAN_OPTIONS", "")
        if "suppressions=" in supp:
            env["TSAN_OPTIONS"] = "suppressions=" + os.path.join(binary_dir, "tsan.supp")
        self.host = hostrun.Host("/usr/bin/setpriv",
                                 args=["--reuid=%d" % NOBODY, "--regid=%d" % NOBODY, "--clear-groups",
                                       os.path.join(binary_dir, "host"), *args],
                                 env=env, workdir=work)
        test.addCleanup(self.host.cleanup)
        self.port = self.host.wait_listening()


@unittest.skipUnless(os.geteuid() == 0 and shutil.which("setpriv") and shutil.which("mount"),
                     "needs root, setpriv and mount")
class FullDisk(unittest.TestCase):
    def setUp(self):
        self.bin = tempfile.mkdtemp(prefix="qv-full-bin-")
        self.addCleanup(shutil.rmtree, self.bin, True)
        os.chmod(self.bin, 0o755)
        shutil.copy(BINARY, os.path.join(self.bin, "host"))
        supp = os.environ.get("TSAN_OPTIONS", "")
        if "suppressions=" in supp:
            shutil.copy(supp.split("suppressions=")[1].split(":")[0], os.path.join(self.bin, "tsan.supp"))
        self.mnt = tempfile.mkdtemp(prefix="qv-full-mnt-")
        self.addCleanup(shutil.rmtree, self.mnt, True)

    def test_a_pairing_on_a_full_disk_keeps_every_phone(self):
        tmpfs(self.mnt, 16 * PAGE)
        self.addCleanup(subprocess.run, ["umount", "-l", self.mnt])
        config = os.path.join(self.mnt, "config")
        conf = os.path.join(config, "quorvel-host")
        os.makedirs(conf)
        for p in (config, conf):
            os.chown(p, NOBODY, NOBODY)
        # The first start makes the identity while the directory still takes new files.
        first = NobodyHost(self, self.bin, config)
        first.host.proc.terminate()
        self.assertEqual(first.host.proc.wait(timeout=20), 0)

        # Phones whose records fill the registry's page but a few bytes.
        phones = [peer.PhoneState(name="Phone %d" % i, plat="android") for i in range(8)]
        records = [{"dev": p.dev, "spk": base64.b64encode(p.spk).decode(), "name": p.name,
                    "platform": "android", "pairedAt": "2026-01-02T03:04:05Z"} for p in phones]
        text = json.dumps(records, separators=(",", ":"))
        records[-1]["name"] += "x" * (PAGE - 16 - len(text))
        phones[-1].name = records[-1]["name"]
        text = json.dumps(records, separators=(",", ":")).encode()
        self.assertLess(len(text), PAGE)
        path = os.path.join(conf, "devices.json")
        with open(path, "wb") as f:
            f.write(text)
        os.chown(path, NOBODY, NOBODY)
        os.chmod(path, 0o600)
        os.chmod(conf, 0o500)  # nobody may write its files but create none

        host = NobodyHost(self, self.bin, config)
        filler = os.path.join(self.mnt, "filler")
        fd = os.open(filler, os.O_WRONLY | os.O_CREAT, 0o600)
        try:
            for _ in range(64):
                os.write(fd, b"\0" * PAGE)
            self.fail("the disk never filled up")
        except OSError as e:
            self.assertEqual(e.errno, errno.ENOSPC)
        finally:
            os.close(fd)
        newcomer = peer.PhoneState(name="Newcomer", plat="ios")
        with peer.PhoneConnection.connect("127.0.0.1", host.port, timeout=10) as c:
            c.pair(newcomer, lambda: host.host.code())
        host.host.wait_for(lambda m: m.startswith("QV1: could not write devices.json: write ")
                           and m.endswith(": no space left on device"), what="the write failure")
        with open(path, "rb") as f:
            self.assertEqual(f.read(), text)
        host.host.proc.terminate()
        self.assertEqual(host.host.proc.wait(timeout=20), 0)
        with open(path, "rb") as f:
            self.assertEqual(f.read(), text)

        # With room again, the next start serves every phone the file had.
        os.unlink(filler)
        again = NobodyHost(self, self.bin, config)
        for p in (phones[0], phones[-1]):
            p.remember_host(*host_info(again))
            with peer.PhoneConnection.connect("127.0.0.1", again.port, timeout=10) as c:
                c.open_session(p)
                self.assertEqual(c.request({"t": "ping"}), {"t": "pong"})
        self.assertEqual(hostrun.sanitizer_reports(host.host), [])
        self.assertEqual(hostrun.sanitizer_reports(again.host), [])

    def test_a_read_only_file_system_is_named_as_the_cause(self):
        # (what the read-only disk holds, the line the host logs); "%s" is the mount point.
        cases = [
            ("nothing", "QV1: cannot make the configuration directory: mkdir %s/home: read-only file "
                        "system \u2014 pairings will not survive a restart"),
            ("a configuration", "QV1: cannot write in the configuration directory "
                                "%s/home/.config/quorvel-host: read-only file system \u2014 pairings "
                                "will not survive a restart"),
        ]
        for holds, line in cases:
            with self.subTest(holds=holds):
                mnt = tempfile.mkdtemp(prefix="qv-ro-")
                self.addCleanup(shutil.rmtree, mnt, True)
                tmpfs(mnt, 4 * PAGE)
                self.addCleanup(subprocess.run, ["umount", "-l", mnt])
                config = os.path.join(mnt, "home", ".config")
                if holds != "nothing":
                    status, _, err, d = hostrun.run(BINARY, ["-forget-all"], env={"XDG_CONFIG_HOME": config})
                    shutil.rmtree(d, True)
                    self.assertEqual((status, err), (0, ""))
                subprocess.run(["mount", "-o", "remount,ro", mnt], check=True)
                host = hostrun.Host(BINARY, env={"XDG_CONFIG_HOME": config})
                self.addCleanup(host.cleanup)
                host.wait_listening()
                self.assertIn(line % mnt, host.messages())


def host_info(nh):
    """(hid, spk, name) of a running host, as a phone learns them when pairing."""
    probe = peer.PhoneState(name="Probe", plat="test")
    with peer.PhoneConnection.connect("127.0.0.1", nh.port, timeout=10) as c:
        hi = c.pair_begin(probe)
        c.cancel_pairing()
    return hi["hid"], hi["spk"], hi["name"]


def main():
    global BINARY
    BINARY = sys.argv.pop(1)
    if os.geteuid() != 0:
        print("needs root")
        return 77
    private_mounts()
    result = unittest.main(verbosity=2, exit=False).result
    return 0 if result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
