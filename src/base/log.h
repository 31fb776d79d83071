// The process-wide log: one whole line per call, to standard output and optionally to the
// file named by QUORVEL_HOST_LOG.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "base/result.h"

namespace qv {

// A character to be shown by "%q" in single quotes ('é').
struct QChar {
  char32_t cp;
};

// One argument of a format. Conversions cover every type the host logs.
class FmtArg {
 public:
  using Value = std::variant<std::string_view, std::int64_t, std::uint64_t, bool, double,
                             Status, QChar>;
  FmtArg(std::string_view s) : v_(s) {}
  FmtArg(const std::string& s) : v_(std::string_view(s)) {}
  FmtArg(const char* s) : v_(std::string_view(s)) {}
  FmtArg(bool b) : v_(b) {}
  FmtArg(double d) : v_(d) {}
  FmtArg(const Status& e) : v_(e) {}
  FmtArg(const Error& e) : v_(Status{e}) {}
  FmtArg(QChar c) : v_(c) {}
  template <class I>
    requires(std::is_integral_v<I> && !std::is_same_v<I, bool> && std::is_signed_v<I>)
  FmtArg(I i) : v_(static_cast<std::int64_t>(i)) {}
  template <class I>
    requires(std::is_integral_v<I> && !std::is_same_v<I, bool> && std::is_unsigned_v<I>)
  FmtArg(I i) : v_(static_cast<std::uint64_t>(i)) {}
  // A list of texts prints as "[a b c]" under "%v".
  FmtArg(std::span<const std::string> list) : v_(std::string_view()), list_(list), isList_(true) {}

  const Value& value() const { return v_; }
  bool isList() const { return isList_; }
  std::span<const std::string> list() const { return list_; }

 private:
  Value v_;
  std::span<const std::string> list_;
  bool isList_ = false;
};

// Fills a format the way the log and console texts use it:
//   %s text, %d decimal integer, %v plain value (error text or "<nil>", true/false, number,
//   list as "[a b]"), %q quoted text or character with backslash escapes,
//   %04X (any width/zero flag, x or X) hexadecimal, %% a percent sign.
std::string formatv(std::string_view format, std::span<const FmtArg> args);

template <class... A>
std::string format(std::string_view fmt, const A&... args) {
  const FmtArg list[] = {FmtArg(args)..., FmtArg(std::string_view())};
  return formatv(fmt, std::span<const FmtArg>(list, sizeof...(A)));
}

// "%q" of a text: double quotes, \" \\ \a \b \f \n \r \t \v, \xNN for invalid UTF-8 and
// control bytes, \uNNNN / \UNNNNNNNN for other non-printable characters.
std::string quote(std::string_view s);

// The most the log file grows to before it is kept as "<file>.1" and a new one started.
inline constexpr std::uint64_t kLogFileLimit = 4u << 20;

// Sets up the log (reads QUORVEL_HOST_LOG). Call once before the first logf.
void initLog();

// Writes one log line: "YYYY/MM/DD HH:MM:SS " + message + "\n" (added when missing).
void logLine(std::string_view message);

template <class... A>
void logf(std::string_view fmt, const A&... args) {
  logLine(format(fmt, args...));
}

// Console texts (not log lines) go to standard output under the same lock, so they never
// interleave with a log line.
void consolePrint(std::string_view text);

template <class... A>
void consolef(std::string_view fmt, const A&... args) {
  consolePrint(format(fmt, args...));
}

// For tests: capture every log line (without prefix) instead of only printing it.
// Returns the previous sink. A null sink restores normal output only.
using LogSink = void (*)(std::string_view line, void* ctx);
void setLogSinkForTest(LogSink sink, void* ctx);
// For tests: another limit for the log file, and letting go of the file.
void setLogFileLimitForTest(std::uint64_t bytes);
void closeLogFileForTest();

}  // namespace qv
