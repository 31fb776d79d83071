// Admission of connections that have not opened a session: a bound per source and in total,
// room made for a newcomer by closing an older such connection, the deadline by which one must
// open a session, a shared allowance for long lines before a session, the rate at which a
// source may make new pairing codes and have its connections logged one by one, and one
// aggregated log line per source for the connections closed or not logged one by one.
//
// The accept loop admits every connection here before its task starts; the connection's task
// keeps the ticket, reports its channel phase and asks for its deadline and for room to grow
// its line buffer. Connections with an open session leave the bound for good: they are never
// counted, closed or charged here.
#pragma once

#include <sys/socket.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "base/clock.h"
#include "conn/channel.h"

namespace qv {

// Where a connection comes from, for the per-source bound: one IPv4 address (also when it
// reaches the dual-stack socket as a mapped address) or one IPv6 address. Every device on a
// LAN shares the LAN's /64 (and all of them fe80::/64), so a wider source would let any of
// them crowd out the owner's phone; a device with many addresses is met by the total bound,
// which takes room from the sources holding the most and the oldest connections.
struct AdmissionSource {
  std::array<std::uint8_t, 16> bytes{};  // IPv4: the first 4 bytes
  bool v4 = false;
  auto operator<=>(const AdmissionSource&) const = default;
  // "192.0.2.7" or "2001:db8:1:2::7".
  std::string text() const;
};
AdmissionSource admissionSourceOf(const sockaddr_storage& peer);

struct AdmissionLimits {
  // Connections without a session, from all sources and from one source.
  std::size_t total = 2048;
  std::size_t perSource = 1280;
  // Time a connection has from its acceptance to open a session; while it is pairing, the
  // expiry of the code it first paired with when that is later. No later step moves it.
  std::int64_t handshakeNanos = 120'000'000'000;
  // Line buffer a connection without a session may always use, and the allowance that
  // all of them share for longer lines.
  std::size_t freeLineBytes = 4096;
  std::size_t sharedLineBytes = 16u << 20;
  // At most one aggregated line per source in this time.
  std::int64_t logPeriodNanos = 60'000'000'000;
  // Connections of one source logged one by one ("Phone connected" ...): this many at once,
  // then one more per interval. The others are counted in the aggregated line unless they
  // open a session, so a flood adds a handful of lines, whatever its size.
  int loggedBurst = 4;
  std::int64_t loggedIntervalNanos = 60'000'000'000;
  // New pairing codes one source may make: this many at once, then one more per interval.
  int codeBurst = 3;
  std::int64_t codeIntervalNanos = 20'000'000'000;
};

// A per-source allowance of events: `burst` at once, then one more per `interval`. At most
// `sources` sources are followed at once; beyond that a source with no allowance on record is
// refused until older records have run out.
class SourceRate {
 public:
  SourceRate(int burst, std::int64_t intervalNanos, std::size_t sources)
      : burst_(burst), interval_(intervalNanos), most_(sources) {}
  // Takes one event for `source` at `now` when its allowance has room.
  bool take(const AdmissionSource& source, std::int64_t now);
  std::size_t followed() const { return full_.size(); }

 private:
  int burst_;
  std::int64_t interval_;
  std::size_t most_;
  // When each source's allowance is whole again; a record in the past is worth nothing.
  std::map<AdmissionSource, std::int64_t> full_;
};

// The limits for a host that may hold `openFiles` descriptors: the total leaves room for
// the sessions and the host's own descriptors.
AdmissionLimits admissionLimitsFor(std::size_t openFiles);

// Why the host closed a connection without a session.
enum class AdmissionClosing { none, deadline, room, lineBudget };

inline constexpr std::int64_t kNoDeadline = INT64_MAX;

class Admission;

// One admitted connection's place. Dropping it takes the connection out of the admission;
// its task drops it before closing the descriptor, so a room-making shutdown never reaches
// a reused descriptor.
class AdmissionTicket {
 public:
  AdmissionTicket(Admission& owner, std::uint64_t id) : owner_(&owner), id_(id) {}
  AdmissionTicket(const AdmissionTicket&) = delete;
  AdmissionTicket& operator=(const AdmissionTicket&) = delete;
  ~AdmissionTicket();

