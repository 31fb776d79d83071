// The pairing-code holder's transitions against a fake monotonic clock, and how codes are
// presented: console box, status lines, desktop notifications and the test hook.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "../identity/test_support.h"
#include "support/eventually.h"
#include "support/log_capture.h"
#include "pairing/pairing.h"
#include "qv1/qv1.h"

namespace qv {
namespace {

using namespace std::chrono_literals;
using test_support::LogCapture;
using testing_support::modeOf;
using testing_support::readFile;
using testing_support::TempDir;
using testing_support::writeFile;

// Standard output without the log lines that share it: each log line is written whole and
// starts with "YYYY/MM/DD HH:MM:SS ", which no console text of these tests contains.
std::string consoleOnly(const std::string& out) {
  auto isLogStart = [&](std::size_t p) {
    static const char kShape[] = "dddd/dd/dd dd:dd:dd ";
    if (p + sizeof kShape - 1 > out.size()) return false;
    for (std::size_t i = 0; i + 1 < sizeof kShape; ++i) {
      const char c = out[p + i];
      if (kShape[i] == 'd' ? (c < '0' || c > '9') : c != kShape[i]) return false;
    }
    return true;
  };
  std::string kept;
  std::size_t p = 0;
  while (p < out.size()) {
    if ((p == 0 || out[p - 1] == '\n') && isLogStart(p)) {
      const std::size_t end = out.find('\n', p);
      p = end == std::string::npos ? out.size() : end + 1;
      continue;
    }
    kept += out[p++];
  }
  return kept;
}

std::string capturedConsole() { return consoleOnly(::testing::internal::GetCapturedStdout()); }

// Hands out "AAAA-AAAA-AAA1", "AAAA-AAAA-AAA2", ... or fails while `failing` is set. Safe to
// call from several threads at once, like the real random source.
struct FakeCodes {
  std::atomic<int> made{0};
  std::atomic<bool> failing{false};
  pairingCode::CodeGenerator generator() {
    return [this]() -> Result<std::string> {
      if (failing) return Error{"random source down"};
      return "AAAA-AAAA-AAA" + std::to_string(++made);
    };
  }
};

class HolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::unsetenv("QUORVEL_QV1_TEST_CODE_FILE");
    holder_.setOnChange([this] { ++callbacks_; });
  }
  FakeClock clock_;
  FakeCodes codes_;
  pairingCode holder_{clock_, codes_.generator()};
  std::atomic<int> callbacks_{0};
};

struct Step {
  const char* what;
  std::function<void(pairingCode&, FakeClock&, FakeCodes&)> act;
  std::string live;
  std::string paired;
  std::string status;
  int callbacks;  // callback runs caused by this step
  std::vector<std::string> logs;
};

const std::string kShown = "QV1: pairing code shown, valid for 10 minutes";
std::string failed(int n) { return "QV1: pairing attempt failed (" + std::to_string(n) + "/3)"; }

