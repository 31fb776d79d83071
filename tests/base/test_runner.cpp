#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/runner.h"

namespace qv {
namespace {

namespace fs = std::filesystem;

class PathFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("qv-runner-" + std::to_string(::getpid()));
    fs::create_directories(dir_ / "bin");
    const char* old = std::getenv("PATH");
    oldPath_ = old ? old : "";
  }
  void TearDown() override {
    ::setenv("PATH", oldPath_.c_str(), 1);
    fs::remove_all(dir_);
  }
  void writeScript(const fs::path& p, const std::string& body) {
    std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
    ::chmod(p.c_str(), 0755);
  }
  fs::path dir_;
  std::string oldPath_;
};

TEST_F(PathFixture, LookPathTakesTheFirstHitAndRefusesOneInARelativeEntry) {
  // The same tool in the working directory, in a relative entry and in two absolute ones.
  writeScript(dir_ / "qv-tool", "echo cwd");
  writeScript(dir_ / "bin" / "qv-tool", "echo rel");
  fs::create_directories(dir_ / "other");
  writeScript(dir_ / "other" / "qv-tool", "echo other");
  fs::create_directories(dir_ / "empty");
  const std::string bin = (dir_ / "bin").string();
  const std::string other = (dir_ / "other").string();
  const std::string empty = (dir_ / "empty").string();
  struct Case {
    std::string path;
    std::optional<std::string> found;
  } cases[] = {
      {bin + ":" + other, bin + "/qv-tool"},
      {other + ":" + bin, other + "/qv-tool"},
      {empty + ":" + other, other + "/qv-tool"},  // entries without the tool are passed over
      {"bin:" + other, std::nullopt},             // first hit relative: not found at all
      {":" + other, std::nullopt},                // an empty entry is the working directory
      {other + "::", other + "/qv-tool"},
      {"." + std::string(":") + other, std::nullopt},
      {empty + "::" + other, std::nullopt},
      {"nothing-here:" + other, other + "/qv-tool"},  // relative entry without the tool
      {empty, std::nullopt},
  };
  ASSERT_EQ(::chdir(dir_.c_str()), 0);
  for (const auto& c : cases) {
    ::setenv("PATH", c.path.c_str(), 1);
    EXPECT_EQ(lookPath("qv-tool"), c.found) << c.path;
  }
  ASSERT_EQ(::chdir("/"), 0);
}

TEST_F(PathFixture, RunCaptureGivesOutputAndExitErrors) {
  writeScript(dir_ / "bin" / "qv-echo", "printf '%s|' \"$@\"; echo err >&2");
  writeScript(dir_ / "bin" / "qv-fail", "echo partial; exit 3");
  ::setenv("PATH", (dir_ / "bin").c_str(), 1);
  auto out = runCapture({"qv-echo", "a b", "$(reboot)", ";"});
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, "a b|$(reboot)|;|");  // arguments reach the program untouched, no shell
  auto failed = runCapture({"qv-fail"});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text, "exit status 3");
  auto missing = runCapture({"qv-not-there"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text, "exec: \"qv-not-there\": executable file not found in $PATH");
}

TEST_F(PathFixture, SpawnDetachedLeavesNoZombie) {
  writeScript(dir_ / "bin" / "qv-quick", "exit 0");
  ::setenv("PATH", (dir_ / "bin").c_str(), 1);
  ASSERT_FALSE(spawnDetached({"qv-quick"}));
  // The reaper collects the child; afterwards no child of ours is left to wait for.
  for (int i = 0; i < 200; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (::waitpid(-1, nullptr, WNOHANG) < 0 && errno == ECHILD) return;
  }
  FAIL() << "the child was never reaped";
}

}  // namespace
}  // namespace qv
