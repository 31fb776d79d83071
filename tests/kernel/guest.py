"""Boots the machine's own Debian kernel under qemu (software emulation) with an initramfs built
here, and runs shell commands in it over a second serial port.

The initramfs holds busybox (static), the kernel modules asked for with everything they depend
on (from the kernel's modules.dep), the programs asked for with the shared libraries ldd lists
and the dynamic loader, and any extra files or trees. The guest's network is qemu's user-mode
stack with `restrict=on` (the guest reaches nothing outside) and a single forward from a
127.0.0.1 port here to one guest port.

Channels: the first serial port (the kernel console) goes to a log file; the second is a
line protocol with a small shell agent in the guest: "ID COMMAND" in, the command's output
then "@@ID STATUS" out.
"""

import ctypes
import glob
import gzip
import lzma
import os
import re
import shutil
import signal
import socket
import struct
import subprocess
import time
import zlib

QEMU = "qemu-system-x86_64"
GUEST_PORT = 50808

INIT = r"""#!/bin/busybox sh
/bin/busybox mkdir -p /proc /sys /dev /tmp /usr/sbin
/bin/busybox --install -s /usr/bin
export PATH=/usr/bin:/usr/sbin:/bin:/sbin
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
mount -t tmpfs tmpfs /tmp
hostname quorvel-guest
for m in $(cat /etc/qv-boot-modules); do insmod /qv-modules/$m || echo "insmod $m failed"; done
ip link set lo up
ip link set eth0 up
ip addr add 10.0.2.15/24 dev eth0
ip route add default via 10.0.2.2
stty -F /dev/ttyS1 raw -echo
# The agent is not process 1: programs the tests start in the background end up as children
# of process 1, and their exits must neither interrupt the agent's reading of a command nor
# stay unreaped (a zombie still answers kill -0).
/usr/bin/qv-agent </dev/ttyS1 >/dev/ttyS1 2>&1 &
while :; do wait; sleep 1; done
"""

# Runs each command line in its own shell; output goes through a file so that background
# programs a command starts never write to the control port.
AGENT = r"""#!/bin/sh
echo "@@ready"
while IFS= read -r line; do
  id=${line%% *}
  sh -c "${line#* }" </dev/null >/tmp/.qv-agent.out 2>&1
  rc=$?
  cat /tmp/.qv-agent.out
  printf '\n@@%s %s\n' "$id" "$rc"
done
"""


class Unavailable(Exception):
    """This machine cannot boot the guest (no emulator or no kernel); the text says why."""


def _version_key(v):
    return [int(p) if p.isdigit() else p for p in re.split(r"[.\-+~]", v)]


def find_kernel():
    """(version, vmlinuz path) of the newest kernel image that has its modules installed.

    The running kernel (uname -r) is not the point: the image and its modules come from the
    linux-image package, whatever this machine itself runs."""
    found = []
    for image in glob.glob("/boot/vmlinuz-*"):
        version = image[len("/boot/vmlinuz-"):]
        if os.path.exists("/lib/modules/%s/modules.dep" % version):
            found.append(version)
    if not found:
        raise Unavailable("no /boot/vmlinuz-* with its /lib/modules/<version>/modules.dep "
                          "(install linux-image-amd64: scripts/install-deps.sh)")
    version = max(found, key=_version_key)
    image = "/boot/vmlinuz-" + version
    if not os.access(image, os.R_OK):
        raise Unavailable("%s is not readable by this user" % image)
    return version, image


# Compressed payloads a bzImage may carry, by their leading bytes.
_PAYLOADS = ((b"\xfd7zXZ\x00", "xz"), (b"\x1f\x8b\x08", "gzip"), (b"\x28\xb5\x2f\xfd", "zstd"))
_XEN_ELFNOTE_PHYS32_ENTRY = 18


