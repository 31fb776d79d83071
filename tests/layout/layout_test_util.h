// Shared helpers of the layout tests: environment save/restore, a scripted
// stand-in for external programs and temporary directories.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "base/result.h"
#include "layout/layout.h"

namespace qv::layout_test {

inline std::string joinArgs(const std::vector<std::string>& argv) {
  std::string out;
  for (const std::string& a : argv) {
    if (!out.empty()) out += ' ';
    out += a;
  }
  return out;
}

// Sets environment variables for one test and puts the old values back afterwards.
class EnvGuard {
 public:
  ~EnvGuard() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) {
        ::setenv(it->first.c_str(), it->second->c_str(), 1);
      } else {
        ::unsetenv(it->first.c_str());
      }
    }
  }
  void set(const std::string& name, const std::string& value) {
    save(name);
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  void unset(const std::string& name) {
    save(name);
    ::unsetenv(name.c_str());
  }

 private:
  void save(const std::string& name) {
    const char* old = std::getenv(name.c_str());
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Stands in for the external programs: answers each argument list from a table (joined
// with single spaces) and records every call. Unknown argument lists fail as a missing
// program does.
class ScriptedPrograms {
 public:
  void answer(const std::string& joinedArgv, Result<std::string> result) {
    std::lock_guard lock(mu_);
    answers_.insert_or_assign(joinedArgv, std::move(result));
  }
  std::vector<std::string> calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  void clearCalls() {
    std::lock_guard lock(mu_);
    calls_.clear();
  }
  LayoutSystem system() {
    LayoutSystem s;
    s.run = [this](const std::vector<std::string>& argv) -> Result<std::string> {
      const std::string key = joinArgs(argv);
      std::lock_guard lock(mu_);
      calls_.push_back(key);
      auto it = answers_.find(key);
      if (it == answers_.end()) {
        return Error{"exec: \"" + argv.at(0) + "\": executable file not found in $PATH"};
      }
      return it->second;
    };
    return s;
  }

 private:
  std::mutex mu_;
  std::map<std::string, Result<std::string>> answers_;
  std::vector<std::string> calls_;
};

// A fresh directory below the system's temporary directory, removed afterwards.
class TempDir {
 public:
  TempDir() {
    std::string templ = (std::filesystem::temp_directory_path() / "qv-layout-XXXXXX").string();
    if (::mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = templ;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }
  void write(const std::string& relative, const std::string& content) const {
    const std::filesystem::path p = path_ / relative;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
  }

 private:
  std::filesystem::path path_;
};

// Every test starts from a host that has not fixed its layout yet, with the desktop
// sources the tests do not set pointed away from the real session.
class LayoutTest : public ::testing::Test {
 protected:
  void SetUp() override {
    resetLayoutForTest();
    setLayoutSystemForTest({});
    for (const char* name : {"DISPLAY", "QUORVEL_LAYOUT", "QUORVEL_XKB_OPTIONS", "WAYLAND_DISPLAY", "XCOMPOSEFILE",
                             "LC_ALL", "LC_CTYPE", "LANG"}) {
      env.unset(name);
    }
    // No compose table unless a test writes one: no dead-key routes.
    env.set("XLOCALEDIR", (home.path() / "no-x11-locale").string());
    env.set("HOME", home.path().string());
    env.set("XDG_CONFIG_HOME", (home.path() / ".config").string());
    env.set("GSETTINGS_BACKEND", "keyfile");
  }
  void TearDown() override {
    // A recheck a run's end asked for may still be compiling on the module's thread, reading
    // the environment the fixture is about to put back.
    layoutWaitForRecheckForTest();
    setLayoutSystemForTest({});
    resetLayoutForTest();
  }
  void useScripted() { setLayoutSystemForTest(programs.system()); }

  TempDir home;
  EnvGuard env;
  ScriptedPrograms programs;
};

}  // namespace qv::layout_test