TEST_F(HolderTest, TransitionTable) {
  auto show = [](pairingCode& h, FakeClock&, FakeCodes&) { h.show(); };
  auto fail = [](pairingCode& h, FakeClock&, FakeCodes&) { h.noteFailure(); };
  const std::string c1 = "AAAA-AAAA-AAA1", c2 = "AAAA-AAAA-AAA2", c3 = "AAAA-AAAA-AAA3",
                    c4 = "AAAA-AAAA-AAA4", c5 = "AAAA-AAAA-AAA5";
  const std::string cancelled = kCancelledStatus, disconnected = kDisconnectedStatus;
  const std::vector<Step> steps = {
      {"nothing yet", [](auto&, auto&, auto&) {}, "", "", "", 0, {}},
      {"show", show, c1, "", "", 1, {kShown}},
      {"exactly at expiry", [](auto&, FakeClock& c, auto&) { c.advance(600s); }, c1, "", "", 0, {}},
      {"just after expiry", [](auto&, FakeClock& c, auto&) { c.advance(1ns); }, "", "", "", 0, {}},
      {"show after expiry", show, c2, "", "", 1, {kShown}},
      {"first failure", fail, c2, "", "", 0, {failed(1)}},
      {"second failure", fail, c2, "", "", 0, {failed(2)}},
      {"show replaces the live code", show, c3, "", "", 1, {kShown}},
      {"count restarted", fail, c3, "", "", 0, {failed(1)}},
      {"", fail, c3, "", "", 0, {failed(2)}},
      {"third failure retires", fail, "", "", "", 1,
       {failed(3), "QV1: pairing code retired — too many failed attempts"}},
      {"a fourth counts from one", fail, "", "", "", 0, {failed(1)}},
      {"success", [](pairingCode& h, auto&, auto&) { h.noteSuccess("Pixel 8"); }, "", "Pixel 8",
       "", 1, {"QV1: pairing code retired — paired with Pixel 8"}},
      {"success reset the count", fail, "", "Pixel 8", "", 0, {failed(1)}},
      {"cancelled keeps the paired name",
       [](pairingCode& h, auto&, auto&) { h.endedByPhone(kCancelledStatus, kCancelledReason); },
       "", "Pixel 8", cancelled, 1, {"QV1: pairing code retired — cancelled on the phone"}},
      {"cancel reset the count", fail, "", "Pixel 8", cancelled, 0, {failed(1)}},
      {"show clears name and status", show, c4, "", "", 1, {kShown}},
      {"disconnected",
       [](pairingCode& h, auto&, auto&) { h.endedByPhone(kDisconnectedStatus, kDisconnectedReason); },
       "", "", disconnected, 1, {"QV1: pairing code retired — phone disconnected mid-pairing"}},
      {"success clears the status", [](pairingCode& h, auto&, auto&) { h.noteSuccess("Tab"); }, "",
       "Tab", "", 1, {"QV1: pairing code retired — paired with Tab"}},
      {"show", show, c5, "", "", 1, {kShown}},
      {"failed generation keeps the live code",
       [](pairingCode& h, auto&, FakeCodes& g) {
         g.failing = true;
         EXPECT_EQ(h.show(), "");
         g.failing = false;
       },
       c5, "", "", 0, {"QV1: could not generate a pairing code: random source down"}},
      {"nine minutes later the same code", [](auto&, FakeClock& c, auto&) { c.advance(9min); }, c5,
       "", "", 0, {}},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.what);
    LogCapture log;
    const int before = callbacks_;
    s.act(holder_, clock_, codes_);
    EXPECT_EQ(holder_.live(), s.live);
    EXPECT_EQ(holder_.paired(), s.paired);
    EXPECT_EQ(holder_.statusMessage(), s.status);
    EXPECT_EQ(callbacks_ - before, s.callbacks);
    EXPECT_EQ(log.lines(), s.logs);
  }
}

TEST_F(HolderTest, ShowReturnsTheCodeThatIsLive) {
  const std::string code = holder_.show();
  EXPECT_EQ(code, "AAAA-AAAA-AAA1");
  EXPECT_EQ(holder_.live(), code);
}

TEST_F(HolderTest, ThirdFailureRetiresEvenWithoutACode) {
  LogCapture log;
  holder_.noteFailure();
  holder_.noteFailure();
  EXPECT_EQ(callbacks_, 0);
  holder_.noteFailure();
  EXPECT_EQ(callbacks_, 1);
  EXPECT_EQ(log.lines().back(), "QV1: pairing code retired — too many failed attempts");
}

TEST_F(HolderTest, ExpiryAloneNeverRunsTheCallback) {
  holder_.show();
  clock_.advance(24h);
  EXPECT_EQ(holder_.live(), "");
  EXPECT_EQ(callbacks_, 1);
}

TEST_F(HolderTest, OnlyTheLastInstalledCallbackRuns) {
  int first = 0, second = 0;
  holder_.setOnChange([&] { ++first; });
  holder_.setOnChange([&] { ++second; });
  holder_.show();
  holder_.notify();
  EXPECT_EQ(first, 0);
  EXPECT_EQ(second, 2);
  holder_.setOnChange({});
  holder_.notify();  // none installed: nothing happens
  EXPECT_EQ(second, 2);
}

TEST_F(HolderTest, CallbackRunsUnlockedAndSeesTheNewState) {
  // The callback reads the holder back; with the lock still held this would deadlock.
  std::vector<std::string> seen;
  holder_.setOnChange([&] {
    seen.push_back(holder_.live() + "|" + holder_.paired() + "|" + holder_.statusMessage());
  });
  holder_.show();
  holder_.noteSuccess("Pixel");
  holder_.endedByPhone("gone", "left");
  EXPECT_EQ(seen, (std::vector<std::string>{"AAAA-AAAA-AAA1||", "|Pixel|", "|Pixel|gone"}));
}

