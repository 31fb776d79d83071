/*
 * Checks connection code against real sockets: how a byte stream is cut into lines, how a peer's
 * address is written, what the diagnostic for an unopenable line says, and when a phone counts as
 * gone. The line tests go through one helper, which writes a stream from a second thread while the
 * reader runs over the other end of a socket pair. The liveness tests build a loopback TCP pair
 * and end the phone's side in different ways. Address and diagnostic texts are compared exactly,
 * so a change of wording fails here.
 */
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "conn/connection.h"

namespace qv {
namespace {

// Feeds bytes into one end of a socket pair and collects what the reader makes of them.
std::vector<std::string> readLines(const std::string& stream, bool* endedEarly = nullptr) {
  int sv[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  // Writing needs its own thread: a stream larger than the socket buffer blocks the writer until
  // someone reads, so doing both on one thread would hang.
  std::thread writer([&] {
    std::size_t off = 0;
    while (off < stream.size()) {
      // A write may take only part of what is offered, so off moves on by the count returned.
      const ssize_t n = ::write(sv[1], stream.data() + off, stream.size() - off);
      if (n <= 0) break;
      off += static_cast<std::size_t>(n);
    }
    ::shutdown(sv[1], SHUT_WR);
  });
  lineReader reader(sv[0]);
  std::vector<std::string> lines;
  std::string line;
  while (reader.next(line)) lines.push_back(line);
  // A reader that gave up early leaves bytes unread; drain so the writer can finish.
  char buf[65536];
  // Counts bytes still in the socket after the reader stopped. Bytes the reader had already taken
  // are not included.
  std::size_t left = 0;
  ssize_t n;
  while ((n = ::read(sv[0], buf, sizeof buf)) > 0) left += static_cast<std::size_t>(n);
  if (endedEarly) *endedEarly = left > 0;
  // The writer uses sv[1] and the caller's string by reference, so it must finish before the
  // descriptors are closed and the function returns.
  writer.join();
  ::close(sv[0]);
  ::close(sv[1]);
  return lines;
}

// A line feed ends a line and one carriage return before it is dropped, so "a\r\r\n" gives "a\r".
// Text after the last line feed still counts as a line, but an empty stream gives none.
TEST(LineReader, Splitting) {
  struct Case {
    const char* name;
    std::string stream;
    std::vector<std::string> lines;
  } cases[] = {
      {"lf", "a\nb\n", {"a", "b"}},
      {"crlf", "a\r\nb\r\n", {"a", "b"}},
      {"last line without lf", "a\nb", {"a", "b"}},
      {"last line cr only", "ping\r", {"ping"}},
      {"empty lines count", "\n\na\n", {"", "", "a"}},
      {"lone cr inside a line stays", "a\rb\n", {"a\rb"}},
      {"only one cr dropped", "a\r\r\n", {"a\r"}},
      {"nothing", "", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(readLines(c.stream), c.lines) << c.name;
}

TEST(LineReader, LongestLineFitsAndOneMoreByteEndsTheStream) {
  // The limit applies to the text without its line feed: exactly kMaxLineBytes passes, with the
  // line after it intact.
  const std::string longest(kMaxLineBytes, 'x');
  auto lines = readLines(longest + "\nnext\n");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].size(), kMaxLineBytes);
  EXPECT_EQ(lines[1], "next");

  bool endedEarly = false;
  // The overlong line is neither cut nor skipped: "first" comes out, then the stream is over and
  // "next" is never delivered.
  lines = readLines("first\n" + longest + "y\nnext\n", &endedEarly);
  EXPECT_EQ(lines, std::vector<std::string>{"first"});

  // Without a line feed the same limits hold at the end of the stream.
  EXPECT_EQ(readLines(longest).size(), 1u);
  EXPECT_TRUE(readLines(longest + "y").empty());
}

TEST(LineReader, ManyLinesAcrossBufferRefills) {
  std::string stream;
  std::vector<std::string> want;
  for (int i = 0; i < 20000; ++i) {
    // Padding of 0 to 96 characters varies the line lengths, so line ends fall at shifting places
    // in a reader's buffer. The whole stream is about 1.18 million bytes.
    want.push_back("line " + std::to_string(i) + std::string(static_cast<std::size_t>(i % 97), 'z'));
    // Odd lines end in CRLF and even ones in LF, so a refill can also fall between the two bytes
    // of a CRLF.
    stream += want.back() + (i % 2 ? "\r\n" : "\n");
  }
  EXPECT_EQ(readLines(stream), want);
}

TEST(PeerAddress, Forms) {
  sockaddr_storage ss{};
  auto* v4 = reinterpret_cast<sockaddr_in*>(&ss);
  v4->sin_family = AF_INET;
  v4->sin_port = htons(50808);
  inet_pton(AF_INET, "192.168.1.20", &v4->sin_addr);
  EXPECT_EQ(peerAddressText(ss), "192.168.1.20:50808");

  // The storage is reused for another family, so it is cleared first; the IPv4 address would
  // otherwise remain where sockaddr_in6 keeps its flow information.
  ss = {};
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&ss);
  v6->sin6_family = AF_INET6;
  v6->sin6_port = htons(4242);
  inet_pton(AF_INET6, "fe80::1", &v6->sin6_addr);
  EXPECT_EQ(peerAddressText(ss), "[fe80::1]:4242");
  // An IPv4-mapped address is written as plain IPv4 without brackets. The port stays 4242 because
  // only the address bytes change.
  inet_pton(AF_INET6, "::ffff:10.0.0.7", &v6->sin6_addr);
  EXPECT_EQ(peerAddressText(ss), "10.0.0.7:4242");
}

TEST(Diagnose, ExactLine) {
  // The head holds at most 48 bytes, so the 61-byte line shows "[" and 47 letters, with quotes and
  // unprintable bytes escaped. Looking like JSON takes no parsing: "[aaa…" qualifies. For "Zm9v!"
  // the decoded length is 3, from the four good characters before the error at byte 4.
  struct Case {
    std::string line;
    std::string want;
  } cases[] = {
      {R"({"t":"ping"})",
       R"(QV1 DIAG: len=12 looksLikePlaintextJSON=true validBase64=false decodedLen=0 b64err=illegal base64 data at input byte 0 head="{\"t\":\"ping\"}")"},
      {"", R"(QV1 DIAG: len=0 looksLikePlaintextJSON=false validBase64=true decodedLen=0 b64err=<nil> head="")"},
      {"Zm9vYmFy", R"(QV1 DIAG: len=8 looksLikePlaintextJSON=false validBase64=true decodedLen=6 b64err=<nil> head="Zm9vYmFy")"},
      {"Zm9v!", R"(QV1 DIAG: len=5 looksLikePlaintextJSON=false validBase64=false decodedLen=3 b64err=illegal base64 data at input byte 4 head="Zm9v!")"},
      {"[" + std::string(60, 'a'),
       "QV1 DIAG: len=61 looksLikePlaintextJSON=true validBase64=false decodedLen=0 b64err=illegal base64 data at input byte 0 head=\"[" + std::string(47, 'a') + "\""},
      {"\x01\xff", R"(QV1 DIAG: len=2 looksLikePlaintextJSON=false validBase64=false decodedLen=0 b64err=illegal base64 data at input byte 0 head="\x01\xff")"},
  };
  for (const auto& c : cases) EXPECT_EQ(diagnoseOpenFailureText(c.line), c.want);
}

}  // namespace
}  // namespace qv

namespace qv {
namespace {

// A connected pair over loopback TCP: the host's side and the phone's.
struct TcpPair {
  int host = -1, phone = -1;
  TcpPair() {
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays zero, so the kernel picks a free one at bind; getsockname then writes it back
    // into this address for connect to use.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    EXPECT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(listener, 1), 0);
    EXPECT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len), 0);
    phone = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Connecting before accepting works on one thread because the kernel completes the handshake
    // for a listening socket by itself.
    EXPECT_EQ(::connect(phone, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    host = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    ::close(listener);
  }
  ~TcpPair() {
    ::close(host);
    // A test that closes the phone's end itself sets it to -1; otherwise the same descriptor
    // number would be closed twice.
    if (phone >= 0) ::close(phone);
  }
};

// Waits (bounded) until the host's side sees the phone's ending.
bool goneWithin(ConnState& c) {
  // 500 tries 10 ms apart allow about five seconds, since the ending reaches the other socket
  // asynchronously.
  for (int i = 0; i < 500; ++i) {
    if (!phoneStillConnected(c)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

TEST(PhoneStillConnected, UnreadMessagesKeepItConnectedAnEndingDoesNot) {
  {
    TcpPair p;
    ConnState c(p.host);
    EXPECT_TRUE(phoneStillConnected(c));
    // A phone that sends its next message meanwhile is still there.
    ASSERT_EQ(::send(p.phone, "{\"t\":\"ping\"}\n", 13, MSG_NOSIGNAL), 13);
    // Gives the 13 bytes time to arrive, so the next check runs with data waiting.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(phoneStillConnected(c));
  }
  {
    TcpPair p;  // closes with a message still unread
    ConnState c(p.host);
    // These two bytes sit in front of the end of the stream, so the ending has to be noticed while
    // data is still unread.
    ASSERT_EQ(::send(p.phone, "x\n", 2, MSG_NOSIGNAL), 2);
    ::close(p.phone);
    p.phone = -1;
    EXPECT_TRUE(goneWithin(c));
  }
  {
    TcpPair p;  // stops sending and waits for the host to close
    ConnState c(p.host);
    ::shutdown(p.phone, SHUT_WR);
    EXPECT_TRUE(goneWithin(c));
  }
  {
    TcpPair p;  // resets the connection
    ConnState c(p.host);
    // Lingering switched on with a zero timeout makes close send a reset instead of an orderly
    // end.
    const linger abort{1, 0};
    ::setsockopt(p.phone, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    ::close(p.phone);
    p.phone = -1;
    EXPECT_TRUE(goneWithin(c));
  }
}

}  // namespace
}  // namespace qv
