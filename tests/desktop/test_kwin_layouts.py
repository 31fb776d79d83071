"""The host follows KDE's real compositor: KWin 5 (kwin_wayland --virtual) on a private
session bus, its layouts from kxkbrc. The host finds KWin's layouts through org.kde.keyboard,
follows the user's switches, and types a run in the other script under a brief switch of
KWin's own. Where each switch stands among the host's keys comes from KWin's layoutChanged
signals as they reach the host (kwin.BusTap); each stretch of keys between them is judged by
libxkbcommon (xkb_desk decode) under the layout KWin had in effect then."""

import os
import subprocess
import sys
import tempfile
import shutil
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import kwin  # noqa: E402
import test_active_layout as desk  # noqa: E402

# (kxkbrc, the layouts as the host names them, KWin's answer to getLayoutsList: (short name,
#  display name, long name), and typing cases: (the user's layout, the phone's text, the pieces
#  the host types under each layout, alternating from the user's own; a character both
#  layouts have stays on the one the host is on))
SESSIONS = [
    ("[Layout]\nLayoutList=us,ru\nUse=true\n", "us,ru",
     [["us", "", "English (US)"], ["ru", "", "Russian"]],
     [(0, "Hello, мир", ["Hello, ", "мир", ""]),
      (1, "Привет, world", ["Привет, ", "world", ""]),
      (0, "Tak: да or нет?", ["Tak: ", "да ", "or ", "нет?", ""])]),
    # KWin never answers the variant, and the display name is the user's label: the host
    # takes the variants from kxkbrc, and the keys must match KWin's phonetic Russian.
    ("[Layout]\nDisplayNames=,Ph\nLayoutList=us,ru\nUse=true\nVariantList=,phonetic\n",
     "us,ru(phonetic)",
     [["us", "", "English (US)"], ["ru", "Ph", "Russian (phonetic)"]],
     [(0, "Hello, мир", ["Hello, ", "мир", ""]),
      (1, "Мир, world", ["Мир, ", "world", ""])]),
]


class KWinLayouts(unittest.TestCase):
    def test_follows_and_switches_through_kwin(self):
        kwin.skip_if_missing()
        for kxkbrc, layouts, kwin_list, cases in SESSIONS:
            with self.subTest(layouts=layouts):
                self.run_session(kxkbrc, layouts, kwin_list, cases)
                self.doCleanups()

    def run_session(self, kxkbrc, layouts, kwin_list, cases):
        names = layouts.split(",")
        session = kwin.KWin(self, kxkbrc)
        self.assertEqual(session.call("getLayoutsList"), [kwin_list])
        self.assertEqual(session.call("getLayout"), [0])
        self.check_keymap(session, kwin_list)

        d = tempfile.mkdtemp(prefix="qv-kwin-host-")
        self.addCleanup(shutil.rmtree, d, True)
        events = os.path.join(d, "uinput.events")
        open(events, "wb").close()
        tap = kwin.BusTap(self, session.address, events)
        # The host in KWin's session, its bus reached through the relay; its kxkbrc is the one
        # KWin reads.
        host = desk.start_host(self, {**session.env, "DBUS_SESSION_BUS_ADDRESS": tap.address,
                                      "XDG_CONFIG_HOME": session.config, "HOME": d}, workdir=d)
        self.assertIn("keyboard layout: %s via KDE keyboard layouts (layouts %s)%s"
                      % (names[0], layouts, desk.TRANSLATED), host.messages())
        phone = desk.Phone(host)
        self.addCleanup(phone.close)

        user_switches = 0
        for user, text, pieces in cases:
            with self.subTest(user=names[user], text=text):
                if session.call("getLayout") != [user]:
                    # The user's own switch, as Plasma's layout indicator makes it.
                    self.assertEqual(session.call("setLayout", user), [True])
                    user_switches += 1
                    host.wait_line("keyboard layout now %s (layouts %s)" % (names[user], layouts))
                    self.assertEqual(tap.noted()[-1][1], user)
                before = len(tap.noted())
                start = len(host.events())
                phone.type(text)
                # The switch back comes after the run's keys have been read: wait for it.
                want = len(pieces) - 1
                desk.wait_until(lambda: len(tap.noted()) - before >= want, what="KWin's switches")
                switches = tap.noted()[before:]
                end = os.path.getsize(events)
                # The run's layout, then the user's, and so on: each switch KWin made, in turn.
                self.assertEqual([i for _, i in switches],
                                 [(user + 1 + k) % 2 for k in range(want)], switches)
                bounds = [start] + [o for o, _ in switches] + [end]
                got = [self.decode(events, layouts, bounds[k], bounds[k + 1], (user + k) % 2)
                       for k in range(len(pieces))]
                self.assertEqual(got, pieces, "records split at KWin's switches %s" % switches)
                self.assertEqual(session.call("getLayout"), [user])
        # Only the user's switches are logged as the layout in effect; the brief ones are not.
        self.assertEqual(sum(m.startswith("keyboard layout now") for m in host.messages()),
                         user_switches)
        self.assertFalse([m for m in host.messages() if "cannot type" in m])

    def decode(self, events, layouts, begin, end, group):
        """The text the records in [begin, end) type under layout `group`, from a keyboard at
        rest: a stretch that leaves a key or modifier held across a switch reads wrong."""
        self.assertEqual((begin % 24, end % 24), (0, 0))
        with open(events, "rb") as f:
            f.seek(begin)
            data = f.read(end - begin)
        with tempfile.NamedTemporaryFile(suffix=".events") as part:
            part.write(data)
            part.flush()
            return desk.decode(part.name, layouts, 0, group)

    def check_keymap(self, session, kwin_list):
        """KWin's keymap, as a Wayland client receives it, holds the layouts of its list."""
        dump = os.environ.get("QUORVEL_WL_KEYMAP_DUMP")
        if not dump:
            return
        with tempfile.NamedTemporaryFile(suffix=".xkb") as out:
            subprocess.run([dump, out.name], check=True, env=session.env, timeout=30)
            text = out.read().decode()
        names = [l.split('"')[1] for l in text.splitlines() if l.strip().startswith("name[Group")]
        self.assertEqual(names, [long for _, _, long in kwin_list])


if __name__ == "__main__":
    desk.HOST, desk.DESK = sys.argv[1:3]
    del sys.argv[1:3]
    unittest.main(verbosity=2)