TEST_F(HolderTest, ConcurrentCallersKeepTheFieldsConsistent) {
  std::atomic<int> readsInCallback{0};
  holder_.setOnChange([&] {
    (void)holder_.live();
    (void)holder_.statusMessage();
    ++readsInCallback;
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([this, t] {
      for (int i = 0; i < 50; ++i) {
        switch ((t + i) % 4) {
          case 0: holder_.show(); break;
          case 1: holder_.noteFailure(); break;
          case 2: holder_.endedByPhone(kCancelledStatus, kCancelledReason); break;
          default: (void)holder_.live(); (void)holder_.paired(); break;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_GT(readsInCallback.load(), 0);
  // Afterwards the holder still behaves: a new code is live and then retired.
  const std::string code = holder_.show();
  EXPECT_EQ(holder_.live(), code);
  holder_.noteSuccess("x");
  EXPECT_EQ(holder_.live(), "");
}

TEST(ProcessHolderTest, MakesRealCodesOnTheMonotonicClock) {
  ::unsetenv("QUORVEL_QV1_TEST_CODE_FILE");
  pairingCode& h = pairingCodeHolder();
  EXPECT_EQ(&h, &pairingCodeHolder());
  const std::string code = h.show();
  ASSERT_EQ(code.size(), 14u);
  for (std::size_t i = 0; i < code.size(); ++i) {
    if (i == 4 || i == 9) {
      EXPECT_EQ(code[i], '-') << code;
    } else {
      EXPECT_NE(kQv1CodeAlphabet.find(code[i]), std::string_view::npos) << code;
    }
  }
  EXPECT_EQ(h.live(), code);
  EXPECT_NE(h.show(), code);
}

// ----------------------------------------------------------------------------------------------

const char* kBox14 =
    "\n"
    "  ┌──────────────────────┐\n"
    "  │    ABCD-EFGH-JKMN    │   Pairing code — enter it on your phone\n"
    "  └──────────────────────┘   (valid for 10 minutes)\n"
    "\n";

TEST(PresentationTest, ConsoleBoxIsExact) {
  EXPECT_EQ(pairingBoxText("ABCD-EFGH-JKMN"), kBox14);
  // The rule is as wide as the code with four spaces on each side, counted in bytes.
  EXPECT_EQ(pairingBoxText("X"),
            "\n  ┌─────────┐\n  │    X    │   Pairing code — enter it on your phone\n"
            "  └─────────┘   (valid for 10 minutes)\n\n");

  ::testing::internal::CaptureStdout();
  printCode("ABCD-EFGH-JKMN");
  EXPECT_EQ(capturedConsole(), kBox14);
}

TEST(PresentationTest, ConsoleStatusFollowsItsPrecedence) {
  FakeClock clock;
  FakeCodes codes;
  ::unsetenv("QUORVEL_QV1_TEST_CODE_FILE");
  pairingCode h(clock, codes.generator());
  const std::string retired =
      "\n  The pairing code is no longer valid. Tap this computer on the phone for a new one.\n\n";
  struct Case {
    const char* what;
    std::function<void()> act;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"never shown", [] {}, retired},
      {"live code", [&] { h.show(); }, ""},
      {"expired", [&] { clock.advance(601s); }, retired},
      {"three failures", [&] { h.show(); h.noteFailure(); h.noteFailure(); h.noteFailure(); },
       retired},
      {"cancelled", [&] { h.endedByPhone(kCancelledStatus, kCancelledReason); },
       "\n  Pairing was cancelled on the phone — the pairing code is no longer valid.\n\n"},
      {"paired wins over the status",
       [&] {
         h.noteSuccess("Ann's Pixel");
         h.endedByPhone(kDisconnectedStatus, kDisconnectedReason);
       },
       "\n  ✓ Paired with Ann's Pixel. The pairing code is no longer valid.\n\n"},
      {"new code", [&] { h.show(); }, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.act();
    EXPECT_EQ(pairingConsoleStatusText(h), c.text);
    ::testing::internal::CaptureStdout();
    pairingConsoleStatus(h);
    EXPECT_EQ(capturedConsole(), c.text);
  }
}

// ----------------------------------------------------------------------------------------------

TEST(TestHookTest, WritesEachNewCodeExactly) {
  TempDir tmp;
  const std::string path = tmp / "code.txt";
  ::setenv("QUORVEL_QV1_TEST_CODE_FILE", path.c_str(), 1);
  ::umask(022);
  FakeClock clock;
  FakeCodes codes;
  pairingCode h(clock, codes.generator());
  LogCapture log;
  h.show();
  EXPECT_EQ(readFile(path), "AAAA-AAAA-AAA1");
  EXPECT_EQ(modeOf(path), 0600u);
  writeTestCode("x");  // shorter than before: truncated, no line end
  EXPECT_EQ(readFile(path), "x");
  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             kShown,
                             "QV1: TEST HOOK ACTIVE — writing the pairing code to " + path,
                             "QV1: TEST HOOK ACTIVE — writing the pairing code to " + path,
                         }));

  // An existing file keeps its mode.
  ::chmod(path.c_str(), 0640);
  h.show();
  EXPECT_EQ(readFile(path), "AAAA-AAAA-AAA2");
  EXPECT_EQ(modeOf(path), 0640u);
  ::unsetenv("QUORVEL_QV1_TEST_CODE_FILE");
}

TEST(TestHookTest, UnsetOrEmptyWritesNothingAndFailuresAreLogged) {
  TempDir tmp;
  for (const char* value : {static_cast<const char*>(nullptr), ""}) {
    if (value) ::setenv("QUORVEL_QV1_TEST_CODE_FILE", value, 1);
    else ::unsetenv("QUORVEL_QV1_TEST_CODE_FILE");
    LogCapture log;
    writeTestCode("AAAA-AAAA-AAAA");
    EXPECT_TRUE(log.lines().empty());
  }
  EXPECT_TRUE(testing_support::entriesOf(tmp.path()).empty());

  const std::string path = tmp / "missing/code.txt";
  ::setenv("QUORVEL_QV1_TEST_CODE_FILE", path.c_str(), 1);
  LogCapture log;
  writeTestCode("AAAA-AAAA-AAAA");
  EXPECT_EQ(log.lines(),
            (std::vector<std::string>{
                "QV1: TEST HOOK ACTIVE — writing the pairing code to " + path,
                "QV1: could not write the test code file: open " + path +
                    ": no such file or directory",
            }));
  ::unsetenv("QUORVEL_QV1_TEST_CODE_FILE");
}

// ----------------------------------------------------------------------------------------------

// A stand-in "notify-send" that records, per run, its process id, its own path, the argument
// count and arguments, and where its standard streams lead.
const char* kRecorder =
    "#!/bin/sh\n"
    "PATH=/usr/bin:/bin\n"
    "tmp=\"$QV_NOTIFY_DIR/.run.$$\"\n"
    "printf '%s\\0' \"$0\" \"$#\" \"$@\" \"$(readlink /proc/$$/fd/0)\" \"$(readlink /proc/$$/fd/1)\" "
    "\"$(readlink /proc/$$/fd/2)\" > \"$tmp\"\n"
    "mv \"$tmp\" \"$QV_NOTIFY_DIR/run.$$\"\n";

struct Recorded {
  int pid = 0;
  std::vector<std::string> fields;  // $0, $#, the arguments, stdin, stdout, stderr
};

// The last argument: the notification's body.
std::string bodyOf(const Recorded& r) { return r.fields.size() >= 4 ? r.fields[r.fields.size() - 4] : ""; }

class NotifyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp_.path().empty());
    std::filesystem::create_directories(tmp_ / "bin");
    std::filesystem::create_directories(tmp_ / "runs");
    installRecorder(tmp_ / "bin/notify-send");
    ::setenv("QV_NOTIFY_DIR", (tmp_ / "runs").c_str(), 1);
    ::setenv("PATH", (tmp_ / "bin").c_str(), 1);
  }
  static void installRecorder(const std::string& path) { writeFile(path, kRecorder, 0755); }

  // Waits (at most `polls` times 10 ms) until `count` runs have been recorded; returns them.
  std::vector<Recorded> waitForRuns(std::size_t count, int polls = 1000) {
    std::vector<Recorded> runs;
    for (int i = 0; i < polls; ++i) {
      runs.clear();
      for (const auto& name : testing_support::entriesOf(tmp_ / "runs")) {
        if (name.rfind("run.", 0) != 0) continue;
        Recorded r;
        r.pid = std::stoi(name.substr(4));
        const std::string data = readFile(tmp_ / "runs/" + name);
        std::size_t start = 0;
        for (std::size_t p = data.find('\0'); p != std::string::npos; p = data.find('\0', start)) {
          r.fields.push_back(data.substr(start, p - start));
          start = p + 1;
        }
        runs.push_back(r);
      }
      if (runs.size() >= count) break;
      std::this_thread::sleep_for(10ms);
    }
    return runs;
  }

  // Lets the held recorder's runs end, waits for `count` runs and returns their bodies, sorted.
  std::vector<std::string> releasedBodies(std::size_t count) {
    writeFile(tmp_ / "runs/release", "", 0644);
    std::vector<std::string> bodies;
    for (const auto& r : waitForRuns(count)) bodies.push_back(bodyOf(r));
    std::sort(bodies.begin(), bodies.end());
    return bodies;
  }

  // True once the process is gone entirely: exited and reaped (a zombie keeps its entry).
  static bool reaped(int pid) {
    for (int i = 0; i < 1000; ++i) {
      if (!std::filesystem::exists("/proc/" + std::to_string(pid))) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  TempDir tmp_;
};

TEST_F(NotifyTest, RunsTheProgramWithExactlyFourArgumentsAndReapsIt) {
  LogCapture log;
  const std::string body = "line one\nit's \"$(touch no-shell)\" & `x` ; *";
  notifyDesktop("Quorvel pairing code", body);
  const auto runs = waitForRuns(1);
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].fields, (std::vector<std::string>{
                                tmp_ / "bin/notify-send", "4", "--app-name=Quorvel Host",
                                "--expire-time=600000", "Quorvel pairing code", body,
                                "/dev/null", "/dev/null", "/dev/null"}));
  EXPECT_TRUE(reaped(runs[0].pid)) << "notify-send " << runs[0].pid << " was left as a zombie";
  EXPECT_FALSE(std::filesystem::exists("no-shell"));
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(NotifyTest, AFirstHitInARelativePathEntryMeansNoNotification) {
  // The program in the working directory or a relative entry never runs, and a later absolute
  // entry does not stand in for it; with the relative entries last, the absolute one runs.
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  std::filesystem::create_directories(tmp_ / "work/rel");
  installRecorder(tmp_ / "work/notify-send");
  installRecorder(tmp_ / "work/rel/notify-send");
  ASSERT_EQ(::chdir((tmp_ / "work").c_str()), 0);
  for (const std::string first : {"", "rel", "."}) {
    ::setenv("PATH", (first + ":" + (tmp_ / "bin")).c_str(), 1);
    notifyDesktop("t", "b");
  }
  ::setenv("PATH", ((tmp_ / "bin") + ":rel::.").c_str(), 1);
  notifyDesktop("t", "b");
  const auto runs = waitForRuns(1);
  ASSERT_EQ(::chdir(cwd), 0);
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].fields.at(0), tmp_ / "bin/notify-send");
  EXPECT_TRUE(reaped(runs[0].pid));
  // The notifications are spawned in order, so the last one having run means the three
  // before it would have had their chance: nothing else was recorded.
  EXPECT_EQ(waitForRuns(2, 50).size(), 1u);
}

