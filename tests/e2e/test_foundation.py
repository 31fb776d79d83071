"""End-to-end checks of the host process: command line, log, listener and plain JSON lines."""

import os
import shutil
import signal
import subprocess
import re
import socket
import stat
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import hostrun  # noqa: E402

BINARY = None


def files_under(d):
    return sorted(os.path.relpath(os.path.join(r, f), d) for r, _, fs in os.walk(d) for f in fs)


class CommandLine(unittest.TestCase):
    def test_version_prints_one_line_and_creates_nothing(self):
        status, out, err, d = hostrun.run(BINARY, ["-version"], env={"QUORVEL_HOST_LOG": "/tmp/qv-never.log"})
        self.assertEqual((status, out, err), (0, "Quorvel Host for Linux 1.1.1\n", ""))
        self.assertEqual(files_under(d), [])
        self.assertFalse(os.path.exists("/tmp/qv-never.log"))

    def test_exit_statuses(self):
        cases = [
            (["-h"], 0, "Usage of"),
            (["-help"], 0, "Usage of"),
            (["--version=true"], 0, "Quorvel Host for Linux 1.1.1"),
            (["-bogus"], 2, None),
            (["-version=maybe"], 2, None),
            (["-version=1"], 2, None),
            (["--version=T"], 2, None),
            (["-layout"], 2, None),
            (["-version", "stop-here"], 2, None),  # a word without a dash is refused
        ]
        for args, want, stdout_has in cases:
            with self.subTest(args=args):
                status, out, err, _ = hostrun.run(BINARY, args)
                self.assertEqual(status, want)
                if stdout_has:
                    self.assertIn(stdout_has, out)
                if want == 2:
                    lines = err.splitlines()
                    self.assertGreaterEqual(len(lines), 2)
                    self.assertTrue(lines[1].startswith("Usage of"), err)
                    for opt in ("-devices", "-forget-all", "-layout string", "-version", "-no-tray", "-tray"):
                        self.assertIn("  " + opt + "\n", err)

    def test_unknown_option_error_line(self):
        status, _, err, _ = hostrun.run(BINARY, ["--frobnicate"])
        self.assertEqual(status, 2)
        self.assertEqual(err.splitlines()[0], "flag provided but not defined: -frobnicate")

    def test_headless_without_device_node_exits_1_before_listening(self):
        # Without a node the module is not loaded; a node that cannot be opened for another reason
        # (here a directory) gets no advice of a cause, only where to read on.
        for node, cause, error in (("/nonexistent/uinput", "module", "no such file or directory"),
                                   ("/", "other", "is a directory")):
            with self.subTest(node=node):
                status, out, err, _ = hostrun.run(BINARY, ["-no-tray"], env={"QUORVEL_SIM_UINPUT": node})
                self.assertEqual(status, 1)
                console = [l for l in out.splitlines() if not re.match(r"^\d{4}/", l)]
                self.assertEqual(console, [])
                self.assertEqual(err.splitlines(), ["Could not open /dev/uinput: open %s: %s" % (node, error)]
                                 + hostrun.uinput_advice(BINARY, cause))
                self.assertNotIn("Listening on port", out)


class LogFile(unittest.TestCase):
    def test_log_file_is_created_0600_and_appended(self):
        host = hostrun.Host(BINARY)
        try:
            log = os.path.join(host.dir, "host.log")
            with open(log, "w") as f:
                f.write("earlier line\n")
            os.chmod(log, 0o644)
            host.stop()
            h2 = hostrun.Host(BINARY, env={"QUORVEL_HOST_LOG": log}, workdir=host.dir)
            h2.wait_listening()
            h2.stop()
            with open(log) as f:
                text = f.read()
            self.assertTrue(text.startswith("earlier line\n"))
            self.assertRegex(text, r"\n\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} Quorvel Host for Linux 1\.1\.1\n")
            fresh = os.path.join(host.dir, "fresh.log")
            h3 = hostrun.Host(BINARY, env={"QUORVEL_HOST_LOG": fresh}, workdir=host.dir)
            h3.wait_listening()
            h3.stop()
            self.assertEqual(stat.S_IMODE(os.stat(fresh).st_mode), 0o600)
        finally:
            host.cleanup()

    def test_unopenable_log_goes_to_stderr_and_host_keeps_going(self):
        host = hostrun.Host(BINARY, env={"QUORVEL_HOST_LOG": "/nonexistent-dir/host.log"})
        try:
            host.wait_listening()
            with host.cond:
                err = list(host.stderr_lines)
            self.assertEqual(err, ["could not open QUORVEL_HOST_LOG /nonexistent-dir/host.log: "
                                   "open /nonexistent-dir/host.log: no such file or directory"])
        finally:
            host.cleanup()