def _has_pvh_entry(elf):
    """True when a 64-bit little-endian ELF kernel carries the Xen PVH entry note, which lets
    qemu start it directly, without the compressed image's own decompressor."""
    if elf[:4] != b"\x7fELF" or elf[4] != 2 or elf[5] != 1:
        return False
    phoff, = struct.unpack_from("<Q", elf, 0x20)
    phentsize, phnum = struct.unpack_from("<HH", elf, 0x36)
    for i in range(phnum):
        p_type, _, p_offset, _, _, p_filesz = struct.unpack_from("<IIQQQQ", elf, phoff + i * phentsize)
        if p_type != 4:  # PT_NOTE
            continue
        off, end = p_offset, p_offset + p_filesz
        while off + 12 <= end:
            namesz, descsz, ntype = struct.unpack_from("<III", elf, off)
            name = elf[off + 12:off + 12 + namesz].rstrip(b"\0")
            if name == b"Xen" and ntype == _XEN_ELFNOTE_PHYS32_ENTRY:
                return True
            off += 12 + (namesz + 3) // 4 * 4 + (descsz + 3) // 4 * 4
    return False


def boot_image(vmlinuz, cache_dir):
    """The kernel file to hand to qemu: the image's uncompressed ELF kernel when it can be
    started directly (kept in cache_dir, as unpacking it costs seconds), else the image.

    Emulated, the image's own decompressor takes 20-30 s of a boot that is otherwise about
    ten seconds long."""
    st = os.stat(vmlinuz)
    cached = os.path.join(cache_dir, "vmlinux-%s-%d-%d" % (os.path.basename(vmlinuz), st.st_size,
                                                          st.st_mtime_ns))
    if os.path.exists(cached):
        return cached
    with open(vmlinuz, "rb") as f:
        data = f.read()
    for magic, kind in _PAYLOADS:
        at = data.find(magic)
        if at < 0:
            continue
        try:
            if kind == "xz":
                elf = lzma.LZMADecompressor().decompress(data[at:])
            elif kind == "gzip":
                elf = zlib.decompressobj(16 + zlib.MAX_WBITS).decompress(data[at:])
            else:
                elf = subprocess.run(["zstd", "-dc"], input=data[at:], capture_output=True).stdout
        except (lzma.LZMAError, zlib.error, OSError):
            continue
        if _has_pvh_entry(elf):
            os.makedirs(cache_dir, exist_ok=True)
            tmp = cached + ".%d.tmp" % os.getpid()
            with open(tmp, "wb") as f:
                f.write(elf)
            os.replace(tmp, cached)
            return cached
    return vmlinuz


def find_qemu():
    path = shutil.which(QEMU)
    if not path:
        raise Unavailable("%s is missing (install qemu-system-x86: scripts/install-deps.sh)" % QEMU)
    return path


def _module_name(path):
    base = os.path.basename(path)
    return base.split(".ko")[0].replace("-", "_")


def module_closure(version, names):
    """Module files (relative to /lib/modules/VERSION) in a load order that puts every
    module after the modules it depends on."""
    root = "/lib/modules/" + version
    deps = {}
    by_name = {}
    with open(os.path.join(root, "modules.dep")) as f:
        for line in f:
            path, _, rest = line.partition(":")
            deps[path] = rest.split()
            by_name[_module_name(path)] = path
    order = []

    def visit(path):
        if path in order:
            return
        for d in deps.get(path, []):
            visit(d)
        order.append(path)

    for n in names:
        key = n.replace("-", "_")
        if key not in by_name:
            raise Unavailable("kernel %s has no module %s (built in or missing)" % (version, n))
        visit(by_name[key])
    return order


def read_module(path):
    """A module's bytes, decompressed (busybox insmod loads plain .ko files only)."""
    with open(path, "rb") as f:
        data = f.read()
    if path.endswith(".xz"):
        return lzma.decompress(data)
    if path.endswith(".gz"):
        return gzip.decompress(data)
    if path.endswith(".zst"):
        return subprocess.run(["zstd", "-dc", path], check=True, capture_output=True).stdout
    return data


def shared_libraries(program):
    """Absolute paths of the libraries and the dynamic loader that ldd lists for a program."""
    out = subprocess.run(["ldd", program], capture_output=True, text=True)
    if out.returncode != 0:
        return []  # a static program
    libs = []
    for line in out.stdout.splitlines():
        m = re.search(r"=>\s+(/\S+)", line) or re.match(r"\s*(/\S+)\s+\(", line)
        if m:
            libs.append(m.group(1))
    return libs


