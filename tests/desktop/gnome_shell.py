"""GNOME's own shell for a test: GNOME Shell 43 (gnome-shell --headless --wayland --no-x11
--virtual-monitor) on a private session bus, with a private dbus-daemon for the system bus and
/run/systemd hidden, all in private mount and PID namespaces (the shell then uses its own login
stand-in, and killing the namespace ends every process it started). Its input sources and
switch shortcut are set in its dconf before it starts.

What it takes to switch GNOME's input source with the keyboard there, found by trying:
- dconf-service is started by the session bus, so that bus must already have the session's
  HOME and XDG_RUNTIME_DIR, or the sources are written where the shell never reads them.
- The shell starts its own ibus-daemon and is ready only once it is connected (then it writes
  mru-sources after each switch); IBUS_ADDRESS must not point elsewhere.
- The seat has no keyboard until a remote-desktop session sends a key; the overview shown at
  the end of the start ("GNOME Shell started" in its log) holds the keyboard until
  OverviewActive is set false; a window mapped after that has the focus.
- The switcher popup takes the focus while the shortcut's modifier is held and gives it back
  when it is released; the keymap group the focused client receives follows (0 -> 1 -> 0).
- Xwayland crashes at the first keymap change here: --no-x11.

As an X11 session (the test class's GNOME_SESSION = "x11"): gnome-shell --x11 --replace on an
Xvfb of its own (GLX on, for its compositor). The same start, overview and IBus
hold there; its remote-desktop keys reach the server through XTest, and it locks the server's
keyboard group to the source in effect again within some 15-60 ms whenever another client
locks another group.

Device: Feeder forwards the key records of the host's simulated device file to the shell
through org.gnome.Mutter.RemoteDesktop (a session, Start, NotifyKeyboardKeycode per record) as
they are written, so the shell reads our keys, shortcut included, as a keyboard's."""

import os
import shutil
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest

PYTHON = "/usr/bin/python3"  # the system's, with GObject introspection
EV_KEY = 1
RECORD = struct.Struct("@llHHi")  # struct input_event on 64-bit Linux: 24 bytes

_LAUNCH = r"""
set -e
mount -t tmpfs tmpfs /run/systemd
D=$1
cat > $D/system.conf <<EOF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig><type>system</type><listen>unix:path=$D/system_bus</listen><auth>EXTERNAL</auth>
<policy context="default"><allow send_destination="*" eavesdrop="true"/><allow eavesdrop="true"/>
<allow own="*"/><allow user="*"/></policy>
</busconfig>
EOF
dbus-daemon --config-file=$D/system.conf --nofork --print-address=1 >/dev/null 2>&1 &
dbus-daemon --session --nofork --address=unix:path=$D/bus 2>>$D/bus.log &
for i in $(seq 100); do [ -S $D/bus ] && [ -S $D/system_bus ] && break; sleep 0.05; done
export DBUS_SYSTEM_BUS_ADDRESS=unix:path=$D/system_bus DBUS_SESSION_BUS_ADDRESS=unix:path=$D/bus
while read -r schema key value; do gsettings set "$schema" "$key" "$value"; done < $D/settings
export MUTTER_DEBUG=focus,keybindings
if [ "$2" = x11 ]; then
  DISPLAY=:$(cat $D/display) gnome-shell --x11 --replace &
else
  gnome-shell --headless --wayland --no-x11 --virtual-monitor 1024x768 &
fi
wait $!
"""


def missing(session="wayland"):
    programs = ("gnome-shell", "ibus-daemon", "dbus-daemon", "gsettings", "unshare")
    if session == "x11":
        programs += ("Xvfb",)
    return [p for p in programs if shutil.which(p) is None]


def skip_if_missing(session="wayland"):
    if missing(session):
        raise unittest.SkipTest("not installed: %s (scripts/install-deps.sh --tests installs "
                                "them)" % " ".join(missing(session)))


def _gi():
    from gi.repository import Gio, GLib  # noqa: E402 — only where the shell is tried
    return Gio, GLib


