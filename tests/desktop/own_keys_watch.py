"""What a text typed through keys of our own leaves on an X server and on our device, read from
outside the host: the keymap changes of our device as another X client sees them (xkb_desk
keymaps), the key records the host wrote, and texts of many distinct characters no layout of
the desktop types.

Shared by the tests of keys of our own and their benchmark."""

import os
import struct
import subprocess
import tempfile
import unicodedata

# Blocks of characters that no us or de keymap types, emoji first; CJK ideographs after them
# give as many more as a text needs.
OUTSIDE_BLOCKS = [
    (0x1F300, 0x1F5FF), (0x1F600, 0x1F64F), (0x1F680, 0x1F6FF), (0x1F900, 0x1F9FF),
    (0x1FA70, 0x1FAFF), (0x2600, 0x27BF), (0x2190, 0x23FF), (0x2460, 0x24FF),
    (0x2500, 0x25FF), (0x2B00, 0x2BFF), (0x4E00, 0x9FFF),
]
# Characters that join or change their neighbours rather than stand alone.
NOT_ALONE = {"Mn", "Mc", "Me", "Cf", "Cn", "Co", "Cs", "Cc", "Zs", "Zl", "Zp"}


def outside_characters(count, skip=0, start=0):
    """`count` distinct characters from OUTSIDE_BLOCKS, in block order, after the first `skip`
    of those from the block beginning at `start` on (0: from the first block)."""
    out = []
    blocks = OUTSIDE_BLOCKS
    if start:
        blocks = blocks[[b[0] for b in blocks].index(start):]
    for first, last in blocks:
        for cp in range(first, last + 1):
            if unicodedata.category(chr(cp)) in NOT_ALONE:
                continue
            if skip > 0:
                skip -= 1
                continue
            out.append(chr(cp))
            if len(out) == count:
                return "".join(out)
    raise ValueError("fewer than %d characters in the blocks" % count)


def key_faults(records):
    """What is wrong with the key records (the host's simulated device, 24 bytes each) as a
    keyboard: a key pressed while down, released while up, or still down at the end."""
    down = set()
    faults = []
    for at in range(0, len(records) - len(records) % 24, 24):
        kind, code, value = struct.unpack_from("<HHi", records, at + 16)
        if kind != 1 or value == 2:
            continue
        if value == 1:
            if code in down:
                faults.append("key %d pressed again while down (record %d)" % (code, at // 24))
            down.add(code)
        elif code not in down:
            faults.append("key %d released while up (record %d)" % (code, at // 24))
        else:
            down.discard(code)
    faults += ["key %d left down" % code for code in sorted(down)]
    return faults


def most_in_a_second(times_ms):
    """The most of `times_ms` (server times of keymap changes) that fall in any one second."""
    times = sorted(times_ms)
    most, first = 0, 0
    for last, t in enumerate(times):
        while t - times[first] >= 1000:
            first += 1
        most = max(most, last - first + 1)
    return most


class KeymapWatch:
    """Another X client watching the keymap of the XInput slave `device`: each change the
    server reports for it, with the keys of our own in use then and in all."""

    def __init__(self, owner, xserver, desk, device):
        d = tempfile.mkdtemp(prefix="qv-keymaps-")
        owner.addCleanup(lambda: subprocess.run(["rm", "-rf", d], check=False))
        self.out = os.path.join(d, "changes.txt")
        self.proc = subprocess.Popen([desk, "keymaps", device, self.out], env=xserver.env,
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        owner.addCleanup(self.stop)
        ready = self.proc.stdout.readline().split()
        assert ready[:1] == [b"ready"], ready
        # The keys that had no symbol when the watch began: the most a pool can have.
        self.spare = int(ready[1])

    def changes(self):
        """[(server time ms, keys of our own in use, distinct keys of our own so far)]."""
        with open(self.out) as f:
            return [tuple(int(x) for x in line.split()) for line in f if line.count(" ") == 2]

    def summary(self):
        changes = self.changes()
        return {
            "changes": len(changes),
            "per_second": most_in_a_second([c[0] for c in changes]),
            "in_use": max((c[1] for c in changes), default=0),
            "keys": max((c[2] for c in changes), default=0),
        }

    def stop(self):
        if self.proc.stdin.closed:
            return
        self.proc.stdin.close()
        self.proc.wait(timeout=10)
        self.proc.stdout.close()
