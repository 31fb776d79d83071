// Finding the desktop's layout: the user's layout text, setxkbmap, GNOME input sources and
// the KDE keyboard file, with scripted program outputs and with the real programs.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/runner.h"
#include "layout/layout.h"
#include "layout_test_util.h"
#include "support/log_capture.h"

// Checks how layout text is split into a layout and a variant, and how the desktop's layout is
// looked up: setxkbmap when a display is set, then two gsettings keys, then the KDE file below
// HOME, stopping at the first source that names an xkb layout. The table tests replace the
// programs with scripted answers and compare both the result and the commands asked. The later
// tests run the real tools, against a private X server or private settings, and skip themselves
// where a tool is not installed. Environment changes go through the shared fixture's env and home.
extern char** environ;

namespace qv {
namespace {

using layout_test::LayoutTest;
using namespace std::string_literals;

// splitLayout has no failure result: malformed text still gives a pair, so "us(intl" without its
// closing parenthesis yields us and intl. In "us:(intl)" the colon splits first and the variant
// "(intl)" then loses its parentheses.
TEST(SplitLayout, Forms) {
  struct Case {
    const char* in;
    LayoutParts want;
  };
  const Case cases[] = {
      {"es(cat)", {"es", "cat"}},
      {"es:cat", {"es", "cat"}},
      {"  de:neo \t", {"de", "neo"}},
      {"de", {"de", ""}},
      {"", {"", ""}},
      {"   ", {"", ""}},
      {"fr((bepo))", {"fr", "bepo"}},
      {"us(intl", {"us", "intl"}},
      {"us:(intl)", {"us", "intl"}},
      // The first "(" or ":" splits; only parentheses at the ends of the variant go.
      {"a:b(c)", {"a", "b(c"}},
      {"a(b:c)", {"a", "b:c"}},
      // The name is not trimmed again after the split.
      {"de :neo", {"de ", "neo"}},
      {"(cat)", {"", "cat"}},
  };
  for (const Case& c : cases) {
    // The quotes in the failure text make leading and trailing blanks of the input visible.
    EXPECT_EQ(splitLayout(c.in), c.want) << '"' << c.in << '"';
  }
}

// These are whole command lines with the arguments joined by spaces. They serve both as keys of
// the scripted answers and as the expected call log, so they must match the commands detectLayout
// runs, word for word.
const std::string kSetxkbmap = "setxkbmap -query";
const std::string kMru = "gsettings get org.gnome.desktop.input-sources mru-sources";
const std::string kSources = "gsettings get org.gnome.desktop.input-sources sources";

struct DetectCase {
  const char* name;
  bool display;
  // A command without an entry yields no layout, so the search goes on to the next source, as the
  // "nothing anywhere" row shows.
  std::map<std::string, Result<std::string>> answers;
  // nullopt leaves the file absent, which is a different case from a file whose LayoutList is
  // empty.
  std::optional<std::string> kxkbrc;
  DetectedLayout want;
  // The exact commands in order. A list that ends early proves that the search stopped at the
  // source that answered.
  std::vector<std::string> wantCalls;
};

Result<std::string> exitStatus1() { return Error{"exit status 1"}; }

TEST_F(LayoutTest, DetectLayoutSources) {
  // Layouts and variants are parallel comma lists. The first entries pair up, giving de with
  // nodeadkeys; the empty entry after the last comma belongs to us.
  const std::string query =
      "rules:      evdev\nmodel:      pc105\nlayout:     de,us\nvariant:    nodeadkeys,\n";
  const std::string none = "no desktop layout source found";
  // Layout and variant lines override independently: fr, bepo and then es gives es with bepo,
  // because no later variant line replaces the first. In the malformed row, the empty name and the
  // cz tuple without its closing parenthesis are both passed over, which leaves sk.
  const DetectCase cases[] = {
      {"setxkbmap first of each list", true, {{kSetxkbmap, query}}, std::nullopt,
       {"de", "nodeadkeys", "setxkbmap"}, {kSetxkbmap}},
      {"setxkbmap later line overrides", true,
       {{kSetxkbmap, "layout: fr\nvariant: bepo\nlayout:es\noptions: grp:alt\n"s}},
       std::nullopt, {"es", "bepo", "setxkbmap"}, {kSetxkbmap}},
      {"setxkbmap without variant", true, {{kSetxkbmap, "layout: ru\n"s}}, std::nullopt,
       {"ru", "", "setxkbmap"}, {kSetxkbmap}},
      {"setxkbmap keys are exact", true,
       {{kSetxkbmap, "Layout: de\nlayouts: fr\n"s}, {kSources, "[('xkb', 'it')]"s}},
       std::nullopt, {"it", "", "gsettings sources"}, {kSetxkbmap, kMru, kSources}},
      {"no display: setxkbmap not asked", false,
       {{kSetxkbmap, query}, {kMru, "[('xkb', 'fr')]"s}}, std::nullopt,
       {"fr", "", "gsettings mru-sources"}, {kMru}},
      {"setxkbmap fails", true,
       {{kSetxkbmap, exitStatus1()}, {kMru, "[('ibus', 'mozc-jp'), ('xkb', 'fr+bepo')]"s}},
       std::nullopt, {"fr", "bepo", "gsettings mru-sources"}, {kSetxkbmap, kMru}},
      {"setxkbmap empty layout list", true,
       {{kSetxkbmap, "rules: evdev\nlayout:\n"s}, {kMru, "[('xkb', 'de+neo')]"s}},
       std::nullopt, {"de", "neo", "gsettings mru-sources"}, {kSetxkbmap, kMru}},
      {"empty mru-sources falls through to sources", false,
       {{kMru, "@a(ss) []\n"s}, {kSources, "[('xkb', 'us+intl'), ('xkb', 'de')]\n"s}},
       std::nullopt, {"us", "intl", "gsettings sources"}, {kMru, kSources}},
      {"failing mru-sources falls through to sources", false,
       {{kMru, exitStatus1()}, {kSources, "[('xkb', 'pl')]"s}}, std::nullopt,
       {"pl", "", "gsettings sources"}, {kMru, kSources}},
      {"only input-method engines", false,
       {{kMru, "[('ibus', 'anthy')]"s}, {kSources, "[('ibus', 'hangul')]"s}},
       "[Layout]\nLayoutList=ru,us\nUse=true\n", {"ru", "", "kxkbrc"}, {kMru, kSources}},
      {"blanks inside the tuple, variant after the first plus", false,
       {{kMru, "[('xkb',   'gb+extd+x')]"s}}, std::nullopt,
       {"gb", "extd+x", "gsettings mru-sources"}, {kMru}},
      {"malformed tuples are passed over", false,
       {{kMru, "[('xkb', ''), ('xkb', 'cz'] ('xkb', 'sk')]"s}}, std::nullopt,
       {"sk", "", "gsettings mru-sources"}, {kMru}},
      {"kxkbrc with variants", false, {},
       "[Layout]\nDisplayNames=,\n LayoutList = de,fr \nVariantList=nodeadkeys,bepo\n",
       {"de", "nodeadkeys", "kxkbrc"}, {kMru, kSources}},
      {"kxkbrc later line overrides", false, {},
       "LayoutList=de\n[Other]\nLayoutList=cz\r\nVariantList=qwerty\r\n",
       {"cz", "qwerty", "kxkbrc"}, {kMru, kSources}},
      {"kxkbrc without layouts", false, {}, "[Layout]\nLayoutList=\nVariantList=x\n",
       {"", "", none}, {kMru, kSources}},
      {"nothing anywhere", true, {}, std::nullopt, {"", "", none},
       {kSetxkbmap, kMru, kSources}},
  };
  for (const DetectCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A new home for each row keeps one row's kxkbrc from answering for the next.
    layout_test::TempDir caseHome;
    env.set("HOME", caseHome.path().string());
    if (c.display) {
      // No server needs to exist at this number: setxkbmap is scripted here, and the variable just
      // decides whether it is asked.
      env.set("DISPLAY", ":99");
    } else {
      env.unset("DISPLAY");
    }
    if (c.kxkbrc) caseHome.write(".config/kxkbrc", *c.kxkbrc);
    layout_test::ScriptedPrograms scripted;
    for (const auto& [argv, result] : c.answers) scripted.answer(argv, result);
    setLayoutSystemForTest(scripted.system());
    EXPECT_EQ(detectLayout(), c.want);
    EXPECT_EQ(scripted.calls(), c.wantCalls);
    // The scripted system is replaced before the object behind it goes out of scope at the end of
    // the iteration.
    setLayoutSystemForTest({});
  }
}

// Writing "inner" below the path turns kxkbrc itself into a directory, so it exists but cannot be
// read as a file. The second half removes HOME, leaving no path to look under. Both must end as
// "nothing found", not as an error.
TEST_F(LayoutTest, DetectLayoutUnreadableKxkbrcGivesNothing) {
  useScripted();
  home.write(".config/kxkbrc/inner", "a directory, not a file");
  EXPECT_EQ(detectLayout(), (DetectedLayout{"", "", "no desktop layout source found"}));
  env.unset("HOME");
  EXPECT_EQ(detectLayout(), (DetectedLayout{"", "", "no desktop layout source found"}));
}

// ---- The real programs -------------------------------------------------------------------

// A private X server on a display number it picks itself, reachable only through its
// local socket.
class PrivateXServer {
 public:
  ~PrivateXServer() {
    // The guard matters: kill with -1 would signal every process the user may signal. Waiting
    // afterwards reaps the child, so the server is gone when the destructor returns.
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }

