// Collects every log line (without its time prefix) written while it lives, from any thread.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/log.h"

namespace qv::test_support {

class LogCapture {
 public:
  LogCapture() { setLogSinkForTest(&LogCapture::sink, this); }
  ~LogCapture() { setLogSinkForTest(nullptr, nullptr); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Every line so far, in the order written.
  std::vector<std::string> lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }

  // Every line so far; the capture starts empty again.
  std::vector<std::string> take() {
    std::lock_guard lock(mu_);
    return std::exchange(lines_, {});
  }

  void clear() {
    std::lock_guard lock(mu_);
    lines_.clear();
  }

  // Whether some line so far starts with `prefix`.
  bool has(std::string_view prefix) const {
    std::lock_guard lock(mu_);
    for (const std::string& line : lines_) {
      if (line.rfind(prefix, 0) == 0) return true;
    }
    return false;
  }

 private:
  static void sink(std::string_view line, void* ctx) {
    auto* self = static_cast<LogCapture*>(ctx);
    std::lock_guard lock(self->mu_);
    self->lines_.emplace_back(line);
  }

  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace qv::test_support
