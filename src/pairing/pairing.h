// The one process-wide pairing code (10 minutes of validity, at most 3 failed attempts) and
// how it is put in front of the user: console box, desktop notification, headless status
// lines and the test hook that writes each new code to a file.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "base/clock.h"
#include "base/result.h"

namespace qv {

inline constexpr std::int64_t kPairingCodeValiditySeconds = 600;
inline constexpr int kPairingFailureLimit = 3;
// A code (the same or a new one) is put in front of the user at most this often.
inline constexpr std::int64_t kCodeReshowSeconds = 5;

// Raises the code's desktop notifications one at a time and as one notification on screen:
// each replaces the previous one in place by the id the notification program printed for it
// ("--print-id", "--replace-id"). While one notification program runs, the latest request
// waits in its place (earlier waiting ones are dropped) and starts when the running one ends.
class codeNotices {
 public:
  void raise(const std::string& title, const std::string& body);
  // Whether a notification program started here is still running.
  bool running() const;
  // The id of the code's notification on screen, empty before the first or after a failure.
  std::string shownId() const;

 private:
  void start(std::string title, std::string body);
  void finished(const std::string& printed);
  mutable std::mutex mu_;
  bool running_ = false;
  bool waiting_ = false;
  std::string id_;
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
  // Asked before a new code is made for a caller; false refuses it (the caller gets none).
  using Permission = std::function<bool()>;

  // `clock` must be monotonic and outlive the holder. An empty generator means qv1GenerateCode.
  explicit pairingCode(const Clock& clock = monotonicClock(), CodeGenerator generate = {});
  pairingCode(const pairingCode&) = delete;
  pairingCode& operator=(const pairingCode&) = delete;
  ~pairingCode();

  // A new code, live for 10 minutes, replacing any earlier one; empty when none could be made
  // (the earlier code then stays in force).
  std::string show();
  // The live code, or a new one (as show()) when none is live and `mayMake` (when given)
  // allows it. Callers at the same moment get the same code, and each new code reaches the
  // test hook and the callback before the next is made.
  std::string liveOrShow(const Permission& mayMake = {});
  // The current code while it is valid (including the exact expiry instant), else empty.
  std::string live() const;
  // A pairing confirmation did not verify; the third in a row retires the code.
  void noteFailure();
  // A phone with this name completed pairing: the code is retired.
  void noteSuccess(const std::string& name);
  // The phone abandoned pairing: `statusText` is kept for display, `reason` is logged.
  void endedByPhone(const std::string& statusText, const std::string& reason);
  // A connection starts pairing with `code`. While `code` is the live one the connection is
  // counted among those pairing with it, and the code's generation (never 0) is returned;
  // else 0.
  std::uint64_t join(const std::string& code);
  // The connection that joined `generation` no longer pairs (paired, refused, closed).
  void leave(std::uint64_t generation);
  // The phone of a connection that joined `generation` abandoned pairing (cancel,
  // disconnect): it leaves, and the code is retired as by endedByPhone only when it is still
  // the current code and no other connection is pairing with it, so a stranger cannot
  // retire the code the owner is typing; with `onlyWhileLive`, not once it has expired.
  // Returns whether it was retired.
  bool abandon(std::uint64_t generation, bool onlyWhileLive, const std::string& statusText,
               const std::string& reason);
  std::string statusMessage() const;
  std::string paired() const;
  // Installs the change callback, replacing any earlier one.
  void setOnChange(std::function<void()> callback);
  // Runs the change callback (if any) without the lock held.
  void notify();
  // When the live code stops being valid (nanoseconds of the holder's clock); 0 when no code
  // is live.
  std::int64_t liveUntil() const;
  // Whether `code` is to be shown now: at most one showing (console box and notification)
  // per kCodeReshowSeconds, whatever the codes do. A different code asked for sooner is put
  // off: presentDue() shows the code live then once the time is up.
  bool claimShowing(const std::string& code);
  // Shows `code` (console box and notification) when claimShowing allows it. When it is put
  // off, a notice still showing a code that no longer works is withdrawn meanwhile.
  void present(const std::string& code);
  // Shows the live code when a put-off showing is due (a thread of the holder calls it while
  // one is put off). Returns whether one is still put off. A showing under way on another
  // thread has ended when it returns.
  bool presentDue();
  // The one queue of the code's notifications.
  codeNotices& notices() { return *notices_; }

 private:
  std::string makeCode();
  void retireLocked();
  // When the code on screen no longer works (retired, expired or replaced), replaces its
  // notice at once by one telling what became of it (the console status text, with the
  // title "Quorvel"): the owner never reads a dead code there, while a new code still waits
  // for its turn. At most once per showing, so strangers churning codes raise no more
  // notices than the pacing allows. The Locked form needs presentMu_ held.
  void withdrawStale();
  void withdrawStaleLocked();
  void schedulePresent();
  void presenterLoop();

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
  std::uint64_t generation_ = 1;  // moves with every new or retired code
  int pairers_ = 0;               // connections pairing with the code of generation_
  std::string shownCode_;
  std::int64_t shownAt_ = 0;
  bool everShown_ = false;
  bool codeOnScreen_ = false;  // the notice shows shownCode_ (not yet withdrawn)
  bool putOff_ = false;
  // Held from the decision to show a code until it is printed and raised.
  std::mutex presentMu_;
  // The thread that shows a put-off code when it is due; runs only while one is put off.
  std::mutex presenterMu_;
  std::condition_variable presenterCv_;
  std::thread presenter_;
  bool presenterRunning_ = false;
  bool stopping_ = false;
  // Shared with the reaping threads of its notification programs, which may outlive a holder.
  std::shared_ptr<codeNotices> notices_;
};

// The process-wide holder; exists from the first call and is never destroyed.
pairingCode& pairingCodeHolder();

// Makes sure a code is live (a new one only when none is and `mayMake` allows it) and shows
// it: console box and desktop notification. Shows nothing when no code can be made; within
// kCodeReshowSeconds of the last showing, the same code is not shown again and a new one is
// shown when the time is up. Returns the live code (empty when there is none).
std::string showPairingWindow();
std::string showPairingWindow(pairingCode& holder, const pairingCode::Permission& mayMake = {});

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