class GnomeShell:
    def __init__(self, test, settings):
        """The shell with `settings`, (schema, key, value as gsettings reads it) lines set
        before it starts; skips the test where it is not installed or cannot start here. A
        Wayland session, or an X11 one where the test's class has GNOME_SESSION = "x11"."""
        self.session = getattr(test, "GNOME_SESSION", "wayland")
        skip_if_missing(self.session)
        # On a busy computer the shell now and then stops answering for good while it starts
        # (its main loop stalls before its start is complete, nothing of ours running yet): a
        # second shell is started once, and the first one's log is shown.
        for attempt in (1, 2):
            try:
                self._start(test, settings)
                return
            except AssertionError as e:
                if attempt == 2:
                    raise
                print("GNOME Shell did not start; starting another:\n%s" % str(e)[-3000:],
                      file=sys.stderr)
                self._stop()

    def _start(self, test, settings):
        self.dir = tempfile.mkdtemp(prefix="qv-gnome-")
        test.addCleanup(shutil.rmtree, self.dir, True)
        self.home = os.path.join(self.dir, "home")
        self.runtime = os.path.join(self.dir, "run")
        os.mkdir(self.home)
        os.mkdir(self.runtime, 0o700)
        if self.session == "x11":
            # Each record reaches the X server by a D-Bus call of its own; on a busy computer a
            # release can come later than the server's key repeat delay, and the server would
            # then repeat the key, which a device's records, read as they are written, never
            # make it do.
            settings = [("org.gnome.desktop.peripherals.keyboard", "repeat", "false"),
                        *settings]
        with open(os.path.join(self.dir, "settings"), "w") as f:
            for schema, key, value in settings:
                f.write("%s %s %s\n" % (schema, key, value))
        self.address = "unix:path=" + os.path.join(self.dir, "bus")
        self.log = open(os.path.join(self.dir, "shell.log"), "wb")
        env = {"PATH": "/usr/bin:/bin", "HOME": self.home, "XDG_RUNTIME_DIR": self.runtime,
               "XDG_CURRENT_DESKTOP": "GNOME", "NO_AT_BRIDGE": "1"}
        self.xserver = None
        if self.session == "x11":
            self.xserver = self._start_x_server()
        self.proc = subprocess.Popen(
            ["unshare", "-m", "-p", "-f", "--kill-child", "bash", "-c", _LAUNCH, "launch",
             self.dir, self.session], env=env, stdin=subprocess.DEVNULL, stdout=self.log,
            stderr=subprocess.STDOUT)
        test.addCleanup(self._stop)
        if self.session == "x11":
            self._wait_for(lambda: os.path.exists(os.path.join(self.dir, "bus")),
                           "its session bus")
        else:
            self._wait_for(lambda: os.path.exists(os.path.join(self.runtime, "wayland-0")),
                           "its Wayland socket")
        Gio, GLib = _gi()
        self.bus = Gio.DBusConnection.new_for_address_sync(
            self.address, Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT
            | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION, None, None)
        bus = self.bus
        test.addCleanup(lambda: bus.is_closed() or bus.close_sync(None))
        self._wait_for(lambda: self._has_owner("org.gnome.Mutter.RemoteDesktop")
                       and self._has_owner("org.gnome.Shell"), "its D-Bus services")
        # Mutter makes the seat's keyboard at the first key of a remote-desktop session; the
        # shell is ready for the switch once its own IBus is.
        try:
            self.feeder = Feeder(test, self)
        except GLib.Error as e:
            raise AssertionError("GNOME Shell: no remote-desktop session (%s):\n%s"
                                 % (e, self.log_text()))
        self.feeder.key(42, True)
        self.feeder.key(42, False)
        self._wait_for(lambda: self.ibus_ready(), "IBus connected to it")
        # The overview opens when the shell's start is complete (it then logs "GNOME Shell
        # started"): closed any earlier, it opens again and holds the keyboard.
        self._wait_for(lambda: "GNOME Shell started" in self.log_text(None), "its start complete")
        self.set_property("OverviewActive", GLib.Variant("b", False))
        self._wait_for(lambda: not self.get_property("OverviewActive"), "the overview closed")

    def _display(self):
        try:
            with open(os.path.join(self.dir, "display")) as f:
                number = f.read().strip()
        except FileNotFoundError:
            return None
        return ":" + number if number else None

    @property
    def env(self):
        """What a client in the shell's session has."""
        env = {"DBUS_SESSION_BUS_ADDRESS": self.address, "XDG_RUNTIME_DIR": self.runtime,
               "HOME": self.home, "XDG_CONFIG_HOME": os.path.join(self.home, ".config"),
               "XDG_CURRENT_DESKTOP": "GNOME", "PATH": "/usr/bin:/bin"}
        if self.session == "x11":
            # The shell's remote-desktop keys reach the server through XTest's slave: the host
            # is told that one is its device there.
            env.update({"DISPLAY": self._display(), "XDG_SESSION_TYPE": "x11",
                        "QUORVEL_TEST_X11_DEVICE": "Virtual core XTEST keyboard"})
        else:
            env["WAYLAND_DISPLAY"] = "wayland-0"
        return env

    def call(self, dest, path, iface, method, args=None, timeout=30000):
        # Long: while it starts on a busy computer the shell answers late.
        return self.bus.call_sync(dest, path, iface, method, args, None, 0, timeout, None)

    def _has_owner(self, name):
        _, GLib = _gi()
        return self.call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                         "NameHasOwner", GLib.Variant("(s)", (name,))).unpack()[0]

    def get_property(self, name):
        _, GLib = _gi()
        return self.call("org.gnome.Shell", "/org/gnome/Shell", "org.freedesktop.DBus.Properties",
                         "Get", GLib.Variant("(ss)", ("org.gnome.Shell", name))).unpack()[0]

    def set_property(self, name, value):
        _, GLib = _gi()
        self.call("org.gnome.Shell", "/org/gnome/Shell", "org.freedesktop.DBus.Properties", "Set",
                  GLib.Variant("(ssv)", ("org.gnome.Shell", name, value)))

    def ibus_ready(self):
        # Once ready, the shell sets IBus's global engine, and IBus starts its engine process
        # in the shell's session (ours: HOME is this shell's).
        want = ("HOME=" + self.home).encode()
        for pid in filter(str.isdigit, os.listdir("/proc")):
            try:
                with open("/proc/%s/cmdline" % pid, "rb") as f:
                    if not f.read().startswith(b"/usr/libexec/ibus-engine-simple"):
                        continue
                with open("/proc/%s/environ" % pid, "rb") as f:
                    if want in f.read().split(b"\0"):
                        return True
            except OSError:
                pass
        return False

    def gsettings(self, *args):
        return subprocess.run(["gsettings", *args], check=True, capture_output=True, text=True,
                              env=self.env, timeout=20).stdout.strip()

    def mru(self):
        """The shell's most-recently-used sources, as (type, id) pairs."""
        _, GLib = _gi()
        text = self.gsettings("get", "org.gnome.desktop.input-sources", "mru-sources")
        return [tuple(p) for p in GLib.Variant.parse(GLib.VariantType("a(ss)"), text).unpack()]

    def in_effect(self):
        """The source in effect: the first of mru-sources, or of the sources before any
        switch."""
        _, GLib = _gi()
        mru = self.mru()
        if mru:
            return mru[0]
        text = self.gsettings("get", "org.gnome.desktop.input-sources", "sources")
        return tuple(GLib.Variant.parse(GLib.VariantType("a(ss)"), text).unpack()[0])

    def _wait_for(self, found, what, timeout=60.0):
        deadline = time.monotonic() + timeout
        while not found():
            if self.proc.poll() is not None or time.monotonic() > deadline:
                raise AssertionError("GNOME Shell (status %s): no %s:\n%s"
                                     % (self.proc.poll(), what, self.log_text()))
            time.sleep(0.05)

    def log_text(self, tail=12000):
        with open(os.path.join(self.dir, "shell.log"), "rb") as f:
            text = f.read().decode("utf-8", "replace")
        return text if tail is None else text[-tail:]

    def _start_x_server(self):
        """The session's Xvfb (GLX on, for the shell's compositor), started outside the shell's
        PID namespace: an X server there cannot see the X servers of other tests, takes their
        display's lock for a stale one and its display number with it."""
        r, w = os.pipe()
        xserver = subprocess.Popen(
            ["Xvfb", "-displayfd", str(w), "-nolisten", "tcp", "-noreset", "-screen", "0",
             "1024x768x24", "+extension", "GLX"], pass_fds=(w,), stdout=self.log,
            stderr=subprocess.STDOUT)
        os.close(w)
        with os.fdopen(r) as f:
            number = f.readline().strip()
        with open(os.path.join(self.dir, "display"), "w") as f:
            f.write(number)
        return xserver

    def _stop(self):
        # --kill-child: the namespace's first process dies with unshare, and every process in
        # it with that one.
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait(timeout=10)
        if self.xserver is not None:
            if self.xserver.poll() is None:
                self.xserver.kill()
            self.xserver.wait(timeout=10)
        self.log.close()


