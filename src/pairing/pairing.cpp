/*
 * Makes, shows and retires the one pairing code a phone user types in. makeCode stores a new code
 * with its expiry, and join, leave, abandon, noteFailure, noteSuccess and endedByPhone then track
 * the attempts against it until it is retired. Showing is separate: present prints the code and
 * raises a desktop notice at a limited rate, and a presenter thread shows later a code that came
 * too soon. codeNotices runs one notify-send at a time and replaces its own notice in place. Where
 * locks nest, presentMu_ comes first, then presenterMu_, then mu_.
 */
#include "pairing/pairing.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <utility>
#include <vector>

#include "base/log.h"
#include "base/runner.h"
#include "qv1/qv1.h"

namespace qv {
namespace {

constexpr std::int64_t kNanosPerSecond = 1'000'000'000;
// Only the text shown to the user: the real expiry is kPairingCodeValiditySeconds, set in
// makeCode. The same 10 minutes is also written out in kCodeNoticeSuffix, in kNotifyExpire (600000
// ms) and in makeCode's log line, so a change has to reach them all.
constexpr int kBoxMinutes = 10;

constexpr const char* kBoxFormat =
    "\n  ┌%s┐\n  │    %s    │   Pairing code — enter it on your phone\n  └%s┘   (valid for %d "
    "minutes)\n\n";
constexpr const char* kBoxRule = "─";
constexpr const char* kCodeNoticeTitle = "Quorvel pairing code";
constexpr const char* kCodeNoticeSuffix = "\nEnter this on your phone within 10 minutes.";
constexpr const char* kPairedLine = "\n  ✓ Paired with %s. The pairing code is no longer valid.\n\n";
// The title of the notices that tell what became of the code.
constexpr const char* kStatusNoticeTitle = "Quorvel";
constexpr const char* kPairedNoticePrefix = "Paired with ";
constexpr const char* kRetiredByPhoneLine = "\n  %s — the pairing code is no longer valid.\n\n";
constexpr const char* kRetiredLine =
    "\n  The pairing code is no longer valid. Tap this computer on the phone for a new one.\n\n";
constexpr const char* kNotifyProgram = "notify-send";
constexpr const char* kNotifyAppName = "--app-name=Quorvel Host";
constexpr const char* kNotifyExpire = "--expire-time=600000";
constexpr const char* kNotifyPrintId = "--print-id";
// start() appends the id that notify-send printed for the previous notice, so the new one takes
// its place.
constexpr const char* kNotifyReplaceId = "--replace-id=";
// How often the presenter looks whether a put-off showing is due.
constexpr auto kPresenterTick = std::chrono::milliseconds(50);
constexpr const char* kTestCodeVariable = "QUORVEL_QV1_TEST_CODE_FILE";

// A console status line as the body of a notice: without the blank lines and indent that set
// it apart on the console.
std::string noticeText(const std::string& consoleLine) {
  const auto first = consoleLine.find_first_not_of(" \n");
  if (first == std::string::npos) return "";
  return consoleLine.substr(first, consoleLine.find_last_not_of(" \n") - first + 1);
}

}  // namespace

pairingCode::pairingCode(const Clock& clock, CodeGenerator generate)
    : clock_(clock), generate_(std::move(generate)), notices_(std::make_shared<codeNotices>()) {
  // Lets start() give its detached thread a weak reference, so that a notify-send still running
  // does not keep the notices alive after their holder is gone.
  notices_->self_ = notices_;
}

// Returns 0 when there is no code or it has expired. The expiry instant itself still counts as
// live, as it does in live() and join().
std::int64_t pairingCode::liveUntil() const {
  std::lock_guard lock(mu_);
  if (code_.empty() || clock_.nowNanos() > expires_) return 0;
  return expires_;
}

// stopping_ is set under presenterMu_, so from then on schedulePresent starts no thread and
// presenter_ can be joined without the lock. The lock must be released before the join, because
// the presenter needs it to see stopping_ and end.
pairingCode::~pairingCode() {
  {
    std::lock_guard lock(presenterMu_);
    stopping_ = true;
  }
  presenterCv_.notify_all();
  if (presenter_.joinable()) presenter_.join();
}

// Decides under mu_ whether this caller may show the code now, and records the showing in the same
// step, so two callers cannot both claim it. True means the caller must print and raise the code;
// false means it is on screen already or has been put off.
bool pairingCode::claimShowing(const std::string& code) {
  bool putOff = false;
  {
    std::lock_guard lock(mu_);
    const std::int64_t now = clock_.nowNanos();
    // shownAt_ means nothing before the first showing, so everShown_ lets that one through at
    // once.
    if (!everShown_ || now - shownAt_ >= kCodeReshowSeconds * kNanosPerSecond) {
      everShown_ = true;
      putOff_ = false;
      codeOnScreen_ = true;
      shownCode_ = code;
      shownAt_ = now;
      return true;
    }
    // The same code is on screen already; a new one waits for its turn.
    if (code != shownCode_) putOff_ = putOff = true;
  }
  // Called only after mu_ is released: presenterLoop takes mu_ while holding presenterMu_, and
  // taking them here in the opposite order could deadlock.
  if (putOff) schedulePresent();
  return false;
}

void pairingCode::present(const std::string& code) {
  std::lock_guard showing(presentMu_);
  if (!claimShowing(code)) {
    // A new code waiting for its turn: the one on screen must not be read meanwhile.
    withdrawStaleLocked();
    return;
  }
  printCode(code);
  notices().raise(kCodeNoticeTitle, code + kCodeNoticeSuffix);
}

void pairingCode::withdrawStale() {
  std::lock_guard showing(presentMu_);
  withdrawStaleLocked();
}

// The caller holds presentMu_, so no new code can be raised between the check and the notice. Does
// nothing when no code notice is up, or when the code shown is still the live one. Clearing
// codeOnScreen_ makes a second call for the same showing do nothing.
void pairingCode::withdrawStaleLocked() {
  {
    std::lock_guard lock(mu_);
    if (!codeOnScreen_) return;
    if (!code_.empty() && code_ == shownCode_ && clock_.nowNanos() <= expires_) return;
    codeOnScreen_ = false;
  }
  // The notice of the code is replaced in place by what became of the code; a code replaced
  // by a newer one that waits its turn reads as retired until that one is shown.
  std::string text = pairingConsoleStatusText(*this);
  if (text.empty()) text = kRetiredLine;
  notices().raise(kStatusNoticeTitle, noticeText(text));
}

// One look by the presenter at the put-off showing. True means it is still too early and the
// presenter must look again; false means it was shown, dropped or never pending. It shows whatever
// code is current at that moment, so of several codes made during the wait only the last appears,
// and one that was retired or has expired does not.
bool pairingCode::presentDue() {
  std::lock_guard showing(presentMu_);
  std::string code;
  {
    std::lock_guard lock(mu_);
    if (!putOff_) return false;
    const std::int64_t now = clock_.nowNanos();
    if (now - shownAt_ < kCodeReshowSeconds * kNanosPerSecond) return true;
    putOff_ = false;
    if (code_.empty() || now > expires_ || code_ == shownCode_) return false;
    code = code_;
    codeOnScreen_ = true;
    shownCode_ = code;
    shownAt_ = now;
  }
  printCode(code);
  notices().raise(kCodeNoticeTitle, code + kCodeNoticeSuffix);
  return false;
}

// Starts the presenter unless one is running. A finished thread must be joined before presenter_
// is assigned again, because assigning over a joinable std::thread terminates the process. Joining
// under presenterMu_ cannot block on the old thread, which needs that lock no more once it has
// cleared presenterRunning_.
void pairingCode::schedulePresent() {
  std::lock_guard lock(presenterMu_);
  if (presenterRunning_ || stopping_) return;
  if (presenter_.joinable()) presenter_.join();  // it has ended: it cleared presenterRunning_
  presenterRunning_ = true;
  presenter_ = std::thread([this] { presenterLoop(); });
}

void pairingCode::presenterLoop() {
  while (true) {
    {
      std::unique_lock lock(presenterMu_);
      // Waits one tick, but wakes at once when the destructor sets stopping_.
      presenterCv_.wait_for(lock, kPresenterTick, [this] { return stopping_; });
      if (stopping_) {
        presenterRunning_ = false;
        return;
      }
    }
    if (presentDue()) continue;
    // Decided under presenterMu_, so a showing put off meanwhile either is seen here or
    // starts a new presenter.
    std::lock_guard lock(presenterMu_);
    bool pending;
    {
      std::lock_guard fields(mu_);
      pending = putOff_;
    }
    if (!pending) {
      presenterRunning_ = false;
      return;
    }
  }
}

// Starts the notice, or keeps it as the single waiting one while another is being sent. A later
// call overwrites the waiting one: with A running, raising B and then C sends A and C, never B.
void codeNotices::raise(const std::string& title, const std::string& body) {
  {
    std::lock_guard lock(mu_);
    if (running_) {
      waiting_ = true;
      waitingTitle_ = title;
      waitingBody_ = body;
      return;
    }
    running_ = true;
  }
  // Outside mu_, since start() and finished() lock it themselves.
  start(title, body);
}

bool codeNotices::running() const {
  std::lock_guard lock(mu_);
  return running_;
}

std::string codeNotices::shownId() const {
  std::lock_guard lock(mu_);
  return id_;
}

// Runs with running_ already true, so at most one notify-send is in flight and id_ is settled
// before the next argument list is built.
void codeNotices::start(std::string title, std::string body) {
  const auto program = lookPath(kNotifyProgram);
  if (!program) {
    finished("");  // missing: skipped silently, as notifyDesktop does
    return;
  }
  std::vector<std::string> argv{*program, kNotifyAppName, kNotifyExpire};
  {
    std::lock_guard lock(mu_);
    if (!id_.empty()) argv.push_back(kNotifyReplaceId + id_);
  }
  argv.push_back(kNotifyPrintId);
  argv.push_back(std::move(title));
  argv.push_back(std::move(body));
  std::weak_ptr<codeNotices> self = self_;
  // The program answers with the id once the notification daemon has taken it.
  std::thread([self, argv = std::move(argv)] {
    auto printed = runCapture(argv);
    if (auto me = self.lock()) me->finished(printed ? *printed : "");
  }).detach();
}

// Takes the printed id and sends the waiting notice, if there is one. Only digits and blanks are
// accepted: "42\n" gives "42", while "4x", "0" or nothing gives an empty id. running_ stays true
// when a waiting notice follows, so a raise() in between still queues.
void codeNotices::finished(const std::string& printed) {
  std::string id;
  for (char ch : printed) {
    if (std::isdigit(static_cast<unsigned char>(ch))) id.push_back(ch);
    else if (!std::isspace(static_cast<unsigned char>(ch))) {
      id.clear();
      break;
    }
  }
  if (id == "0") id.clear();
  std::string title, body;
  {
    std::lock_guard lock(mu_);
    id_ = id;  // none printed: the next one is a new notification
    if (!waiting_) {
      running_ = false;
      return;
    }
    waiting_ = false;
    title = std::move(waitingTitle_);
    body = std::move(waitingBody_);
  }
  start(std::move(title), std::move(body));
}

std::string pairingCode::show() {
  std::lock_guard making(showMu_);
  return makeCode();
}

// Holding showMu_ across the check and the making means that two simultaneous callers get the same
// code instead of the second replacing the first. mayMake is asked only when no code is live, and
// an empty function counts as permission. An empty result means refused or failed.
std::string pairingCode::liveOrShow(const Permission& mayMake) {
  std::lock_guard making(showMu_);
  std::string code = live();
  if (!code.empty()) return code;
  if (mayMake && !mayMake()) return "";
  return makeCode();
}

// The caller holds showMu_. When generation fails, the stored state is left as it was. Otherwise
// the new generation number cuts off attempts that joined the previous code, and the outcome of
// the last pairing is cleared so that status lines speak of this code.
std::string pairingCode::makeCode() {
  auto made = generate_ ? generate_() : qv1GenerateCode();
  if (!made) {
    logf("QV1: could not generate a pairing code: %v", made.status());
    return "";
  }
  const std::string code = *made;
  {
    std::lock_guard lock(mu_);
    code_ = code;
    expires_ = clock_.nowNanos() + kPairingCodeValiditySeconds * kNanosPerSecond;
    ++generation_;
    pairers_ = 0;
    failures_ = 0;
    pairedName_.clear();
    statusText_.clear();
  }
  logf("QV1: pairing code shown, valid for 10 minutes");
  writeTestCode(code);
  notify();
  return code;
}

std::string pairingCode::live() const {
  std::lock_guard lock(mu_);
  if (code_.empty()) return "";
  if (clock_.nowNanos() > expires_) return "";
  return code_;
}

void pairingCode::noteFailure() {
  int n = 0;
  {
    std::lock_guard lock(mu_);
    // Copied before retireLocked sets failures_ back to 0, so the log and the check below see the
    // real count.
    n = ++failures_;
    if (n >= kPairingFailureLimit) retireLocked();
  }
  logf("QV1: pairing attempt failed (%d/%d)", n, kPairingFailureLimit);
  if (n >= kPairingFailureLimit) {
    logf("QV1: pairing code retired — too many failed attempts");
    withdrawStale();
    notify();
  }
}

void pairingCode::noteSuccess(const std::string& name) {
  {
    std::lock_guard lock(mu_);
    retireLocked();
    // Set before withdrawStale, which builds the replacement notice from it.
    pairedName_ = name;
    statusText_.clear();
  }
  logf("QV1: pairing code retired — paired with %s", name);
  withdrawStale();
  notify();
}

void pairingCode::endedByPhone(const std::string& statusText, const std::string& reason) {
  {
    std::lock_guard lock(mu_);
    retireLocked();
    statusText_ = statusText;
  }
  logf("QV1: pairing code retired — %s", reason);
  withdrawStale();
  notify();
}

// The caller holds mu_. Raising generation_ makes the numbers handed out by join() stale, so a
// late leave() or abandon() cannot touch the count of a newer code.
void pairingCode::retireLocked() {
  code_.clear();
  failures_ = 0;
  ++generation_;
  pairers_ = 0;
}

// Counts a phone in on the live code and returns the generation to pass to leave() or abandon().
// Returns 0 when the code is empty, different or expired.
std::uint64_t pairingCode::join(const std::string& code) {
  std::lock_guard lock(mu_);
  if (code.empty() || code != code_ || clock_.nowNanos() > expires_) return 0;
  ++pairers_;
  return generation_;
}

void pairingCode::leave(std::uint64_t generation) {
  std::lock_guard lock(mu_);
  if (generation == generation_ && pairers_ > 0) --pairers_;
}

// Counts one phone out and retires the code only when it was the last. With two joined, the first
// call takes pairers_ from 2 to 1 and returns false; the second reaches 0, retires the code and
// returns true. With onlyWhileLive, an expired code is left alone and keeps its status text.
bool pairingCode::abandon(std::uint64_t generation, bool onlyWhileLive, const std::string& statusText,
                          const std::string& reason) {
  {
    std::lock_guard lock(mu_);
    if (generation != generation_) return false;
    if (pairers_ > 0) --pairers_;
    if (pairers_ > 0 || (onlyWhileLive && clock_.nowNanos() > expires_)) return false;
    retireLocked();
    statusText_ = statusText;
  }
  logf("QV1: pairing code retired — %s", reason);
  withdrawStale();
  notify();
  return true;
}

std::string pairingCode::statusMessage() const {
  std::lock_guard lock(mu_);
  return statusText_;
}

std::string pairingCode::paired() const {
  std::lock_guard lock(mu_);
  return pairedName_;
}

void pairingCode::setOnChange(std::function<void()> callback) {
  std::lock_guard lock(mu_);
  onChange_ = std::move(callback);
}

void pairingCode::notify() {
  std::function<void()> callback;
  {
    std::lock_guard lock(mu_);
    // Copied so that the callback runs without mu_ and can call the holder's readers. When the
    // call comes from makeCode, showMu_ is still held.
    callback = onChange_;
  }
  if (callback) callback();
}

pairingCode& pairingCodeHolder() {
  // Never destroyed: connection and tray tasks may still call in while the process exits.
  static pairingCode* holder = new pairingCode();
  return *holder;
}

std::string showPairingWindow() { return showPairingWindow(pairingCodeHolder()); }

std::string showPairingWindow(pairingCode& holder, const pairingCode::Permission& mayMake) {
  const std::string code = holder.liveOrShow(mayMake);
  if (code.empty()) return code;
  // A phone (or anything on the network) repeating "pair.begin" gets its answer every time,
  // but the user sees a code at most every few seconds, and always the latest one.
  holder.present(code);
  return code;
}

std::string pairingBoxText(const std::string& code) {
  std::string rule;
  // Adds 8 for the four blanks on each side of the code: a six-character code gets a rule of 14.
  // The rule character takes several bytes in UTF-8, hence the appending of strings.
  for (std::size_t i = 0; i < code.size() + 8; ++i) rule += kBoxRule;
  return format(kBoxFormat, rule, code, rule, kBoxMinutes);
}

void printCode(const std::string& code) { consolePrint(pairingBoxText(code)); }

void notifyDesktop(const std::string& title, const std::string& body) {
  const auto program = lookPath(kNotifyProgram);
  if (!program) return;
  // The start error is deliberately dropped: a missing notification is not worth a log line.
  (void)spawnDetached({*program, kNotifyAppName, kNotifyExpire, title, body});
}

namespace {

// The status line for a holder whose paired name was read once as `name`.
std::string consoleStatusFor(const pairingCode& holder, const std::string& name) {
  if (!name.empty()) return format(kPairedLine, name);
  const std::string status = holder.statusMessage();
  if (!status.empty()) return format(kRetiredByPhoneLine, status);
  if (holder.live().empty()) return kRetiredLine;
  return "";
}

}  // namespace

std::string pairingConsoleStatusText(const pairingCode& holder) {
  return consoleStatusFor(holder, holder.paired());
}

void pairingConsoleStatus() { pairingConsoleStatus(pairingCodeHolder()); }

void pairingConsoleStatus(pairingCode& holder) {
  // Read once, so that the console line and the notice agree even if a new code clears the name in
  // between.
  const std::string name = holder.paired();
  const std::string text = consoleStatusFor(holder, name);
  if (text.empty()) return;
  consolePrint(text);
  if (!name.empty()) notifyDesktop(kStatusNoticeTitle, kPairedNoticePrefix + name);
}

// Does nothing unless the environment variable names a file. Failures are only logged, so they
// never stop the making of a code.
void writeTestCode(const std::string& code) {
  const char* env = std::getenv(kTestCodeVariable);
  if (env == nullptr || *env == '\0') return;
  const std::string path = env;
  logf("QV1: TEST HOOK ACTIVE — writing the pairing code to %s", path);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    logf("QV1: could not write the test code file: %v", sysError("open", path, errno));
    return;
  }
  std::size_t done = 0;
  Status failure;
  // write() may take only part of the code, so the loop goes on from done and retries when a
  // signal interrupts it.
  while (done < code.size()) {
    const ssize_t n = ::write(fd, code.data() + done, code.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      failure = sysError("write", path, errno);
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  // A close error is kept only when writing succeeded, so the first failure is the one logged.
  if (::close(fd) != 0 && !failure) failure = sysError("close", path, errno);
  if (failure) logf("QV1: could not write the test code file: %v", failure);
}

}  // namespace qv
