// The one process-wide pairing code (10 minutes of validity, at most 3 failed attempts) and
// how it is put in front of the user: console box, desktop notification, headless status
// lines and the test hook that writes each new code to a file.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "base/clock.h"
#include "base/result.h"

namespace qv {

inline constexpr std::int64_t kPairingCodeValiditySeconds = 600;
inline constexpr int kPairingFailureLimit = 3;
// The same live code is put in front of the user again at most this often.
inline constexpr std::int64_t kCodeReshowSeconds = 5;

// Raises the code's desktop notifications one at a time: while one notification program
// runs, the latest request waits in its place (earlier waiting ones are dropped) and starts
// when the running one ends.
class codeNotices {
 public:
  void raise(const std::string& title, const std::string& body);
  // Whether a notification program started here is still running.
  bool running() const;

 private:
  void start(std::string title, std::string body);
  void finished();
  mutable std::mutex mu_;
  bool running_ = false;
  bool waiting_ = false;
  std::string waitingTitle_;
  std::string waitingBody_;
  std::weak_ptr<codeNotices> self_;
  friend class pairingCode;
};

// Arguments of endedByPhone for the two ways a phone abandons a pairing in progress.
inline constexpr const char* kDisconnectedStatus = "The phone disconnected before pairing finished";
inline constexpr const char* kDisconnectedReason = "phone disconnected mid-pairing";
inline constexpr const char* kCancelledStatus = "Pairing was cancelled on the phone";
inline constexpr const char* kCancelledReason = "cancelled on the phone";

// The code holder. Every method is safe on any thread; the lock is held only around the
// fields: code generation, log lines, the test hook and the change callback run after it is
// released, so the callback may call live(), paired() and statusMessage() and take other
// locks. Callers must not hold a connection's lock when calling in.
class pairingCode {
 public:
  using CodeGenerator = std::function<Result<std::string>()>;

  // `clock` must be monotonic and outlive the holder. An empty generator means qv1GenerateCode.
  explicit pairingCode(const Clock& clock = monotonicClock(), CodeGenerator generate = {});
  pairingCode(const pairingCode&) = delete;
  pairingCode& operator=(const pairingCode&) = delete;

  // A new code, live for 10 minutes, replacing any earlier one; empty when none could be made
  // (the earlier code then stays in force).
  std::string show();
  // The live code, or a new one (as show()) when none is live. Callers at the same moment
  // get the same code, and each new code reaches the test hook and the callback before the
  // next is made.
  std::string liveOrShow();
  // The current code while it is valid (including the exact expiry instant), else empty.
  std::string live() const;
  // A pairing confirmation did not verify; the third in a row retires the code.
  void noteFailure();
  // A phone with this name completed pairing: the code is retired.
  void noteSuccess(const std::string& name);
  // The phone abandoned pairing: `statusText` is kept for display, `reason` is logged.
  void endedByPhone(const std::string& statusText, const std::string& reason);
  std::string statusMessage() const;
  std::string paired() const;
  // Installs the change callback, replacing any earlier one.
  void setOnChange(std::function<void()> callback);
  // Runs the change callback (if any) without the lock held.
  void notify();
  // When the live code stops being valid (nanoseconds of the holder's clock); 0 when no code
  // is live.
  std::int64_t liveUntil() const;
  // Whether `code` is to be shown now: always for a code not shown before, and the same code
  // again only once kCodeReshowSeconds have passed since it was last shown.
  bool claimShowing(const std::string& code);
  // The one queue of the code's notifications.
  codeNotices& notices() { return *notices_; }

 private:
  std::string makeCode();

  const Clock& clock_;
  CodeGenerator generate_;
  // Held across the making of a code, its test hook and callback: taken before mu_, never
  // while it is held.
  std::mutex showMu_;
  mutable std::mutex mu_;
  std::string code_;
  std::int64_t expires_ = 0;  // clock_ nanoseconds
  int failures_ = 0;
  std::string pairedName_;
  std::string statusText_;
  std::function<void()> onChange_;
  std::string shownCode_;
  std::int64_t shownAt_ = 0;
  // Shared with the reaping threads of its notification programs, which may outlive a holder.
  std::shared_ptr<codeNotices> notices_;
};

// The process-wide holder; exists from the first call and is never destroyed.
pairingCode& pairingCodeHolder();

// Makes sure a code is live (a new one only when none is) and shows it: console box and
// desktop notification. Shows nothing when no code can be made, and nothing when the same
// code was shown less than kCodeReshowSeconds ago.
void showPairingWindow();
void showPairingWindow(pairingCode& holder);

// The framed console box for a code, exactly as printed.
std::string pairingBoxText(const std::string& code);
// Prints the box to standard output in one piece.
void printCode(const std::string& code);

// Raises a desktop notification through "notify-send" found on PATH (a first hit in an empty
// or relative entry means none). Returns at once; the program is reaped in the background. Skipped silently when
// the program is missing or cannot start.
void notifyDesktop(const std::string& title, const std::string& body);

// The headless change callback: prints what became of the code (paired, retired by the phone,
// retired otherwise) and, after a pairing, raises a "Quorvel" notification.
void pairingConsoleStatus();
void pairingConsoleStatus(pairingCode& holder);
// The console text pairingConsoleStatus prints for the holder's state; empty while a code is
// live.
std::string pairingConsoleStatusText(const pairingCode& holder);

// Test hook: writes the code (no line end) to the file named by QUORVEL_QV1_TEST_CODE_FILE,
// when set.
void writeTestCode(const std::string& code);

}  // namespace qv
