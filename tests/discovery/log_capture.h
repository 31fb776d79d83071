// Collects the log lines written while it lives.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.h"

namespace qv::testing {

// Gathers log lines under a mutex from construction to destruction; take returns those since the
// previous call and leaves the store empty.
class LogCapture {
 public:
  LogCapture() { setLogSinkForTest(&LogCapture::sink, this); }
  ~LogCapture() { setLogSinkForTest(nullptr, nullptr); }
  // The sink holds this object's address, and a copy's destructor would reset the sink while the
  // original still lives.
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> take() {
    std::lock_guard<std::mutex> lock(mu_);
    return std::exchange(lines_, {});
  }

 private:
  static void sink(std::string_view line, void* ctx) {
    auto* self = static_cast<LogCapture*>(ctx);
    std::lock_guard<std::mutex> lock(self->mu_);
    self->lines_.emplace_back(line);
  }
  std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace qv::testing