class Initramfs:
    """A tree in a directory, packed as a newc cpio archive (uncompressed: the kernel
    unpacks it without a decompressor, which is quicker under emulation)."""

    # Top-level links of a merged-/usr system, kept so that every path a program or ldd
    # names resolves in the guest as it does here.
    MERGED = ("bin", "sbin", "lib", "lib64")

    def __init__(self, root):
        self.root = root
        os.makedirs(root)
        for d in ("usr/bin", "usr/sbin", "usr/lib", "usr/lib64", "etc", "qv-modules"):
            os.makedirs(os.path.join(root, d), exist_ok=True)
        for d in self.MERGED:
            os.symlink("usr/" + d, os.path.join(root, d))

    def _dest(self, guest_path):
        return os.path.join(self.root, guest_path.lstrip("/"))

    def write(self, guest_path, data, mode=0o644):
        dest = self._dest(guest_path)
        os.makedirs(os.path.dirname(dest), exist_ok=True)
        with open(dest, "wb" if isinstance(data, bytes) else "w") as f:
            f.write(data)
        os.chmod(dest, mode)

    def _canonical(self, path):
        """The path as the guest's merged /usr sees it."""
        parts = path.lstrip("/").split("/", 1)
        if parts[0] in self.MERGED and len(parts) == 2:
            return "/usr/%s/%s" % (parts[0], parts[1])
        return path

    def copy(self, host_path, guest_path=None):
        """Copies a file to the same path in the guest, or to guest_path. A file that is
        itself a link (a library's soname, the loader) keeps being one: its target is copied
        and the link made."""
        guest = self._canonical(guest_path or host_path)
        dest = self._dest(guest)
        if os.path.lexists(dest):
            return
        os.makedirs(os.path.dirname(dest), exist_ok=True)
        real = os.path.realpath(host_path)
        if guest_path is None and os.path.islink(host_path):
            self.copy(real)
            os.symlink(self._canonical(real), dest)
        else:
            shutil.copy2(real, dest)

    def program(self, host_path, guest_path=None):
        """A program with its shared libraries and loader."""
        self.copy(host_path, guest_path)
        os.chmod(self._dest(self._canonical(guest_path or host_path)), 0o755)
        for lib in shared_libraries(host_path):
            self.copy(lib)

    def tree(self, host_dir):
        for dirpath, _, files in os.walk(host_dir):
            for name in files:
                self.copy(os.path.join(dirpath, name))

    def pack(self, archive):
        names = []
        for dirpath, dirs, files in os.walk(self.root):
            for n in dirs + files:
                names.append(os.path.relpath(os.path.join(dirpath, n), self.root))
        names.sort()
        with open(archive, "wb") as out:
            subprocess.run(["cpio", "--quiet", "-o", "-H", "newc", "-R", "0:0"], cwd=self.root,
                           input="\n".join(names).encode(), stdout=out, check=True)


def build_initramfs(workdir, version, boot_modules, later_modules, programs, trees=()):
    """Builds WORKDIR/initramfs.cpio. `boot_modules` are loaded by init; `later_modules` are
    only placed in /qv-modules (with their dependencies) for a test to load. `programs` maps
    guest paths to programs here."""
    fs = Initramfs(os.path.join(workdir, "root"))
    busybox = shutil.which("busybox") or "/bin/busybox"
    if not os.path.exists(busybox):
        raise Unavailable("busybox is missing (install busybox-static: scripts/install-deps.sh)")
    fs.program(busybox, "/bin/busybox")
    fs.write("/init", INIT, 0o755)
    fs.write("/usr/bin/qv-agent", AGENT, 0o755)
    fs.write("/etc/passwd", "root:x:0:0:root:/root:/bin/sh\n")
    fs.write("/etc/group", "root:x:0:\n")
    root = "/lib/modules/" + version
    boot = module_closure(version, boot_modules)
    for rel in boot + module_closure(version, later_modules):
        fs.write("/qv-modules/%s.ko" % _module_name(rel), read_module(os.path.join(root, rel)))
    fs.write("/etc/qv-boot-modules", "".join("%s.ko\n" % _module_name(r) for r in boot))
    for guest_path, host_path in programs.items():
        fs.program(host_path, guest_path)
    for t in trees:
        fs.tree(t)
    archive = os.path.join(workdir, "initramfs.cpio")
    fs.pack(archive)
    shutil.rmtree(fs.root)
    return archive


def _die_with_parent():
    """Ends the emulator with the test process, however that ends (a timeout's kill too)."""
    PR_SET_PDEATHSIG = 1
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGKILL)


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


