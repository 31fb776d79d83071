// A created device on the recording fake, US typing, and an empty held state.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/log.h"
#include "fake_uinput.h"
#include "input/input.h"
#include "layout/layout.h"

namespace qv::test {

using Frames = std::vector<std::vector<Ev>>;

// One row for runCases: act performs the input, and frames lists the expected events without their
// SYN_REPORT.
struct FrameCase {
  const char* name;
  std::function<void()> act;
  Frames frames;
};

// scope_ is a member, so the fake is installed before SetUp creates the device and outlives
// TearDown, whose releases still need it.
class InputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    resetLayoutForTest();
    setLogSinkForTest(&InputTest::sink, this);
    ASSERT_EQ(injectInit(), std::nullopt);
    releaseAllModifiers();
    // Drops whatever the release above wrote, so each test starts with an empty record.
    scope_.fake().clearEvents();
  }
  void TearDown() override {
    releaseAllModifiers();
    setLogSinkForTest(nullptr, nullptr);
    setLayoutSystemForTest({});
    resetLayoutForTest();
  }

  FakeUinput& fake() { return scope_.fake(); }
  Frames frames() { return framesOf(fake().events()); }

  // Runs each case from an empty held state and compares its frames.
  void runCases(const std::vector<FrameCase>& cases) {
    for (const FrameCase& c : cases) {
      releaseAllModifiers();
      // Must follow the release, whose key-up events would otherwise count as the case's own.
      fake().clearEvents();
      c.act();
      const Frames got = frames();
      EXPECT_EQ(got, c.frames) << c.name << "\n  got:  " << describe(got)
                               << "\n  want: " << describe(c.frames);
    }
  }

  // Static so that it fits a plain callback; self carries the fixture. The line is copied into a
  // string.
  static void sink(std::string_view line, void* self) {
    static_cast<InputTest*>(self)->logLines.emplace_back(line);
  }

  std::vector<std::string> logLines;

 private:
  FakeUinputScope scope_;
};

}  // namespace qv::test
