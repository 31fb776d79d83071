#include "conn/admission.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "base/log.h"

namespace qv {
namespace {

constexpr const char* kEndedLine =
    "Connections from %s that opened no session: %d not logged one by one, closed %d past the "
    "deadline, %d to make room for others, %d over the shared line allowance";
// Sources beyond this many with closings pending are counted together, so a spray of
// sources cannot grow the table.
constexpr std::size_t kMostLoggedSources = 1024;
constexpr const char* kOtherSources = "other sources";
// Descriptors kept for sessions and for the host itself (log, input device, mDNS, tray).
constexpr std::size_t kReservedFiles = 64;
// Sources whose pairing codes are followed at once: a record lasts at most a minute, and one
// is made only with a new code.
constexpr std::size_t kMostCodeSources = 65536;

}  // namespace

std::string AdmissionSource::text() const {
  char buf[INET6_ADDRSTRLEN] = {0};
  inet_ntop(v4 ? AF_INET : AF_INET6, bytes.data(), buf, sizeof buf);
  return buf;
}

AdmissionSource admissionSourceOf(const sockaddr_storage& peer) {
  AdmissionSource s;
  if (peer.ss_family == AF_INET) {
    s.v4 = true;
    std::memcpy(s.bytes.data(), &reinterpret_cast<const sockaddr_in*>(&peer)->sin_addr, 4);
  } else if (peer.ss_family == AF_INET6) {
    const auto& a = reinterpret_cast<const sockaddr_in6*>(&peer)->sin6_addr;
    if (IN6_IS_ADDR_V4MAPPED(&a)) {
      s.v4 = true;
      std::memcpy(s.bytes.data(), &a.s6_addr[12], 4);
    } else {
      std::memcpy(s.bytes.data(), a.s6_addr, 16);
    }
  }
  return s;
}

AdmissionLimits admissionLimitsFor(std::size_t openFiles) {
  AdmissionLimits l;
  const std::size_t room = openFiles > 2 * kReservedFiles ? openFiles - kReservedFiles : openFiles / 2;
  l.total = std::max<std::size_t>(1, std::min(l.total, room));
  l.perSource = std::min(l.perSource, l.total);
  return l;
}

bool SourceRate::take(const AdmissionSource& source, std::int64_t now) {
  auto it = full_.find(source);
  if (it == full_.end()) {
    if (full_.size() >= most_) std::erase_if(full_, [now](const auto& r) { return r.second <= now; });
    if (full_.size() >= most_) return false;
    it = full_.emplace(source, now).first;
  }
  const std::int64_t from = std::max(it->second, now);
  if (from - now > (burst_ - 1) * interval_) return false;
  it->second = from + interval_;
  return true;
}

// ---- ticket ----

AdmissionTicket::~AdmissionTicket() { owner_->release(id_); }

void AdmissionTicket::phaseChanged(qv1Phase phase, std::int64_t codeExpiry) {
  Admission& a = *owner_;
  std::lock_guard lock(a.mu_);
  auto it = a.entries_.find(id_);
  if (it == a.entries_.end()) return;
  Admission::Entry& e = it->second;
  if (e.deadline == kNoDeadline) return;  // a session opened once: out of the bound for good
  const std::int64_t base = e.accepted + a.limits_.handshakeNanos;
  switch (phase) {
    case phaseOpen:
      a.uncount(e);
      a.sharedInUse_ -= e.charged;
      e.charged = 0;
      e.deadline = kNoDeadline;
      return;
    case phasePairing:
      // A person is typing the code: as long as the first code it paired with is live. A
      // later pairing (a new code after a cancel) does not move it.
      if (e.pairingUntil == 0) e.pairingUntil = codeExpiry;
      e.handshake = true;
      e.deadline = std::max(base, e.pairingUntil);
      return;
    case phaseSessionPending:
      e.handshake = true;
      e.deadline = base;
      return;
    case phaseIdle:
    case phaseLegacy:
      e.handshake = false;
      e.deadline = base;
      return;
  }
}

bool AdmissionTicket::loggedOneByOne() const {
  std::lock_guard lock(owner_->mu_);
  auto it = owner_->entries_.find(id_);
  return it == owner_->entries_.end() || it->second.logged;
}

bool AdmissionTicket::mayMakeCode() {
  Admission& a = *owner_;
  std::lock_guard lock(a.mu_);
  auto it = a.entries_.find(id_);
  if (it == a.entries_.end()) return true;
  return a.codes_.take(it->second.source, a.clock_.nowNanos());
}

std::int64_t AdmissionTicket::deadline() const {
  std::lock_guard lock(owner_->mu_);
  auto it = owner_->entries_.find(id_);
  return it == owner_->entries_.end() ? kNoDeadline : it->second.deadline;
}

std::int64_t AdmissionTicket::now() const { return owner_->clock_.nowNanos(); }

void AdmissionTicket::deadlinePassed() {
  std::lock_guard lock(owner_->mu_);
  auto it = owner_->entries_.find(id_);
  if (it == owner_->entries_.end() || it->second.closing != AdmissionClosing::none) return;
  it->second.closing = AdmissionClosing::deadline;
  owner_->uncount(it->second);
}

bool AdmissionTicket::resizeLine(std::size_t from, std::size_t to) {
  Admission& a = *owner_;
  std::lock_guard lock(a.mu_);
  auto it = a.entries_.find(id_);
  if (it == a.entries_.end()) return true;
  Admission::Entry& e = it->second;
  if (e.deadline == kNoDeadline) return true;  // sessions keep their full line
  const std::size_t free = a.limits_.freeLineBytes;
  (void)from;  // the charge held is the one of the present size
  const std::size_t after = to > free ? to - free : 0;
  if (after <= e.charged) {
    a.sharedInUse_ -= e.charged - after;
    e.charged = after;
    return true;
  }
  const std::size_t more = after - e.charged;
  if (a.sharedInUse_ + more > a.limits_.sharedLineBytes) {
    if (e.closing == AdmissionClosing::none) {
      e.closing = AdmissionClosing::lineBudget;
      a.uncount(e);
    }
    return false;
  }
  a.sharedInUse_ += more;
  e.charged = after;
  return true;
}

AdmissionClosing AdmissionTicket::closing() const {
  std::lock_guard lock(owner_->mu_);
  auto it = owner_->entries_.find(id_);
  return it == owner_->entries_.end() ? AdmissionClosing::none : it->second.closing;
}

std::size_t AdmissionTicket::freeLineBytes() const { return owner_->limits_.freeLineBytes; }

// ---- admission ----

Admission::Admission(AdmissionLimits limits, const Clock& clock)
    : limits_(limits),
      clock_(clock),
      logged_(limits.loggedBurst, limits.loggedIntervalNanos, kMostLoggedSources),
      codes_(limits.codeBurst, limits.codeIntervalNanos, kMostCodeSources) {}

void Admission::uncount(Entry& e) {
  if (!e.counted) return;
  e.counted = false;
  --total_;
  auto it = perSource_.find(e.source);
  if (it != perSource_.end() && --it->second == 0) perSource_.erase(it);
}

bool Admission::makeRoomFrom(const AdmissionSource& source) {
  // Oldest first: entries_ is ordered by admission. A connection with no handshake under way
  // goes before one whose phone is pairing or confirming a session, but the source's youngest
  // is spared while it has older ones: a phase is only what a connection claims, and a
  // phone's fresh connection must not go in favour of a crowd that claims a handshake.
  Entry* oldest = nullptr;
  Entry* youngest = nullptr;
  for (auto& [id, e] : entries_) {
    if (!e.counted || e.source != source) continue;
    if (oldest == nullptr) oldest = &e;
    youngest = &e;
  }
  Entry* victim = oldest;
  for (auto& [id, e] : entries_) {
    if (&e == youngest) break;
    if (e.counted && e.source == source && !e.handshake) {
      victim = &e;
      break;
    }
  }
  if (victim == nullptr) return false;
  victim->closing = AdmissionClosing::room;
  uncount(*victim);
  // Its reading loop sees the end of the stream and runs the usual clean-ups; the
  // descriptor stays open until its task has dropped the ticket.
  ::shutdown(victim->fd, SHUT_RDWR);
  return true;
}

std::unique_ptr<AdmissionTicket> Admission::admit(int fd, const sockaddr_storage& peer) {
  const AdmissionSource source = admissionSourceOf(peer);
  std::lock_guard lock(mu_);
  while (true) {
    auto it = perSource_.find(source);
    if (it == perSource_.end() || it->second < limits_.perSource) break;
    if (!makeRoomFrom(source)) break;
  }
  while (total_ >= limits_.total) {
    const AdmissionSource* largest = largestSource();
    if (largest == nullptr || !makeRoomFrom(*largest)) break;
  }
  const std::uint64_t id = nextId_++;
  const std::int64_t now = clock_.nowNanos();
  Entry e;
  e.fd = fd;
  e.source = source;
  e.accepted = now;
  e.deadline = now + limits_.handshakeNanos;
  e.logged = logged_.take(source, now);
  entries_.emplace(id, e);
  ++perSource_[source];
  ++total_;
  return std::make_unique<AdmissionTicket>(*this, id);
}

const AdmissionSource* Admission::largestSource() const {
  std::size_t most = 0;
  for (const auto& [source, n] : perSource_) most = std::max(most, n);
  // Of the sources holding the most, the one with the oldest connection: a crowd of
  // addresses holding one connection each loses its old ones before a phone's fresh one.
  for (const auto& [id, e] : entries_) {
    if (!e.counted) continue;
    auto it = perSource_.find(e.source);
    if (it != perSource_.end() && it->second == most) return &it->first;
  }
  return nullptr;
}

void Admission::release(std::uint64_t id) {
  std::unique_lock lock(mu_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return;
  Entry& e = it->second;
  uncount(e);
  sharedInUse_ -= e.charged;
  const AdmissionClosing why = e.closing;
  const AdmissionSource source = e.source;
  const bool quiet = !e.logged && e.deadline != kNoDeadline;
  entries_.erase(it);
  if (why != AdmissionClosing::none || quiet) noteEnd(source, why, quiet);
}

void Admission::noteEnd(const AdmissionSource& source, AdmissionClosing why, bool quiet) {
  std::string key = source.text();
  if (closings_.find(key) == closings_.end() && closings_.size() >= kMostLoggedSources) key = kOtherSources;
  Closings& c = closings_[key];
  if (quiet) ++c.quiet;
  switch (why) {
    case AdmissionClosing::deadline: ++c.deadline; break;
    case AdmissionClosing::room: ++c.room; break;
    case AdmissionClosing::lineBudget: ++c.lineBudget; break;
    case AdmissionClosing::none: break;
  }
  const std::int64_t now = clock_.nowNanos();
  // The first from a source is told at once; later ones wait for the period.
  if (!c.logged || now - c.lastLogged >= limits_.logPeriodNanos) logClosings(key, c, now);
}

void Admission::logClosings(const std::string& source, Closings& c, std::int64_t now) {
  logf(kEndedLine, source, c.quiet, c.deadline, c.room, c.lineBudget);
  c.quiet = c.deadline = c.room = c.lineBudget = 0;
  c.lastLogged = now;
  c.logged = true;
}

std::int64_t Admission::flushLog() {
  std::lock_guard lock(mu_);
  const std::int64_t now = clock_.nowNanos();
  std::int64_t next = kNoDeadline;
  for (auto it = closings_.begin(); it != closings_.end();) {
    Closings& c = it->second;
    const std::int64_t due = c.lastLogged + limits_.logPeriodNanos;
    if (now >= due) {
      if (c.pending() == 0) {
        it = closings_.erase(it);  // quiet for a whole period: the next closing is told at once
        continue;
      }
      logClosings(it->first, c, now);
      next = std::min(next, limits_.logPeriodNanos);
    } else {
      next = std::min(next, due - now);
    }
    ++it;
  }
  return next;
}

std::size_t Admission::counted() const {
  std::lock_guard lock(mu_);
  return total_;
}

std::size_t Admission::countedFrom(const sockaddr_storage& peer) const {
  std::lock_guard lock(mu_);
  auto it = perSource_.find(admissionSourceOf(peer));
  return it == perSource_.end() ? 0 : it->second;
}

std::size_t Admission::sharedLineBytesInUse() const {
  std::lock_guard lock(mu_);
  return sharedInUse_;
}

Admission& processAdmission() {
  // Never destroyed: connection tasks may still drop tickets while the process exits.
  static Admission* admission = [] {
    rlimit rl{};
    std::size_t files = 1024;
    if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY) files = rl.rlim_cur;
    else if (rl.rlim_cur == RLIM_INFINITY) files = SIZE_MAX;
    return new Admission(admissionLimitsFor(files));
  }();
  return *admission;
}

std::size_t raiseOpenFileLimit() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return 0;
  if (rl.rlim_cur < rl.rlim_max) {
    rlimit raised = rl;
    raised.rlim_cur = rl.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) rl = raised;
  }
  return rl.rlim_cur == RLIM_INFINITY ? SIZE_MAX : static_cast<std::size_t>(rl.rlim_cur);
}

}  // namespace qv
