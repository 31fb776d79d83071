// One phone connection: its record, the line loop and the single way frames leave the host.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"
#include "conn/admission.h"
#include "conn/channel.h"

namespace qv {

// The most a line may carry before its line feed: the line and its LF fit in 1 MiB.
inline constexpr std::size_t kMaxLineBytes = 1'048'575;
inline constexpr std::size_t kInitialLineBuffer = 65'536;
inline constexpr std::size_t kWriterBuffer = 4'096;

// Writes whole frames to the connection: each frame is assembled in the buffer and leaves
// in one flush. Write errors are ignored; the reading side notices a dead connection.
class frameWriter {
 public:
  explicit frameWriter(int fd) : fd_(fd) { buf_.reserve(kWriterBuffer); }
  void writeLine(std::string_view text);

 private:
  int fd_;
  std::string buf_;
};

// A number of its own for each connection, from 1 up.
std::uint64_t nextInputOwner();

struct ConnState {
  explicit ConnState(int fd) : fd(fd), w(fd), inputOwner(nextInputOwner()) {}
  const int fd;
  std::mutex mu;         // guards w and qv1
  frameWriter w;
  qv1State qv1;
  std::int64_t version = 0;  // the phone's protocol version from its last "hello"
  // Whose held keys and buttons are this connection's (never 0, never reused).
  const std::uint64_t inputOwner;
  // Owned by the connection's own task (no lock): its admission, if any, and the pairing code
  // (by its generation, 0 for none) it is pairing with.
  AdmissionTicket* admission = nullptr;
  std::uint64_t pairingWith = 0;
};

// Serves one accepted connection until it ends, then closes `fd`. With a ticket, the
// connection keeps to its admission: its deadline, its line allowance, its source's allowance
// of new pairing codes and of connections logged one by one, and no retirement of the pairing
// code when the host itself closed it. Held keys and buttons are released at the end only
// when the connection opened a session.
void handle(int fd, const sockaddr_storage& peer, std::unique_ptr<AdmissionTicket> ticket = nullptr);

// The phone's address as "ip:port", an IPv6 address in square brackets; an IPv4 address
// reached through an IPv6 socket is shown as plain IPv4.
std::string peerAddressText(const sockaddr_storage& peer);

// Serializes and writes one frame as one line; sealed when the channel is open unless
// `plaintext`. The caller must not hold c.mu.
void sendFrame(ConnState& c, const Frame& frame, bool plaintext);
inline void send(ConnState& c, const Frame& frame) { sendFrame(c, frame, false); }
inline void sendPlaintext(ConnState& c, const Frame& frame) { sendFrame(c, frame, true); }

// False once the phone has closed or reset its side of the connection (bytes it sent before
// are not read here); long typing stops then.
bool phoneStillConnected(const ConnState& c);

bool qv1IsOpen(ConnState& c);
Result<std::string> qv1OpenLine(ConnState& c, std::string_view line);

// The diagnostic line about a line that failed to open.
std::string diagnoseOpenFailureText(std::string_view line);
void diagnoseOpenFailure(std::string_view line);

// Splits a byte stream into lines the way the connection reads them: LF ends a line, a CR
// right before it is dropped, a last line without LF counts, and a line longer than
// kMaxLineBytes ends the stream. The buffer starts at kInitialLineBuffer and doubles; once a
// long line has been taken and nothing is left over, it goes back to its first size.
//
// With an admission ticket the buffer starts at the ticket's free line size, every growth
// asks the ticket for room, and waiting for bytes stops at the ticket's deadline.
class lineReader {
 public:
  enum class End { none, stream, overlong, deadline, refused };
  explicit lineReader(int fd, AdmissionTicket* ticket = nullptr, std::size_t firstBuffer = kInitialLineBuffer)
      : fd_(fd), ticket_(ticket), first_(firstBuffer) {}
  // The next line, or false at end of stream, on a read error, on an over-long line, at the
  // deadline or when the ticket refuses a longer buffer.
  bool next(std::string& line);
  // Why next() returned false.
  End ended() const { return ended_; }
  std::size_t capacity() const { return cap_; }

 private:
  bool fill();
  bool waitReadable();
  int fd_;
  AdmissionTicket* ticket_;
  std::size_t first_;
  End ended_ = End::none;
  // Not value-initialized: an idle connection keeps only the pages it has read into.
  std::unique_ptr<char[]> buf_;
  std::size_t cap_ = 0;
  std::size_t start_ = 0;
  std::size_t end_ = 0;
  bool eof_ = false;
};

}  // namespace qv
