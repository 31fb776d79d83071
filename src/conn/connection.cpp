#include "conn/connection.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include "base/bytes.h"
#include "base/log.h"
#include "conn/dispatch.h"
#include "conn/handshake.h"
#include "conn/message.h"
#include "identity/identity.h"
#include "input/input.h"
#include "pairing/pairing.h"

namespace qv {

void frameWriter::writeLine(std::string_view text) {
  buf_.clear();
  buf_.append(text);
  buf_.push_back('\n');
  std::string_view rest = buf_;
  while (!rest.empty()) {
    const ssize_t n = ::send(fd_, rest.data(), rest.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  // A frame larger than the usual buffer does not keep its memory for the connection's life.
  if (buf_.capacity() > kWriterBuffer * 4) {
    std::string().swap(buf_);
    buf_.reserve(kWriterBuffer);
  }
}

bool lineReader::waitReadable() {
  if (ticket_ == nullptr) return true;
  while (true) {
    const std::int64_t deadline = ticket_->deadline();
    if (deadline == kNoDeadline) return true;
    const std::int64_t left = deadline - ticket_->now();
    if (left <= 0) {
      ticket_->deadlinePassed();
      ended_ = End::deadline;
      return false;
    }
    pollfd p{fd_, POLLIN, 0};
    const std::int64_t ms = std::min<std::int64_t>((left + 999'999) / 1'000'000, INT_MAX);
    const int rc = ::poll(&p, 1, static_cast<int>(ms));
    // Bytes, the end of the stream or an error: the read tells which.
    if (rc > 0 || (rc < 0 && errno != EINTR)) return true;
  }
}

bool lineReader::fill() {
  if (eof_) {
    ended_ = End::stream;
    return false;
  }
  if (start_ == end_) {
    start_ = end_ = 0;
    if (cap_ > first_) {
      // A long line is done and nothing follows it yet: its buffer goes back.
      if (ticket_ != nullptr) ticket_->resizeLine(cap_, 0);
      buf_.reset();
      cap_ = 0;
    }
  } else if (start_ > 0) {
    // Move the unread bytes to the front before reading more.
    std::memmove(buf_.get(), buf_.get() + start_, end_ - start_);
    end_ -= start_;
    start_ = 0;
  }
  if (cap_ == 0) {
    if (ticket_ != nullptr && !ticket_->resizeLine(0, first_)) {
      ended_ = End::refused;
      return false;
    }
    buf_.reset(new char[first_]);
    cap_ = first_;
  } else if (end_ == cap_) {
    if (cap_ >= kMaxLineBytes + 1) {  // a full buffer holds no line end
      ended_ = End::overlong;
      return false;
    }
    const std::size_t bigger = std::min(cap_ * 2, kMaxLineBytes + 1);
    if (ticket_ != nullptr && !ticket_->resizeLine(cap_, bigger)) {
      ended_ = End::refused;
      return false;
    }
    std::unique_ptr<char[]> grown(new char[bigger]);
    std::memcpy(grown.get(), buf_.get(), end_);
    buf_ = std::move(grown);
    cap_ = bigger;
  }
  if (!waitReadable()) return false;
  while (true) {
    const ssize_t n = ::read(fd_, buf_.get() + end_, cap_ - end_);
    if (n > 0) {
      end_ += static_cast<std::size_t>(n);
      return true;
    }
    if (n < 0 && errno == EINTR) continue;
    eof_ = true;  // end of stream and read errors end the reading alike
    return true;
  }
}

bool lineReader::next(std::string& line) {
  std::size_t scanFrom = start_;
  while (true) {
    const void* nl = end_ > scanFrom ? std::memchr(buf_.get() + scanFrom, '\n', end_ - scanFrom) : nullptr;
    if (nl != nullptr) {
      const std::size_t at = static_cast<std::size_t>(static_cast<const char*>(nl) - buf_.get());
      std::size_t lineEnd = at;
      if (lineEnd - start_ > kMaxLineBytes) {
        ended_ = End::overlong;
        return false;
      }
      if (lineEnd > start_ && buf_[lineEnd - 1] == '\r') --lineEnd;
      line.assign(buf_.get() + start_, lineEnd - start_);
      start_ = at + 1;
      return true;
    }
    if (end_ - start_ > kMaxLineBytes) {
      ended_ = End::overlong;
      return false;
    }
    if (eof_) {
      ended_ = End::stream;
      if (end_ == start_) return false;
      std::size_t lineEnd = end_;
      if (buf_[lineEnd - 1] == '\r') --lineEnd;
      line.assign(buf_.get() + start_, lineEnd - start_);
      start_ = end_;
      return true;
    }
    const std::size_t scanned = end_ - start_;
    if (!fill()) return false;
    scanFrom = start_ + scanned;
  }
}

std::string peerAddressText(const sockaddr_storage& peer) {
  char ip[INET6_ADDRSTRLEN] = {0};
  if (peer.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&peer);
    inet_ntop(AF_INET, &a->sin_addr, ip, sizeof ip);
    return std::string(ip) + ":" + std::to_string(ntohs(a->sin_port));
  }
  if (peer.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&peer);
    const int port = ntohs(a->sin6_port);
    if (IN6_IS_ADDR_V4MAPPED(&a->sin6_addr)) {
      inet_ntop(AF_INET, &a->sin6_addr.s6_addr[12], ip, sizeof ip);
      return std::string(ip) + ":" + std::to_string(port);
    }
    inet_ntop(AF_INET6, &a->sin6_addr, ip, sizeof ip);
    std::string host = ip;
    if (a->sin6_scope_id != 0) host += "%" + std::to_string(a->sin6_scope_id);
    return "[" + host + "]:" + std::to_string(port);
  }
  return "?";
}

void sendFrame(ConnState& c, const Frame& frame, bool plaintext) {
  const std::string json = encodeFrame(frame);
  std::unique_lock lock(c.mu);
  if (c.qv1.isOpen() && !plaintext) {
    auto line = c.qv1.seal(json);
    if (!line) {
      lock.unlock();
      logf("QV1: could not seal an outbound frame: %v", line.error());
      return;
    }
    c.w.writeLine(*line);
    return;
  }
  c.w.writeLine(json);
}

std::uint64_t nextInputOwner() {
  static std::atomic<std::uint64_t> next{1};
  return next.fetch_add(1);
}

bool phoneStillConnected(const ConnState& c) {
  pollfd p{c.fd, POLLRDHUP, 0};
  const int rc = ::poll(&p, 1, 0);
  return rc <= 0 || (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) == 0;
}

bool qv1IsOpen(ConnState& c) {
  std::lock_guard lock(c.mu);
  return c.qv1.isOpen();
}

Result<std::string> qv1OpenLine(ConnState& c, std::string_view line) {
  std::lock_guard lock(c.mu);
  return c.qv1.open(line);
}

std::string diagnoseOpenFailureText(std::string_view line) {
  const bool looksLikeJSON = !line.empty() && (line[0] == '{' || line[0] == '[');
  Base64Decoded decoded = base64DecodeDetailed(line);
  const std::size_t decodedLen = decoded.bytes.size();
  wipe(decoded.bytes);
  return format("QV1 DIAG: len=%d looksLikePlaintextJSON=%v validBase64=%v decodedLen=%d b64err=%v head=%q",
                line.size(), looksLikeJSON, !decoded.error.has_value(), decodedLen, decoded.error,
                line.substr(0, 48));
}

void diagnoseOpenFailure(std::string_view line) { logLine(diagnoseOpenFailureText(line)); }

namespace {

// Runs on every way out of handle: held keys and buttons go up first, then the connection
// leaves its admission, then the socket closes (in that order, so nothing can shut down a
// descriptor that was closed and reused). Only a connection that opened a session could have
// pressed anything, and its end lets go of what its phone holds, nothing else: another phone's
// drag or modifier stays. Its release frame goes out before the end is logged.
struct ConnectionCleanup {
  int fd;
  std::unique_ptr<AdmissionTicket> ticket;
  bool sessionOpened = false;
  std::uint64_t inputOwner = 0;
  // Lets go of what this phone holds, once: before the end is logged, or here on the way out.
  void releaseHeld() {
    if (sessionOpened) releaseAllModifiers(inputOwner);
    sessionOpened = false;
  }
  ~ConnectionCleanup() {
    releaseHeld();
    const bool closedByHost = ticket != nullptr && ticket->closing() != AdmissionClosing::none;
    ticket.reset();
    if (closedByHost) {
      // Reset rather than linger: a flood of such closings leaves no TIME_WAIT entries
      // on the host's port.
      const linger abort{1, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    }
    ::close(fd);
  }
};

// Ends the connection (its reader sees the end of the stream) as soon as the phone of its open
// session is removed from the paired phones, by the tray or from the command line. Lives
// inside the connection's descriptor: the watch is dropped before the descriptor closes.
class SessionRevocation {
 public:
  explicit SessionRevocation(int fd) : fd_(fd) {}
  ~SessionRevocation() {
    if (identity_ != nullptr) identity_->dropRemovalWatch(token_);
  }
  SessionRevocation(const SessionRevocation&) = delete;
  SessionRevocation& operator=(const SessionRevocation&) = delete;

  // Watches the phone once the session is open.
  void arm(ConnState& c) {
    if (identity_ != nullptr) return;
    std::string dev;
    {
      std::lock_guard lock(c.mu);
      if (!c.qv1.isOpen() || !c.qv1.device()) return;
      dev = c.qv1.device()->Dev;
      identity_ = &c.qv1.identity();
    }
    const int fd = fd_;
    token_ = identity_->watchRemoval(dev, [fd] { ::shutdown(fd, SHUT_RDWR); });
  }

 private:
  int fd_;
  hostIdentity* identity_ = nullptr;
  std::uint64_t token_ = 0;
};

// Tells the admission when the channel phase changed with the line just handled.
void reportPhase(ConnState& c, AdmissionTicket& ticket, qv1Phase& last) {
  qv1Phase now;
  {
    std::lock_guard lock(c.mu);
    now = c.qv1.phase();
  }
  if (now == last) return;
  last = now;
  ticket.phaseChanged(now, now == phasePairing ? pairingCodeHolder().liveUntil() : 0);
}

qv1Phase phaseOf(ConnState& c) {
  std::lock_guard lock(c.mu);
  return c.qv1.phase();
}

}  // namespace

void handle(int fd, const sockaddr_storage& peer, std::unique_ptr<AdmissionTicket> ticket) {
  ConnectionCleanup cleanup{fd, std::move(ticket)};
  AdmissionTicket* admission = cleanup.ticket.get();
  ConnState c(fd);
  cleanup.inputOwner = c.inputOwner;
  SessionRevocation revocation(fd);
  c.admission = admission;
  // A crowd of connections from one source is logged in its aggregated line, not one by one;
  // one that opens a session is always told.
  bool logged = admission == nullptr || admission->loggedOneByOne();
  if (logged) logf("Phone connected: %s", peerAddressText(peer));
  lineReader reader(fd, admission, admission != nullptr ? admission->freeLineBytes() : kInitialLineBuffer);
  qv1Phase phase = phaseIdle;
  std::string line;
  while (reader.next(line)) {
    if (qv1IsOpen(c)) {
      auto opened = qv1OpenLine(c, line);
      if (!opened) {
        logf("QV1: sealed line failed to open — closing");
        diagnoseOpenFailure(line);
        return;
      }
      line = std::move(*opened);
    }
    auto msg = decodeMessage(line);
    if (!msg) continue;
    if (!handleHandshake(c, *msg)) dispatch(c, *msg);
    revocation.arm(c);
    if (!cleanup.sessionOpened) {
      if (admission != nullptr) reportPhase(c, *admission, phase);
      cleanup.sessionOpened = phaseOf(c) == phaseOpen;
      if (cleanup.sessionOpened && !logged) {
        logf("Phone connected: %s", peerAddressText(peer));
        logged = true;
      }
    }
  }
  // A connection the host closed (deadline, room for others, line allowance) did not end a
  // pairing: the phone may come back with the same code while it is live.
  const bool closedByHost = admission != nullptr && admission->closing() != AdmissionClosing::none;
  handshakeConnectionEnded(c, closedByHost);
  cleanup.releaseHeld();
  if (logged) logf("Phone disconnected.");
}

}  // namespace qv