TEST_F(NotifyTest, MissingProgramIsSkippedSilently) {
  ::setenv("PATH", (tmp_ / "runs").c_str(), 1);
  LogCapture log;
  FakeClock clock;
  FakeCodes codes;
  pairingCode h(clock, codes.generator());
  ::testing::internal::CaptureStdout();
  showPairingWindow(h);
  EXPECT_EQ(capturedConsole(), pairingBoxText("AAAA-AAAA-AAA1"));
  EXPECT_EQ(log.lines(), std::vector<std::string>{kShown});
}

TEST_F(NotifyTest, PairingWindowShowsTheLiveCodeAgainAndMakesOneOnlyWhenNoneIsLive) {
  ::unsetenv("QUORVEL_QV1_TEST_CODE_FILE");
  FakeClock clock;
  FakeCodes codes;
  pairingCode h(clock, codes.generator());
  ::testing::internal::CaptureStdout();
  showPairingWindow(h);
  clock.advance(5min);
  showPairingWindow(h);
  const std::string out = capturedConsole();
  EXPECT_EQ(codes.made, 1);
  EXPECT_EQ(out, pairingBoxText("AAAA-AAAA-AAA1") + pairingBoxText("AAAA-AAAA-AAA1"));
  const auto runs = waitForRuns(2);
  ASSERT_EQ(runs.size(), 2u);
  for (const auto& r : runs) {
    // The recorder prints no id, so neither replaces an earlier notification.
    ASSERT_EQ(r.fields.size(), 10u);
    EXPECT_EQ(std::vector<std::string>(r.fields.begin() + 1, r.fields.begin() + 7),
              (std::vector<std::string>{"5", "--app-name=Quorvel Host", "--expire-time=600000", "--print-id",
                                        "Quorvel pairing code",
                                        "AAAA-AAAA-AAA1\nEnter this on your phone within 10 minutes."}));
  }

  clock.advance(5min + 1ns);
  ::testing::internal::CaptureStdout();
  showPairingWindow(h);
  EXPECT_EQ(capturedConsole(), pairingBoxText("AAAA-AAAA-AAA2"));

  // No code can be made: nothing is printed and nothing is raised (besides the notice that
  // withdraws the paired code from the screen, which would take the place of the code's own
  // notice if that were still waiting for its turn).
  EXPECT_TRUE(test_support::eventually([&] { return !h.notices().running(); }, 20000));
  h.noteSuccess("p");
  codes.failing = true;
  ::testing::internal::CaptureStdout();
  showPairingWindow(h);
  EXPECT_EQ(capturedConsole(), "");
  const auto all = waitForRuns(4);
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(std::count_if(all.begin(), all.end(),
                          [](const Recorded& r) { return bodyOf(r) == "✓ Paired with p. The pairing code is no longer valid."; }),
            1);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(waitForRuns(5, 1).size(), 4u);
}