class Guest:
    """One booted guest; `run` executes a shell command line in it."""

    def __init__(self, workdir, kernel, initramfs, memory_mb=512, boot_timeout=180, kernel_args=""):
        self.workdir = workdir
        self.console = os.path.join(workdir, "console.log")
        self.port = free_port()
        control = os.path.join(workdir, "control.sock")
        self.argv = [
            find_qemu(), "-nographic", "-nodefaults", "-no-reboot", "-accel", "tcg",
            "-m", str(memory_mb), "-smp", "1",
            "-kernel", kernel, "-initrd", initramfs,
            "-append", ("console=ttyS0 quiet panic=-1 rdinit=/init " + kernel_args).strip(),
            "-netdev", "user,id=net,restrict=on,hostfwd=tcp:127.0.0.1:%d-:%d" % (self.port, GUEST_PORT),
            # No network boot ROM: the firmware would start it and wait at its prompt.
            "-device", "e1000,netdev=net,romfile=",
            "-serial", "file:" + self.console,
            "-chardev", "socket,id=control,path=%s,server=on,wait=on" % control,
            "-serial", "chardev:control",
            "-monitor", "none",
        ]
        self.started = time.monotonic()
        self.log = open(os.path.join(workdir, "qemu.log"), "wb")
        self.proc = subprocess.Popen(self.argv, stdin=subprocess.DEVNULL, stdout=self.log,
                                     stderr=subprocess.STDOUT, preexec_fn=_die_with_parent)
        self.sock = None
        self.buf = b""
        self.next_id = 1
        try:
            self._connect(control, boot_timeout)
        except BaseException:
            self.close()
            raise

    def _connect(self, control, boot_timeout):
        deadline = time.monotonic() + 30
        while self.sock is None:
            try:
                s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                s.connect(control)
                self.sock = s
            except (FileNotFoundError, ConnectionRefusedError):
                s.close()
                if self.proc.poll() is not None or time.monotonic() > deadline:
                    raise AssertionError("qemu did not open its control port:\n" + self.diagnostics())
                time.sleep(0.05)
        self._read_until(b"@@ready\n", boot_timeout)
        self.boot_seconds = time.monotonic() - self.started

    def diagnostics(self):
        out = []
        for name in ("qemu.log", "console.log"):
            try:
                with open(os.path.join(self.workdir, name), "rb") as f:
                    out.append("--- %s ---\n%s" % (name, f.read()[-6000:].decode("utf-8", "replace")))
            except OSError:
                pass
        return "\n".join(out)

    def _read_until(self, marker, timeout):
        deadline = time.monotonic() + timeout
        while marker not in self.buf:
            left = deadline - time.monotonic()
            if left <= 0 or self.proc.poll() is not None:
                raise AssertionError("no %r from the guest; received %r\n%s"
                                     % (marker, self.buf[-2000:], self.diagnostics()))
            self.sock.settimeout(min(left, 1.0))
            try:
                chunk = self.sock.recv(65536)
            except socket.timeout:
                continue
            if not chunk:
                raise AssertionError("the guest's control port closed\n" + self.diagnostics())
            self.buf += chunk
        before, _, self.buf = self.buf.partition(marker)
        return before

    def run(self, command, timeout=60):
        """(status, output) of one shell command line in the guest."""
        if "\n" in command:
            raise ValueError("one line only")
        ident = self.next_id
        self.next_id += 1
        self.sock.sendall(("%d %s\n" % (ident, command)).encode())
        out = self._read_until(("@@%d " % ident).encode(), timeout)
        status = self._read_until(b"\n", 10)
        if not out.endswith(b"\n"):
            raise AssertionError("garbled control output: %r" % out)
        return int(status), out[:-1].decode("utf-8", "replace")

    def check(self, command, timeout=60):
        """Output of a command that must succeed."""
        status, out = self.run(command, timeout)
        if status != 0:
            raise AssertionError("guest command failed (%d): %s\n%s" % (status, command, out))
        return out

    def cpu_seconds(self):
        """Processor time the emulator has used so far (what the guest costs, whatever else
        the machine runs)."""
        with open("/proc/%d/stat" % self.proc.pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

    def close(self):
        """Stops the emulator (the guest's memory is all there is to throw away)."""
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait(timeout=30)
        if self.sock:
            self.sock.close()
        self.log.close()