class Feeder:
    """A remote-desktop session of the shell's that sends it keys: by hand (key) or, once
    follow() is called, every key record of a device file as it is written."""

    def __init__(self, test, shell):
        _, GLib = _gi()
        self.shell, self.GLib = shell, GLib
        # The shell's first session comes while it is still starting: on a busy computer that
        # takes it well over the usual half minute.
        self.session = shell.call("org.gnome.Mutter.RemoteDesktop", "/org/gnome/Mutter/RemoteDesktop",
                                  "org.gnome.Mutter.RemoteDesktop", "CreateSession",
                                  timeout=90000).unpack()[0]
        self._session("Start", timeout=90000)
        self.stopping = threading.Event()
        self.fed = 0  # bytes of the device file sent so far
        test.addCleanup(self.stop)
        self.thread = None

    def _session(self, method, args=None, timeout=30000):
        self.shell.call("org.gnome.Mutter.RemoteDesktop", self.session,
                        "org.gnome.Mutter.RemoteDesktop.Session", method, args, timeout)

    def key(self, code, down):
        self._session("NotifyKeyboardKeycode", self.GLib.Variant("(ub)", (code, down)))

    def follow(self, events):
        self.thread = threading.Thread(target=self._follow, args=(events,), daemon=True)
        self.thread.start()

    def _follow(self, events):
        with open(events, "rb") as f:
            pending = b""
            while not self.stopping.is_set():
                data = f.read(RECORD.size * 64)
                if not data:
                    time.sleep(0.002)
                    continue
                pending += data
                while len(pending) >= RECORD.size:
                    _, _, kind, code, value = RECORD.unpack_from(pending)
                    pending = pending[RECORD.size:]
                    if kind == EV_KEY and value in (0, 1):
                        self.key(code, value == 1)
                    self.fed += RECORD.size

    def caught_up(self, size):
        return self.fed >= size

    def stop(self):
        self.stopping.set()
        if self.thread is not None:
            self.thread.join(timeout=10)


if __name__ == "__main__":
    # By hand: the shell with us,ru, Super+Space twice, the mru order after each; "x11" as
    # the argument for an X11 session.
    class _T:
        GNOME_SESSION = sys.argv[1] if len(sys.argv) > 1 else "wayland"

        def addCleanup(self, f, *a):
            _T.cleanups.append((f, a))
    _T.cleanups = []
    try:
        shell = GnomeShell(_T(), [("org.gnome.desktop.input-sources", "sources",
                                   "[('xkb','us'),('xkb','ru')]")])
        for _ in range(2):
            shell.feeder.key(125, True)
            shell.feeder.key(57, True)
            shell.feeder.key(57, False)
            shell.feeder.key(125, False)
            time.sleep(1)
            print(shell.mru(), flush=True)
    finally:
        for f, a in reversed(_T.cleanups):
            f(*a)