  // The channel moved to `phase`. `codeExpiry` is when the live pairing code stops being
  // valid (for phasePairing; on the admission's clock).
  void phaseChanged(qv1Phase phase, std::int64_t codeExpiry = 0);
  // Whether the connection is logged one by one; when not, it is counted in its source's
  // aggregated line unless it opens a session.
  bool loggedOneByOne() const;
  // Takes one new pairing code from the source's allowance; false when the source has made
  // too many lately.
  bool mayMakeCode();
  // When the connection must have opened a session; kNoDeadline once it has.
  std::int64_t deadline() const;
  std::int64_t now() const;
  // The reading loop reached the deadline: the connection is closed for that.
  void deadlinePassed();
  // May the line buffer go from `from` to `to` bytes? Shrinking always may.
  bool resizeLine(std::size_t from, std::size_t to);
  // Why the host closed the connection, if it did.
  AdmissionClosing closing() const;
  // The line buffer a connection without a session may always use.
  std::size_t freeLineBytes() const;

 private:
  Admission* owner_;
  std::uint64_t id_;
};

class Admission {
 public:
  explicit Admission(AdmissionLimits limits, const Clock& clock = monotonicClock());
  Admission(const Admission&) = delete;
  Admission& operator=(const Admission&) = delete;

  // Admits a newly accepted connection on `fd`, first making room when its source or the
  // whole host is at its bound: a connection of the newcomer's source (when that is full), or
  // of the source holding the most (ties: the one with the oldest connection), is shut down.
  // Within a source the oldest without a handshake under way goes first, then the oldest;
  // never the source's youngest while it has older ones, whatever phase they claim. The
  // newcomer is never refused.
  std::unique_ptr<AdmissionTicket> admit(int fd, const sockaddr_storage& peer);

  // Writes the aggregated lines that are due; returns the nanoseconds until the next one may
  // be due (kNoDeadline when nothing is pending).
  std::int64_t flushLog();

  const AdmissionLimits& limits() const { return limits_; }
  // Connections without a session, in total and from the source of `peer`.
  std::size_t counted() const;
  std::size_t countedFrom(const sockaddr_storage& peer) const;
  std::size_t sharedLineBytesInUse() const;

 private:
  friend class AdmissionTicket;
  struct Entry {
    int fd = -1;
    AdmissionSource source;
    bool counted = true;      // without a session and not yet closed to make room
    bool handshake = false;   // pairing or session pending
    bool logged = true;       // logged one by one
    std::int64_t accepted = 0;
    std::int64_t pairingUntil = 0;  // fixed when it first pairs: that code's expiry
    std::int64_t deadline = 0;
    std::size_t charged = 0;  // bytes of the shared line allowance held
    AdmissionClosing closing = AdmissionClosing::none;
  };
  struct Closings {
    std::int64_t quiet = 0, deadline = 0, room = 0, lineBudget = 0;
    std::int64_t lastLogged = 0;
    bool logged = false;
    std::int64_t pending() const { return quiet + deadline + room + lineBudget; }
  };

  bool makeRoomFrom(const AdmissionSource& source);
  const AdmissionSource* largestSource() const;
  void uncount(Entry& e);
  void release(std::uint64_t id);
  void noteEnd(const AdmissionSource& source, AdmissionClosing why, bool quiet);
  void logClosings(const std::string& source, Closings& c, std::int64_t now);

  AdmissionLimits limits_;
  const Clock& clock_;
  mutable std::mutex mu_;
  std::uint64_t nextId_ = 1;
  std::map<std::uint64_t, Entry> entries_;  // in order of admission: oldest first
  std::map<AdmissionSource, std::size_t> perSource_;
  std::size_t total_ = 0;
  std::size_t sharedInUse_ = 0;
  std::map<std::string, Closings> closings_;  // by source text
  SourceRate logged_;
  SourceRate codes_;
};

// The host's admission, with limits from the descriptor limit at first use.
Admission& processAdmission();

// Raises the soft limit on open descriptors to the hard limit, so the admission's bound,
// not the descriptor limit, decides how many connections are held. Returns the new soft limit.
std::size_t raiseOpenFileLimit();

}  // namespace qv