  // Returns the display text (":N"), or empty with a reason when the server did not come up.
  std::string start(const std::string& program, std::string& why) {
    int fds[2];
    // Close-on-exec keeps the original pipe ends out of the server.
    if (::pipe2(fds, O_CLOEXEC) != 0) {
      why = "pipe2 failed";
      return "";
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The duplicate does not inherit close-on-exec, so descriptor 3 stays open in the server and
    // matches the "-displayfd 3" argument below.
    posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    // Without -noreset the server would reset when its last client disconnects, and the layout set
    // by one setxkbmap call would be lost before it is read back.
    std::vector<std::string> args = {program, "-displayfd", "3", "-nolisten", "tcp",
                                     "-noreset", "-screen", "0", "320x240x24"};
    std::vector<char*> argv;
    // These pointers lead into the strings of args, which must stay unchanged until the spawn; the
    // list ends with a null pointer.
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int rc = ::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (rc != 0) {
      ::close(fds[0]);
      // After a failed spawn the pid is unspecified, so it is set back to the value the destructor
      // ignores.
      pid_ = -1;
      why = "cannot start Xvfb";
      return "";
    }
    std::string number;
    // Reads one byte at a time, waiting up to 15 seconds for each. The bytes 9, 9 and newline give
    // "99", returned as ":99". With the parent's write end closed, a server that dies early shows
    // up as end of file rather than as a full wait.
    for (;;) {
      pollfd p{fds[0], POLLIN, 0};
      if (::poll(&p, 1, 15000) <= 0) break;
      char c;
      if (::read(fds[0], &c, 1) != 1 || c == '\n') break;
      number += c;
    }
    ::close(fds[0]);
    if (number.empty()) {
      why = "Xvfb did not report a display number";
      return "";
    }
    return ":" + number;
  }

 private:
  pid_t pid_ = -1;
};

TEST_F(LayoutTest, DetectLayoutFromSetxkbmapUnderXvfb) {
  const std::optional<std::string> xvfb = lookPath("Xvfb");
  if (!xvfb || !lookPath("setxkbmap")) {
    GTEST_SKIP() << "Xvfb or setxkbmap not installed (packages xvfb, x11-xkb-utils)";
  }
  // Declared at test scope so that the server outlives all the queries below and is stopped on
  // each way out, including a failed assertion.
  PrivateXServer server;
  std::string why;
  const std::string display = server.start(*xvfb, why);
  if (display.empty()) GTEST_SKIP() << "no private X server: " << why;

  struct Case {
    std::vector<std::string> set;
    DetectedLayout want;
  };
  // The rows share one server and run in order. The last one leaves fr,de in place, which the
  // start-up line checked after the loop depends on.
  const Case cases[] = {
      {{"-layout", "de,us", "-variant", "nodeadkeys,"}, {"de", "nodeadkeys", "setxkbmap"}},
      {{"-layout", "es", "-variant", "cat"}, {"es", "cat", "setxkbmap"}},
      {{"-layout", "fr,de", "-variant", ""}, {"fr", "", "setxkbmap"}},
  };
  env.set("DISPLAY", display);
  for (const Case& c : cases) {
    std::vector<std::string> argv = {"setxkbmap", "-display", display};
    argv.insert(argv.end(), c.set.begin(), c.set.end());
    // A failed set ends the test here; otherwise detectLayout would be judged against the previous
    // row's layout.
    ASSERT_TRUE(runCapture(argv).ok()) << layout_test::joinArgs(argv);
    EXPECT_EQ(detectLayout(), c.want) << layout_test::joinArgs(c.set);
  }

  // And the start-up line that the host prints for it: the X server's own view of its
  // layouts (rules names and group) is followed, naming the layout in effect and the list.
  test_support::LogCapture log;
  ASSERT_EQ(layoutInit(""), std::nullopt);
  ASSERT_FALSE(log.lines().empty());
  EXPECT_EQ(log.lines().back(),
            "keyboard layout: fr via X11 keyboard group (layouts fr,de) — characters translated "
            "through xkbcommon");
  // The host follows this X server now: let go of it while it still runs.
  resetLayoutForTest();
}

// gsettings with its keyfile backend below a private configuration directory.
class GsettingsTest : public LayoutTest {
 protected:
  // A skip raised in SetUp keeps the test body from running. The schema is probed as well because
  // the program can be installed without it.
  void SetUp() override {
    LayoutTest::SetUp();
    if (!lookPath("gsettings")) GTEST_SKIP() << "gsettings not installed (libglib2.0-bin)";
    if (!runCapture({"gsettings", "list-keys", "org.gnome.desktop.input-sources"}).ok()) {
      GTEST_SKIP() << "schema org.gnome.desktop.input-sources missing "
                      "(gsettings-desktop-schemas)";
    }
  }
  void set(const std::string& key, const std::string& value) {
    // A failed assertion in a helper returns from the helper alone, so the calling test carries on
    // and its later expectations may fail too.
    ASSERT_TRUE(
        runCapture({"gsettings", "set", "org.gnome.desktop.input-sources", key, value}).ok())
        << key << "=" << value;
  }
};

TEST_F(GsettingsTest, MruSourcesThenSources) {
  set("mru-sources", "[('ibus', 'anthy'), ('xkb', 'fr+bepo')]");
  set("sources", "[('xkb', 'de')]");
  // The ibus entry is passed over although it comes first, fr+bepo splits at the plus, and sources
  // is not consulted while mru-sources names an xkb layout.
  EXPECT_EQ(detectLayout(), (DetectedLayout{"fr", "bepo", "gsettings mru-sources"}));

  set("mru-sources", "@a(ss) []");
  // An empty list carries no element type, hence the explicit @a(ss) in the value set above.
  EXPECT_EQ(detectLayout(), (DetectedLayout{"de", "", "gsettings sources"}));

  set("sources", "[('ibus', 'hangul'), ('xkb', 'us+intl')]");
  EXPECT_EQ(detectLayout(), (DetectedLayout{"us", "intl", "gsettings sources"}));
}

// Nothing is set here, so both keys must hold no xkb entry by default for the file to be reached.
// It has no VariantList, so the variant stays empty.
TEST_F(GsettingsTest, EmptySettingsFallThroughToKxkbrc) {
  home.write(".config/kxkbrc", "[Layout]\nLayoutList=ru,us\nUse=true\n");
  EXPECT_EQ(detectLayout(), (DetectedLayout{"ru", "", "kxkbrc"}));
}

}  // namespace
}  // namespace qv