// A stand-in "notify-send" that records its run like the recorder, then stays running until
// the file "release" appears in $QV_NOTIFY_DIR (at most 20 s).
const char* kHeldRecorder =
    "#!/bin/sh\n"
    "PATH=/usr/bin:/bin\n"
    "tmp=\"$QV_NOTIFY_DIR/.run.$$\"\n"
    "printf '%s\\0' \"$0\" \"$#\" \"$@\" x x x > \"$tmp\"\n"
    "mv \"$tmp\" \"$QV_NOTIFY_DIR/run.$$\"\n"
    "i=0\n"
    "while [ ! -e \"$QV_NOTIFY_DIR/release\" ] && [ $i -lt 400 ]; do sleep 0.05; i=$((i+1)); done\n";

TEST_F(NotifyTest, ACodeIsShownAtMostEveryFewSecondsAndTheLatestWhenTheTimeIsUp) {
  ::unsetenv("QUORVEL_QV1_TEST_CODE_FILE");
  FakeClock clock;
  FakeCodes codes;
  pairingCode h(clock, codes.generator());
  const std::string first = pairingBoxText("AAAA-AAAA-AAA1");
  // step: what happens before the request -> what the request prints
  struct Step {
    const char* what;
    std::chrono::nanoseconds advance;
    bool retire;
    std::string printed;
  } steps[] = {
      {"first request", 0s, false, first},
      {"repeated at once", 0s, false, ""},
      {"repeated just before the pause ends", 5s - 1ns, false, ""},
      {"repeated when it ends", 1ns, false, first},
      {"repeated a moment later", 1s, false, ""},
      {"a new code after a pairing, within the pause", 0s, true, ""},
      {"that one repeated", 2s, false, ""},
      {"another new code", 1s, true, ""},
  };
  for (const auto& step : steps) {
    clock.advance(step.advance);
    if (step.retire) h.noteSuccess("Pixel");
    ::testing::internal::CaptureStdout();
    showPairingWindow(h);
    EXPECT_EQ(capturedConsole(), step.printed) << step.what;
  }
  EXPECT_EQ(codes.made, 3);
  // When the pause is up, the code live then is shown, once; the one in between never.
  ::testing::internal::CaptureStdout();
  EXPECT_TRUE(h.presentDue());
  clock.advance(1s);
  EXPECT_FALSE(h.presentDue());
  EXPECT_FALSE(h.presentDue());
  EXPECT_EQ(capturedConsole(), pairingBoxText("AAAA-AAAA-AAA3"));
  EXPECT_TRUE(test_support::eventually(
      [&] {
        const auto runs = waitForRuns(1, 1);
        return std::any_of(runs.begin(), runs.end(),
                           [](const Recorded& r) { return bodyOf(r).rfind("AAAA-AAAA-AAA3\n", 0) == 0; });
      },
      20000));
  for (const auto& r : waitForRuns(1, 1)) EXPECT_EQ(bodyOf(r).rfind("AAAA-AAAA-AAA2", 0), std::string::npos);
  EXPECT_TRUE(test_support::eventually([&] { return !h.notices().running(); }, 20000));
}

