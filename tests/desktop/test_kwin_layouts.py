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

US_RU = "[Layout]\nLayoutList=us,ru\nUse=true\n"
US_RU_LIST = [["us", "", "English (US)"], ["ru", "", "Russian"]]

# (kxkbrc, the layouts as the host names them, KWin's answer to getLayoutsList: (short name,
#  display name, long name), and typing cases: (the user's layout, the phone's text, the pieces
#  the host types as (layout, text), the first on the user's own; a character both layouts
#  have stays on the one the host is on))
SESSIONS = [
    (US_RU, "us,ru", US_RU_LIST,
     [(0, "Hello, мир", [(0, "Hello, "), (1, "мир"), (0, "")]),
      (1, "Привет, world", [(1, "Привет, "), (0, "world"), (1, "")]),
      (0, "Tak: да or нет?", [(0, "Tak: "), (1, "да "), (0, "or "), (1, "нет?"), (0, "")])]),
    # KWin never answers the variant, and the display name is the user's label: the host
    # takes the variants from kxkbrc, and the keys must match KWin's phonetic Russian.
    ("[Layout]\nDisplayNames=,Ph\nLayoutList=us,ru\nUse=true\nVariantList=,phonetic\n",
     "us,ru(phonetic)",
     [["us", "", "English (US)"], ["ru", "Ph", "Russian (phonetic)"]],
     [(0, "Hello, мир", [(0, "Hello, "), (1, "мир"), (0, "")]),
      (1, "Мир, world", [(1, "Мир, "), (0, "world"), (1, "")])]),
]


class KWinLayouts(unittest.TestCase):
    def test_follows_and_switches_through_kwin(self):
        kwin.skip_if_missing()
        for kxkbrc, layouts, kwin_list, cases in SESSIONS:
            with self.subTest(layouts=layouts):
                session, host, tap, phone = self.start(kxkbrc, kwin_list)
                names = layouts.split(",")
                self.assertIn("keyboard layout: %s via KDE keyboard layouts (layouts %s)%s"
                              % (names[0], layouts, desk.TRANSLATED), host.messages())
                user_switches = 0
                for user, text, pieces in cases:
                    with self.subTest(user=names[user], text=text):
                        if session.call("getLayout") != [user]:
                            # The user's own switch, as Plasma's layout indicator makes it.
                            self.assertEqual(session.call("setLayout", user), [True])
                            user_switches += 1
                            host.wait_line("keyboard layout now %s (layouts %s)"
                                           % (names[user], layouts))
                            self.assertEqual(tap.noted()[-1][1], user)
                        self.typed_under_kwin(session, host, tap, phone, layouts, text, pieces)
                # Only the user's switches are logged as the layout in effect; the brief ones
                # are not.
                self.assertEqual(sum(m.startswith("keyboard layout now") for m in host.messages()),
                                 user_switches)
                self.assertFalse([m for m in host.messages() if "cannot type" in m])
                self.doCleanups()

    def test_follows_new_layouts_from_the_settings(self):
        # Plasma's keyboard settings rewrite kxkbrc and signal reloadConfig; KWin then answers a
        # new list, puts its first layout in effect and says so with layoutListChanged alone.
        kwin.skip_if_missing()
        session, host, tap, phone = self.start(US_RU, US_RU_LIST)
        self.assertEqual(session.call("setLayout", 1), [True])
        host.wait_line("keyboard layout now ru (layouts us,ru)")
        with open(os.path.join(session.config, "kxkbrc"), "w") as f:
            f.write("[Layout]\nLayoutList=us,de,ru\nUse=true\n")
        subprocess.run(["dbus-send", "--session", "--type=signal", "/Layouts",
                        "org.kde.keyboard.reloadConfig"], check=True, env=session.env)
        host.wait_line("keyboard layout now us (layouts us,de,ru)")
        self.assertEqual(session.call("getLayoutsList"),
                         [[["us", "", "English (US)"], ["de", "", "German"], ["ru", "", "Russian"]]])
        self.typed_under_kwin(session, host, tap, phone, "us,de,ru", "Grüße, мир",
                              # Each run is a switch of its own, back to the user's between.
                              [(0, "Gr"), (1, "üße, "), (0, ""), (2, "мир"), (0, "")])

    def start(self, kxkbrc, kwin_list):
        """KWin with `kxkbrc`, checked against its expected answer, and the host following it
        through the relay, with a phone connected."""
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
        phone = desk.Phone(host)
        self.addCleanup(phone.close)
        return session, host, tap, phone

    def typed_under_kwin(self, session, host, tap, phone, layouts, text, pieces):
        """The phone types `text`; KWin's switches split the host's records into `pieces`,
        each (layout, text) read under the layout KWin had, and the user's is back at the end."""
        user = pieces[0][0]
        before = len(tap.noted())
        start = len(host.events())
        phone.type(text)
        # The switch back comes after the run's keys have been read: wait for it.
        want = [group for group, _ in pieces[1:]]
        desk.wait_until(lambda: len(tap.noted()) - before >= len(want), what="KWin's switches")
        switches = tap.noted()[before:]
        self.assertEqual([i for _, i in switches], want, switches)
        bounds = [start] + [o for o, _ in switches] + [os.path.getsize(host.sim_node)]
        got = [(group, self.decode(host.sim_node, layouts, bounds[k], bounds[k + 1], group))
               for k, (group, _) in enumerate(pieces)]
        self.assertEqual(got, pieces, "records split at KWin's switches %s" % switches)
        self.assertEqual(session.call("getLayout"), [user])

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
    if kwin.missing():
        # Reported by ctest as skipped, not passed.
        print("SKIP: not installed: " + " ".join(kwin.missing()))
        sys.exit(77)
    unittest.main(verbosity=2)
