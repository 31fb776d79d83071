// The log file named by QUORVEL_HOST_LOG stays bounded: past its limit it is kept as
// "<file>.1" and a new file is started, whole lines only.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/log.h"

namespace qv {
namespace {

std::vector<std::string> linesOf(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> out;
  for (std::string l; std::getline(in, l);) out.push_back(l.substr(20));  // without the date
  return out;
}

struct LogFile {
  std::string dir;
  std::string path;
  LogFile() {
    char tmpl[] = "/tmp/qv-log-XXXXXX";
    dir = ::mkdtemp(tmpl);
    path = dir + "/host.log";
  }
  ~LogFile() {
    closeLogFileForTest();
    setLogFileLimitForTest(kLogFileLimit);
    ::unsetenv("QUORVEL_HOST_LOG");
    std::filesystem::remove_all(dir);
  }
  void open(std::uint64_t limit) {
    setLogFileLimitForTest(limit);
    ::setenv("QUORVEL_HOST_LOG", path.c_str(), 1);
    initLog();
  }
};

TEST(LogFileTest, PastItsLimitTheFileIsKeptOnceAndANewOneStarted) {
  LogFile f;
  {
    std::ofstream earlier(f.path);
    earlier << "2026/01/01 00:00:00 from an earlier run\n";
  }
  // Each line is 20 bytes of date and 10 of text: three fit in 100 bytes, a fourth does not;
  // the earlier run's 40 bytes count.
  f.open(100);
  for (int i = 0; i < 8; ++i) logf("line %04d", i);
  EXPECT_EQ(linesOf(f.path + ".1"), (std::vector<std::string>{"line 0002", "line 0003", "line 0004"}));
  EXPECT_EQ(linesOf(f.path), (std::vector<std::string>{"line 0005", "line 0006", "line 0007"}));
  EXPECT_LE(std::filesystem::file_size(f.path), 100u);
  EXPECT_LE(std::filesystem::file_size(f.path + ".1"), 100u);
  EXPECT_FALSE(std::filesystem::exists(f.path + ".2"));
}

TEST(LogFileTest, ALineLongerThanTheLimitIsStillWrittenWhole) {
  LogFile f;
  f.open(50);
  logf("short");
  const std::string longText(80, 'x');
  logf("%s", longText);
  logf("after");
  EXPECT_EQ(linesOf(f.path + ".1"), (std::vector<std::string>{longText}));
  EXPECT_EQ(linesOf(f.path), (std::vector<std::string>{"after"}));
}

TEST(LogFileTest, WhereNoOlderFileCanBeMadeTheFileStartsOver) {
  LogFile f;
  // "<file>.1" is a directory that is not empty: the rename fails.
  std::filesystem::create_directories(f.path + ".1/keep");
  f.open(60);
  for (int i = 0; i < 5; ++i) logf("line %04d", i);
  EXPECT_EQ(linesOf(f.path), (std::vector<std::string>{"line 0004"}));
  EXPECT_LE(std::filesystem::file_size(f.path), 60u);
}

}  // namespace
}  // namespace qv