TEST_F(NotifyTest, CodesChurningForAMinuteShowTwelveBoxesAndEndOnTheLiveCode) {
  ::unsetenv("QUORVEL_QV1_TEST_CODE_FILE");
  FakeClock clock;
  FakeCodes codes;
  pairingCode h(clock, codes.generator());
  ::testing::internal::CaptureStdout();
  // A new code every 50 ms of the host's clock for 60 s; the holder's own thread may show a
  // put-off code in between.
  for (int i = 0; i < 1200; ++i) {
    h.noteSuccess("x");
    showPairingWindow(h);
    clock.advance(50ms);
  }
  const std::string live = h.live();
  clock.advance(5s);
  h.presentDue();
  const std::string out = capturedConsole();
  std::size_t boxes = 0;
  for (std::size_t at = out.find("Pairing code — enter it"); at != std::string::npos;
       at = out.find("Pairing code — enter it", at + 1))
    ++boxes;
  EXPECT_EQ(codes.made, 1200);
  EXPECT_GE(boxes, 12u);
  EXPECT_LE(boxes, 13u);  // 0, 5, ... 55 s, and the live one after the minute
  EXPECT_EQ(out.substr(out.size() - pairingBoxText(live).size()), pairingBoxText(live));
  EXPECT_TRUE(test_support::eventually([&] { return !h.notices().running(); }, 20000));
}

