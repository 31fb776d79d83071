"""A sway of the test's own: nested in an Xvfb of its own (sway's X11 backend, so that its
"X11 keyboard" gets the keymap of the configuration), run as nobody (sway refuses root), with
a runtime directory of its own. The host, as root, reaches its Wayland and IPC sockets there.
Stopped when the test ends."""

import glob
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

import hostrun
import xvfb

NOBODY = 65534


def config_text(layouts, options=""):
    """A configuration whose keyboards get the keymap of `layouts` ("us,ru") and `options`."""
    lines = ["input type:keyboard {", "    xkb_layout %s" % layouts]
    if options:
        lines.append("    xkb_options %s" % options)
    return "\n".join(lines + ["}", ""])


def missing():
    """The programs of this setup that are not installed."""
    return [p for p in ("sway", "swaymsg", "setpriv", "Xvfb", "wtype") if shutil.which(p) is None]


def skip_if_missing():
    """Ends the test program with status 77 (skipped) on a machine without sway; the test list
    of scripts/install-deps.sh installs it, so a CI run always has it."""
    if missing():
        print("not installed: %s (scripts/install-deps.sh --tests installs them)"
              % " ".join(missing()))
        sys.exit(77)


class Sway:
    def __init__(self, test, layouts, options="", headless=False):
        """Skips the test when sway (or Xvfb) is not installed. `headless`: sway's headless
        backend, whose seat has no keyboard until a client adds a virtual one."""
        if missing():
            raise unittest.SkipTest("not installed: " + " ".join(missing()))
        self.xserver = None if headless else xvfb.Xvfb(test)
        backend = ["WLR_BACKENDS=headless", "WLR_LIBINPUT_NO_DEVICES=1"] if headless else [
            "DISPLAY=" + self.xserver.display, "WLR_BACKENDS=x11"]
        self.runtime = tempfile.mkdtemp(prefix="qv-sway-")
        os.chown(self.runtime, NOBODY, NOBODY)
        os.chmod(self.runtime, 0o700)
        test.addCleanup(shutil.rmtree, self.runtime, True)
        self.config = os.path.join(self.runtime, "config")
        self.write_config(layouts, options)
        self.log = open(os.path.join(self.runtime, "sway.log"), "wb")
        self.proc = subprocess.Popen(
            ["setpriv", "--reuid=%d" % NOBODY, "--regid=%d" % NOBODY, "--clear-groups",
             "env", "-i", "XDG_RUNTIME_DIR=" + self.runtime, *backend,
             "WLR_RENDERER=pixman", "PATH=/usr/bin:/bin", "sway", "-c", self.config],
            stdin=subprocess.DEVNULL, stdout=self.log, stderr=subprocess.STDOUT)
        test.addCleanup(self.stop)
        self.socket = self._wait_for(lambda: glob.glob(os.path.join(
            self.runtime, "sway-ipc.%d.%d.sock" % (NOBODY, self.proc.pid))), "its IPC socket")[0]
        self.wayland = os.path.basename(self._wait_for(lambda: [
            p for p in glob.glob(os.path.join(self.runtime, "wayland-*"))
            if not p.endswith(".lock")], "its Wayland socket")[0])
        # The keyboard appears once the X11 backend's input is up.
        if not headless:
            self._wait_for(lambda: self.keyboard(), "its keyboard")

    def _wait_for(self, found, what, timeout=60.0):
        deadline = time.monotonic() + timeout
        while True:
            if self.proc.poll() is not None:
                raise AssertionError("sway ended (status %s) before %s:\n%s"
                                     % (self.proc.returncode, what, self.log_text()))
            got = found()
            if got:
                return got
            if time.monotonic() > deadline:
                raise AssertionError("sway: no %s after %.0f s:\n%s"
                                     % (what, timeout, self.log_text()))
            time.sleep(0.05)

    def log_text(self):
        with open(os.path.join(self.runtime, "sway.log"), "rb") as f:
            return f.read().decode("utf-8", "replace")[-4000:]

    def write_config(self, layouts, options=""):
        with open(self.config, "w") as f:
            f.write(config_text(layouts, options))
        os.chown(self.config, NOBODY, NOBODY)

    @property
    def env(self):
        """What a client in sway's session has: its Wayland display, runtime dir and IPC socket."""
        return {"WAYLAND_DISPLAY": self.wayland, "XDG_RUNTIME_DIR": self.runtime,
                "SWAYSOCK": self.socket, "PATH": "/usr/bin:/bin"}

    def msg(self, *args, timeout=20):
        """swaymsg's output (its JSON answer parsed when -t get_* is asked)."""
        out = subprocess.run(["swaymsg", "-s", self.socket, *args], check=True,
                             capture_output=True, timeout=timeout).stdout
        return json.loads(out) if "-t" in args else out

    def keyboard(self, identifier=None):
        """sway's keyboard: the input of type keyboard named `identifier`, else the first with
        named layouts that is not a virtual keyboard (sway names them all alike); or None."""
        for dev in self.msg("-t", "get_inputs", "-r"):
            if dev.get("type") != "keyboard" or not any(dev.get("xkb_layout_names") or []):
                continue
            if identifier is not None and dev.get("identifier") != identifier:
                continue
            if identifier is None and dev.get("identifier") == "0:0:virtual_keyboard":
                continue
            return dev
        return None

    def reload(self, layouts, options=""):
        """A new configuration, as a user reloads it."""
        self.write_config(layouts, options)
        self.msg("reload")

    def client(self, test, *argv):
        """A Wayland client of sway's session, run as nobody like sway; stopped at the end. A
        program of the build runs as a copy: the checkout may sit where nobody cannot enter (a
        0700 home or temporary directory)."""
        extra = {}
        if os.path.isabs(argv[0]) and not argv[0].startswith("/usr/"):
            program, extra = hostrun.for_another_user(argv[0], os.path.join(self.runtime, "bin"))
            argv = (program,) + tuple(argv[1:])
        proc = subprocess.Popen(
            ["setpriv", "--reuid=%d" % NOBODY, "--regid=%d" % NOBODY, "--clear-groups",
             "env", "-i", "XDG_RUNTIME_DIR=" + self.runtime, "WAYLAND_DISPLAY=" + self.wayland,
             "PATH=/usr/bin:/bin", *("%s=%s" % kv for kv in extra.items()), *argv],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

        def end():
            if proc.poll() is None:
                proc.kill()
            proc.wait(timeout=10)
        test.addCleanup(end)
        return proc

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait(timeout=10)
        self.log.close()
        if self.xserver:
            self.xserver.stop()