class Lines(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.host = hostrun.Host(BINARY)
        cls.host.wait_listening()

    @classmethod
    def tearDownClass(cls):
        cls.host.cleanup()

    def test_listens_on_the_default_port(self):
        self.assertEqual(self.host.port, 50808)

    def test_ping_with_crlf_and_without_final_lf(self):
        for payload in (b'{"t":"ping"}\r\n', b'{"t":"ping"}\n', b'{"t":"ping"}'):
            with self.subTest(payload=payload):
                s = self.host.connect()
                s.sendall(payload)
                if not payload.endswith(b"\n"):
                    s.shutdown(socket.SHUT_WR)
                self.assertEqual(hostrun.read_line(s), b'{"t":"pong"}')
                s.close()

    def test_undecodable_lines_are_skipped(self):
        s = self.host.connect()
        s.sendall(b'not json\n\n{"t":5}\n{"t":"text","del":"2"}\n{"t":"ping"}\n')
        self.assertEqual(hostrun.read_line(s), b'{"t":"pong"}')
        s.close()

    def test_legacy_greeting_bytes(self):
        s = self.host.connect()
        s.sendall(b'{"t":"hello","name":"Old <Phone>","v":1}\n')
        line = hostrun.read_line(s).decode()
        m = re.fullmatch(r'\{"hid":"([0-9a-f]{32})","name":"(.*)","os":"linux","qv":1,"t":"hi","v":2\}', line)
        self.assertIsNotNone(m, line)
        self.assertEqual(m.group(2), socket.gethostname())
        # Input after a legacy greeting is dropped, with its log line, and never answered.
        s.sendall(b'{"t":"key","c":"a"}\n{"t":"ping"}\n')
        self.assertEqual(hostrun.read_line(s), b'{"t":"pong"}')
        s.close()
        self.host.wait_line("QV1: Old <Phone> connected without QV1 — refusing input until it pairs")
        self.host.wait_line("  Old <Phone> connected with an app that predates pairing. Update the phone app; "
                            "nothing will be typed until it pairs.")
        self.host.wait_line("QV1: dropped a message from an unauthenticated connection")

    def test_longest_line_is_read_and_one_more_byte_ends_the_connection(self):
        base = b'{"t":"ping","z":"'
        tail = b'"}'
        longest = base + b"x" * (1048575 - len(base) - len(tail)) + tail
        self.assertEqual(len(longest), 1048575)
        self.host.settle()
        before_disc = self.host.count("Phone disconnected.")
        s = self.host.connect()
        s.sendall(longest + b"\n")
        self.assertEqual(hostrun.read_line(s, timeout=20), b'{"t":"pong"}')
        s.close()
        self.host.wait_for(lambda m: self.host.count("Phone disconnected.") > before_disc, what="disconnect")

        before_disc = self.host.count("Phone disconnected.")
        before_all = len(self.host.messages())
        s = self.host.connect()
        too_long = base + b"x" * (1048576 - len(base) - len(tail)) + tail
        try:
            s.sendall(too_long + b'\n{"t":"ping"}\n')
        except (BrokenPipeError, ConnectionResetError):
            pass
        self.assertIn(hostrun.read_line(s, timeout=20), (None, b""))
        s.close()
        self.host.wait_for(lambda m: self.host.count("Phone disconnected.") > before_disc, what="disconnect")
        new = self.host.messages()[before_all:]
        self.assertEqual([m for m in new if not m.startswith("Phone connected: ")], ["Phone disconnected."])

    def test_connected_line_names_the_peer(self):
        s = self.host.connect()
        port = s.getsockname()[1]
        self.host.wait_line("Phone connected: 127.0.0.1:%d" % port)
        s.close()
        s6 = socket.create_connection(("::1", self.host.port), timeout=10)
        port6 = s6.getsockname()[1]
        self.host.wait_line("Phone connected: [::1]:%d" % port6)
        s6.close()


def count_syscalls(pid, name, seconds):
    """How many times the process (all its threads) made the system call during `seconds`, and
    how many of those failed."""
    if shutil.which("strace") is None:
        raise unittest.SkipTest("strace is not installed")
    p = subprocess.Popen(["strace", "-f", "-c", "-e", "trace=" + name, "-p", str(pid)],
                         stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    time.sleep(seconds)
    p.send_signal(signal.SIGINT)
    _, err = p.communicate(timeout=30)
    for line in err.splitlines():
        cols = line.split()
        if cols and cols[-1] == name:
            # % time, seconds, usecs/call, calls, [errors,] syscall
            return int(cols[3]), int(cols[4]) if len(cols) == 6 else 0
    return 0, 0


class AcceptErrors(unittest.TestCase):
    def test_out_of_descriptors_pauses_instead_of_spinning(self):
        # So few descriptors that the host's own (about nine) and the phones it admits fill the
        # table before its admission would make room: accept fails for want of a descriptor,
        # and keeps failing while the phones stay.
        host = hostrun.Host(BINARY, nofile=16)
        socks = []
        try:
            host.wait_listening()
            for _ in range(80):
                socks.append(host.connect())
            time.sleep(0.5)
            # Count the accept calls for two seconds: a loop that retried at once would make
            # thousands of them; pausing and lengthening the pause makes a handful.
            calls, failed = count_syscalls(host.proc.pid, "accept4", 2.0)
            self.assertGreater(failed, 0, "accept never failed: the descriptors were not used up")
            self.assertLess(calls, 40)
            self.assertIsNone(host.proc.poll())
            for s in socks:
                s.close()
            socks = []
            host.settle(timeout=30)
            s = host.connect()
            s.sendall(b'{"t":"ping"}\n')
            self.assertEqual(hostrun.read_line(s, timeout=15), b'{"t":"pong"}')
            s.close()
        finally:
            for s in socks:
                s.close()
            host.cleanup()


def hold_phone_port(v6only):
    """Another program listening on [::]:50808, for IPv6 alone or for both families."""
    blocker = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
    blocker.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1 if v6only else 0)
    blocker.bind(("::", 50808))
    blocker.listen(1)
    return blocker


class Fallback(unittest.TestCase):
    def test_port_taken_falls_back_to_a_system_port(self):
        blocker = hold_phone_port(v6only=False)
        host = hostrun.Host(BINARY)
        try:
            port = host.wait_listening()
            self.assertNotEqual(port, 50808)
            s = host.connect()
            s.sendall(b'{"t":"ping"}\n')
            self.assertEqual(hostrun.read_line(s), b'{"t":"pong"}')
            s.close()
        finally:
            host.cleanup()
            blocker.close()

    def test_port_held_for_ipv6_only_falls_back_to_a_system_port(self):
        # Another program holds [::]:50808 for IPv6 alone. IPv4 on 50808 is still free, but a
        # host listening there would leave the IPv6 phones to the other program while
        # advertising 50808: it must move to a port of its own for both families.
        blocker = hold_phone_port(v6only=True)
        host = hostrun.Host(BINARY)
        try:
            port = host.wait_listening()
            self.assertNotEqual(port, 50808)
            for family, address in ((socket.AF_INET, "127.0.0.1"), (socket.AF_INET6, "::1")):
                with socket.socket(family, socket.SOCK_STREAM) as s:
                    s.settimeout(10)
                    s.connect((address, port))
                    s.sendall(b'{"t":"ping"}\n')
                    self.assertEqual(hostrun.read_line(s), b'{"t":"pong"}')
        finally:
            host.cleanup()
            blocker.close()


if __name__ == "__main__":
    BINARY = sys.argv.pop(1)
    unittest.main(verbosity=2)