// A stand-in "notify-send" answering "--print-id" as the real one does (the id and a line
// feed); ids count up, and a replaced notification keeps its id.
const char* kIdRecorder =
    "#!/bin/sh\n"
    "PATH=/usr/bin:/bin\n"
    "tmp=\"$QV_NOTIFY_DIR/.run.$$\"\n"
    "printf '%s\\0' \"$0\" \"$#\" \"$@\" x x x > \"$tmp\"\n"
    "mv \"$tmp\" \"$QV_NOTIFY_DIR/run.$$\"\n"
    "id=\n"
    "for a in \"$@\"; do case \"$a\" in --replace-id=*) id=${a#--replace-id=};; esac; done\n"
    "if [ -z \"$id\" ]; then id=$(ls \"$QV_NOTIFY_DIR\" | grep -c '^run\\.'); id=$((id + 40)); fi\n"
    "for a in \"$@\"; do [ \"$a\" = --print-id ] && echo \"$id\"; done\n"
    "exit 0\n";

TEST_F(NotifyTest, EachNewCodeReplacesTheNotificationOnScreen) {
  writeFile(tmp_ / "bin/notify-send", kIdRecorder, 0755);
  pairingCode h;
  codeNotices& notices = h.notices();
  std::vector<std::vector<std::string>> seen;
  for (const char* body : {"one", "two", "three"}) {
    notices.raise("Quorvel pairing code", body);
    ASSERT_TRUE(test_support::eventually([&] { return !notices.running(); }, 20000));
  }
  auto runs = waitForRuns(3);
  ASSERT_EQ(runs.size(), 3u);
  std::sort(runs.begin(), runs.end(), [](const Recorded& a, const Recorded& b) { return bodyOf(a) < bodyOf(b); });
  // Sorted by body: one, three, two.
  EXPECT_EQ(runs[0].fields.at(3), "--expire-time=600000");
  EXPECT_EQ(runs[0].fields.at(4), "--print-id");
  EXPECT_EQ(runs[0].fields.at(6), "one");
  EXPECT_EQ(runs[2].fields.at(4), "--replace-id=41");
  EXPECT_EQ(runs[2].fields.at(5), "--print-id");
  EXPECT_EQ(runs[1].fields.at(4), "--replace-id=41");
  EXPECT_EQ(notices.shownId(), "41");
}

