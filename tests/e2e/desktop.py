"""A private desktop for end-to-end tests: an X server (Xvfb), a session bus on a socket in a
temporary directory, and the programs users run on them (a panel with its own
StatusNotifierWatcher, a notification daemon). Every program logs to its own file; `report()`
gathers those files so a failing check can say what the panels and daemons printed.

The test runs inside the private network namespace of tests/e2e/netns-run, and so do the X
server and the bus: nothing here is reachable from outside the test.
"""

import os
import re
import select
import shutil
import signal
import subprocess
import tempfile
import time

import hostrun

WATCHER = "org.kde.StatusNotifierWatcher"
WATCHER_PATH = "/StatusNotifierWatcher"
SYSTEM_SERVICES = "/usr/share/dbus-1/services"

# The panel programs and the processes they need, as a fresh machine gets them from
# scripts/install-deps.sh.
PANEL_PROGRAMS = {
    "lxqt": ["lxqt-panel"],
    "xfce": ["xfce4-panel", os.path.join(SYSTEM_SERVICES, "org.xfce.Xfconf.service")],
}
TOOLS = ["Xvfb", "dbus-daemon", "gdbus", "xdotool", "import", "xwininfo"]

# Both panels sit at the top of the screen, the whole width, this many pixels high.
PANEL_SIZE = 32

LXQT_PANEL_CONF = """[General]
__userfile__=true
panels=panel1

[panel1]
plugins=statusnotifier
position=Top
desktop=0
alignment=-1
panelSize=%(size)d
iconSize=22
lineCount=1
width=100
width-percent=true
hidable=false
lockPanel=true

[statusnotifier]
type=statusnotifier
alignment=Left
"""

XFCE_PANEL_XML = """<?xml version="1.0" encoding="UTF-8"?>
<channel name="xfce4-panel" version="1.0">
  <property name="configver" type="int" value="2"/>
  <property name="panels" type="array">
    <value type="int" value="1"/>
    <property name="panel-1" type="empty">
      <property name="position" type="string" value="p=6;x=0;y=0"/>
      <property name="length" type="uint" value="100"/>
      <property name="position-locked" type="bool" value="true"/>
      <property name="size" type="uint" value="%(size)d"/>
      <property name="icon-size" type="uint" value="22"/>
      <property name="plugin-ids" type="array">
        <value type="int" value="1"/>
      </property>
    </property>
  </property>
  <property name="plugins" type="empty">
    <property name="plugin-1" type="string" value="systray"/>
  </property>
</channel>
"""


# The session bus starts only the services a test names: a panel must not get an
# accessibility bus, a file-system daemon or a notification daemon drawn on the screen just
# because the machine has one installed.
BUS_CONFIG = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>%(address)s</listen>
  <keep_umask/>
  <auth>EXTERNAL</auth>
  <servicedir>%(services)s</servicedir>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
  <limit name="service_start_timeout">120000</limit>
</busconfig>
"""
def missing_programs(names):
    return [n for n in names if not (shutil.which(n) or os.path.exists(n))]


class Image:
    """A screenshot: width, height and 8-bit RGB rows."""

    def __init__(self, width, height, rgb):
        self.width, self.height, self.rgb = width, height, rgb

    def find(self, colour, tolerance, top=0, bottom=None):
        """The pixels between rows top and bottom (exclusive) whose every channel is within
        `tolerance` of `colour`."""
        bottom = self.height if bottom is None else min(bottom, self.height)
        lo = [max(0, c - tolerance) for c in colour]
        hi = [min(255, c + tolerance) for c in colour]
        hits = []
        for y in range(top, bottom):
            row = self.rgb[y * self.width * 3:(y + 1) * self.width * 3]
            for x in range(self.width):
                r, g, b = row[3 * x], row[3 * x + 1], row[3 * x + 2]
                if lo[0] <= r <= hi[0] and lo[1] <= g <= hi[1] and lo[2] <= b <= hi[2]:
                    hits.append((x, y))
        return hits

    def lit_rows(self, top=0, bottom=None):
        """How many rows between top and bottom have a pixel that is not black."""
        bottom = self.height if bottom is None else min(bottom, self.height)
        black = bytes(self.width * 3)
        return sum(1 for y in range(top, bottom)
                   if self.rgb[y * self.width * 3:(y + 1) * self.width * 3] != black)


def parse_ppm(data):
    """Decodes a binary PPM (P6, maxval 255) as ImageMagick writes it."""
    fields = []
    pos = 0
    while len(fields) < 4:
        while data[pos:pos + 1].isspace():
            pos += 1
        if data[pos:pos + 1] == b"#":
            pos = data.index(b"\n", pos) + 1
            continue
        end = pos
        while not data[end:end + 1].isspace():
            end += 1
        fields.append(data[pos:end])
        pos = end
    if fields[0] != b"P6" or fields[3] != b"255":
        raise AssertionError("unexpected screenshot format %r" % fields)
    width, height = int(fields[1]), int(fields[2])
    rgb = data[pos + 1:pos + 1 + width * height * 3]
    if len(rgb) != width * height * 3:
        raise AssertionError("short screenshot: %d bytes for %dx%d" % (len(rgb), width, height))
    return Image(width, height, rgb)


def poll(condition, timeout, what, report=lambda: "", interval=0.1):
    """Calls condition() until it returns something true, and returns that. On timeout fails
    with `what` and the report of the programs involved."""
    deadline = time.monotonic() + timeout
    while True:
        got = condition()
        if got:
            return got
        if time.monotonic() > deadline:
            raise AssertionError("timed out after %.0f s waiting for %s\n%s" % (timeout, what, report()))
        time.sleep(interval)


class Desktop:
    """Xvfb and a session bus, plus programs started on them with `spawn`."""

    def __init__(self, width=800, height=600):
        self.dir = tempfile.mkdtemp(prefix="qv-desk-")
        self.width, self.height = width, height
        self.procs = []  # (name, Popen, log path), in start order
        self.home = os.path.join(self.dir, "home")
        self.config = os.path.join(self.home, ".config")
        runtime = os.path.join(self.dir, "runtime")
        for d in (self.home, self.config, runtime):
            os.makedirs(d, mode=0o700, exist_ok=True)
        self.env = {
            "PATH": "/usr/bin:/bin",
            "HOME": self.home,
            "XDG_CONFIG_HOME": self.config,
            "XDG_CACHE_HOME": os.path.join(self.home, ".cache"),
            "XDG_DATA_HOME": os.path.join(self.home, ".local", "share"),
            "XDG_RUNTIME_DIR": runtime,
            "LANG": "C.UTF-8",
            "TZ": "UTC",
            # No accessibility bus: it is not what is tested and would only add processes.
            "NO_AT_BRIDGE": "1",
            "QT_ACCESSIBILITY": "0",
            "QT_QPA_PLATFORM": "xcb",
            "QT_STYLE_OVERRIDE": "Fusion",
            "GDK_BACKEND": "x11",
            # Screenshots on a loaded two-core machine: one thread is as fast and disturbs less.
            "MAGICK_THREAD_LIMIT": "1",
        }
        try:
            self._start_x()
            self._start_bus()
        except BaseException:
            self.close()
            raise

    # -- programs --------------------------------------------------------------

    def spawn(self, name, argv, env=None, **kwargs):
        """Starts a program of the desktop in its own process group, its output in a log."""
        log = os.path.join(self.dir, "%s.%d.log" % (name, len(self.procs)))
        full_env = dict(self.env)
        full_env.update(env or {})
        with open(log, "wb") as out:
            p = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT,
                                 env=full_env, start_new_session=True, **kwargs)
        self.procs.append((name, p, log))
        return p

    def stop(self, proc, timeout=10):
        """Ends a program started by `spawn`, with everything it started in its group."""
        if proc.poll() is None:
            try:
                os.killpg(proc.pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
            try:
                proc.wait(timeout=timeout)
            except subprocess.TimeoutExpired:
                pass
        try:
            os.killpg(proc.pid, signal.SIGKILL)  # helpers the program left behind
        except ProcessLookupError:
            pass
        if proc.poll() is None:
            proc.wait(timeout=timeout)

    def host_env(self):
        """What a host started on this desktop needs to find the session bus and display."""
        return {k: self.env[k] for k in ("DBUS_SESSION_BUS_ADDRESS", "DISPLAY") if k in self.env}

    def report(self, host=None):
        """The logs of every program of the desktop (and what `host` printed), for a failure
        message."""
        parts = []
        for name, p, log in self.procs:
            try:
                with open(log, "rb") as f:
                    text = f.read()[-6000:].decode("utf-8", "replace")
            except OSError:
                text = "(no log)"
            state = "running" if p.poll() is None else "exited with %s" % p.returncode
            parts.append("--- %s (pid %d, %s):\n%s" % (name, p.pid, state, text.rstrip()))
        if host is not None:
            parts.append("--- host output:\n" + "\n".join(host.messages()[-60:]))
            with host.cond:
                parts.append("--- host errors:\n" + "\n".join(host.stderr_lines[-40:]))
        return "\n".join(parts)

    def close(self):
        for _, p, _ in reversed(self.procs):
            self.stop(p)
        shutil.rmtree(self.dir, ignore_errors=True)

    def _start_x(self):
        read_end, write_end = os.pipe()
        try:
            self.xvfb = self.spawn("Xvfb", ["Xvfb", "-displayfd", str(write_end), "-screen", "0",
                                            "%dx%dx24" % (self.width, self.height),
                                            "-nolisten", "tcp", "-noreset"],
                                   pass_fds=(write_end,))
            os.close(write_end)
            write_end = -1
            # Xvfb writes the display number it took once it accepts clients.
            got = b""
            deadline = time.monotonic() + 60
            while not got.endswith(b"\n"):
                left = deadline - time.monotonic()
                ready, _, _ = select.select([read_end], [], [], max(0, left))
                chunk = os.read(read_end, 16) if ready else b""
                if not chunk:
                    raise AssertionError("Xvfb did not start\n" + self.report())
                got += chunk
        finally:
            os.close(read_end)
            if write_end >= 0:
                os.close(write_end)
        self.env["DISPLAY"] = ":" + got.decode().strip()

    def _start_bus(self):
        path = os.path.join(self.dir, "bus")
        self.bus = "unix:path=" + path
        self.services = os.path.join(self.dir, "services")
        os.makedirs(self.services)
        conf = os.path.join(self.dir, "bus.conf")
        with open(conf, "w") as f:
            f.write(BUS_CONFIG % {"services": self.services, "address": self.bus})
        self.bus_daemon = self.spawn("dbus-daemon", ["dbus-daemon", "--config-file=" + conf, "--nofork"])

        def up():
            if self.bus_daemon.poll() is not None:
                raise AssertionError("the session bus did not start\n" + self.report())
            return os.path.exists(path)
        poll(up, 30, "the session bus", self.report)
        self.env["DBUS_SESSION_BUS_ADDRESS"] = self.bus

    def allow_service(self, name):
        """Lets the bus start the installed service `name` on demand."""
        shutil.copy(os.path.join(SYSTEM_SERVICES, name + ".service"), self.services)

    # -- session bus -----------------------------------------------------------

    def gdbus(self, *args, check=True):
        try:
            return hostrun.gdbus(self.bus, *args)
        except AssertionError as e:
            if check:
                raise AssertionError("%s\n%s" % (e, self.report()))
            return None

    def names(self):
        out = self.gdbus("--dest", "org.freedesktop.DBus", "--object-path", "/org/freedesktop/DBus",
                         "--method", "org.freedesktop.DBus.ListNames")
        return re.findall(r"'([^']*)'", out)

    def bus_name_of(self, pid, timeout=30):
        """The unique bus name of the connection that process `pid` opened."""
        return hostrun.bus_name_of(self.bus, pid, timeout)

    def watcher_items(self):
        """The items the StatusNotifierWatcher on the bus holds (None while there is none)."""
        out = self.gdbus("--dest", WATCHER, "--object-path", WATCHER_PATH, "--method",
                         "org.freedesktop.DBus.Properties.Get", WATCHER,
                         "RegisteredStatusNotifierItems", check=False)
        return None if out is None else re.findall(r"'([^']*)'", out)

    def menu_item_id(self, name, label, timeout=60):
        """The id of the entry `label` in the menu of bus name `name`, once it is there."""
        return hostrun.menu_item_id(self.bus, name, label, timeout)

    def menu_click(self, name, label):
        """Sends the "clicked" event a panel sends when the entry `label` is chosen."""
        hostrun.menu_click(self.bus, name, label)

    # -- panels ----------------------------------------------------------------

    def start_panel(self, kind):
        """Starts the panel `kind` ("lxqt" or "xfce") with only its status-notifier area,
        at the top of the screen, the whole width, PANEL_SIZE pixels high."""
        if kind == "lxqt":
            os.makedirs(os.path.join(self.config, "lxqt"), exist_ok=True)
            with open(os.path.join(self.config, "lxqt", "panel.conf"), "w") as f:
                f.write(LXQT_PANEL_CONF % {"size": PANEL_SIZE})
            argv = ["lxqt-panel"]
        elif kind == "xfce":
            # The panel reads its settings through xfconfd, which the bus starts on demand
            # with the bus's environment, so it finds this file under XDG_CONFIG_HOME.
            self.allow_service("org.xfce.Xfconf")
            d = os.path.join(self.config, "xfce4", "xfconf", "xfce-perchannel-xml")
            os.makedirs(d, exist_ok=True)
            with open(os.path.join(d, "xfce4-panel.xml"), "w") as f:
                f.write(XFCE_PANEL_XML % {"size": PANEL_SIZE})
            # There is no window manager; without this the panel waits for one first.
            argv = ["xfce4-panel", "--disable-wm-check"]
        else:
            raise ValueError(kind)
        return self.spawn(kind + "-panel", argv)

    # -- screen and input ------------------------------------------------------

    def screenshot(self):
        p = subprocess.run(["import", "-window", "root", "-depth", "8", "ppm:-"], capture_output=True,
                           env=self.env, timeout=60)
        if p.returncode != 0:
            raise AssertionError("import failed: %s" % p.stderr.decode("utf-8", "replace"))
        return parse_ppm(p.stdout)

    def xdotool(self, *args):
        p = subprocess.run(["xdotool", *args], capture_output=True, text=True, env=self.env, timeout=30)
        if p.returncode != 0:
            raise AssertionError("xdotool %s failed: %s" % (args, p.stderr))
        return p.stdout

    def window_geometry(self, name):
        """(x, y, width, height) of the largest top-level window called `name`, or None."""
        p = subprocess.run(["xwininfo", "-root", "-children"], capture_output=True, text=True,
                           env=self.env, timeout=30)
        found = []
        for line in p.stdout.splitlines():
            m = re.search(r'"%s": \(.*\)\s+(\d+)x(\d+)\+(-?\d+)\+(-?\d+)' % re.escape(name), line)
            if m:
                w, h, x, y = (int(v) for v in m.groups())
                found.append((w * h, (x, y, w, h)))
        return max(found)[1] if found else None