// The owner never reads a code that no longer works on screen: whichever way the code on
// screen stops working within the pause, its notice is replaced at once (in place) by what
// became of it, while the new code waits for its turn and then replaces that notice.
TEST_F(NotifyTest, ACodeOnScreenThatStopsWorkingIsWithdrawnAtOnceWhileTheNextWaits) {
  ::unsetenv("QUORVEL_QV1_TEST_CODE_FILE");
  writeFile(tmp_ / "bin/notify-send", kIdRecorder, 0755);
  const std::string otherwise =
      "The pairing code is no longer valid. Tap this computer on the phone for a new one.";
  struct Case {
    const char* way;
    std::function<void(pairingCode&)> stop;
    std::string text;
  } cases[] = {
      {"paired", [](pairingCode& h) { h.noteSuccess("Pixel 8"); },
       "✓ Paired with Pixel 8. The pairing code is no longer valid."},
      {"cancelled on the phone", [](pairingCode& h) { h.endedByPhone(kCancelledStatus, kCancelledReason); },
       "Pairing was cancelled on the phone — the pairing code is no longer valid."},
      {"abandoned by the last phone pairing with it",
       [](pairingCode& h) { h.abandon(h.join(h.live()), true, kDisconnectedStatus, kDisconnectedReason); },
       "The phone disconnected before pairing finished — the pairing code is no longer valid."},
      {"three failed attempts",
       [](pairingCode& h) {
         for (int i = 0; i < kPairingFailureLimit; ++i) h.noteFailure();
       },
       otherwise},
      {"replaced by a new code (the tray's entry)", [](pairingCode& h) {
         h.show();
         showPairingWindow(h);
       },
       otherwise},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.way);
    std::filesystem::remove_all(tmp_ / "runs");
    std::filesystem::create_directories(tmp_ / "runs");
    FakeClock clock;
    FakeCodes codes;
    pairingCode h(clock, codes.generator());
    // Each run is awaited before the next step, so the runs come in order. `next` waits for
    // a run more than those seen (or, with `more` false, only lets the programs end).
    std::vector<Recorded> order;
    auto next = [&](bool more = true) {
      EXPECT_TRUE(test_support::eventually([&] { return !h.notices().running(); }, 20000));
      for (const auto& r : waitForRuns(order.size() + 1, more ? 1000 : 1)) {
        if (std::none_of(order.begin(), order.end(), [&](const Recorded& o) { return o.pid == r.pid; }))
          order.push_back(r);
      }
      return order.size();
    };
    ::testing::internal::CaptureStdout();
    showPairingWindow(h);
    EXPECT_EQ(next(), 1u);
    clock.advance(1s);
    c.stop(h);
    const std::size_t withdrawn = next();
    // The new code waits for its turn; the withdrawn notice is not raised again meanwhile.
    showPairingWindow(h);
    h.noteFailure();
    showPairingWindow(h);
    std::this_thread::sleep_for(100ms);
    const std::size_t waiting = next(false);
    const std::string live = h.live();
    clock.advance(4s);
    EXPECT_FALSE(h.presentDue());
    const std::size_t shown = next();
    EXPECT_EQ(capturedConsole(), pairingBoxText("AAAA-AAAA-AAA1") + pairingBoxText(live));
    ASSERT_EQ(withdrawn, 2u) << "the code on screen stayed after it stopped working";
    EXPECT_EQ(waiting, 2u);
    ASSERT_EQ(shown, 3u);
    // code, withdrawal, the live code: one notification, each replacing the one before.
    const std::vector<std::string> first{"--app-name=Quorvel Host", "--expire-time=600000", "--print-id",
                                         "Quorvel pairing code", "AAAA-AAAA-AAA1\nEnter this on your phone within 10 minutes."};
    EXPECT_EQ(std::vector<std::string>(order[0].fields.begin() + 2, order[0].fields.end() - 3), first);
    EXPECT_EQ(std::vector<std::string>(order[1].fields.begin() + 2, order[1].fields.end() - 3),
              (std::vector<std::string>{"--app-name=Quorvel Host", "--expire-time=600000", "--replace-id=41",
                                        "--print-id", "Quorvel", c.text}));
    EXPECT_EQ(std::vector<std::string>(order[2].fields.begin() + 2, order[2].fields.end() - 3),
              (std::vector<std::string>{"--app-name=Quorvel Host", "--expire-time=600000", "--replace-id=41",
                                        "--print-id", "Quorvel pairing code",
                                        live + "\nEnter this on your phone within 10 minutes."}));
    // The live code on screen is not withdrawn; once it stops working, it is, once.
    showPairingWindow(h);
    h.noteSuccess("Pixel 8");
    h.noteSuccess("Pixel 8");
    ASSERT_EQ(next(), 4u);
    EXPECT_EQ(bodyOf(order[3]), "✓ Paired with Pixel 8. The pairing code is no longer valid.");
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(next(false), 4u);
  }
}

TEST_F(NotifyTest, OneCodeNotificationRunsAtATimeAndTheLatestWaits) {
  writeFile(tmp_ / "bin/notify-send", kHeldRecorder, 0755);
  pairingCode h;
  codeNotices& notices = h.notices();
  notices.raise("Quorvel pairing code", "one");
  ASSERT_EQ(waitForRuns(1).size(), 1u);
  EXPECT_TRUE(notices.running());
  notices.raise("Quorvel pairing code", "two");
  notices.raise("Quorvel pairing code", "three");
  // Nothing else starts while the first runs.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(waitForRuns(2, 1).size(), 1u);
  // When it ends, only the latest request runs.
  EXPECT_EQ(releasedBodies(2), (std::vector<std::string>{"one", "three"}));
  EXPECT_TRUE(test_support::eventually([&] { return !notices.running(); }, 20000));
  // Free again: the next one starts at once.
  notices.raise("Quorvel pairing code", "four");
  EXPECT_EQ(waitForRuns(3).size(), 3u);
  EXPECT_TRUE(test_support::eventually([&] { return !notices.running(); }, 20000));
}

TEST_F(NotifyTest, HeadlessStatusAfterPairingRaisesAQuorvelNotification) {
  FakeClock clock;
  FakeCodes codes;
  pairingCode h(clock, codes.generator());
  h.setOnChange([&h] { pairingConsoleStatus(h); });
  ::testing::internal::CaptureStdout();
  h.show();
  h.noteSuccess("Pixel 8");
  EXPECT_EQ(capturedConsole(),
            "\n  ✓ Paired with Pixel 8. The pairing code is no longer valid.\n\n");
  const auto runs = waitForRuns(1);
  ASSERT_EQ(runs.size(), 1u);
  ASSERT_EQ(runs[0].fields.size(), 9u);
  EXPECT_EQ(runs[0].fields[4], "Quorvel");
  EXPECT_EQ(runs[0].fields[5], "Paired with Pixel 8");
}

}  // namespace
}  // namespace qv
