// Admission of connections without a session: sources, bounds and which connection makes
// room, absolute deadlines, the shared line allowance, the per-source allowances of new codes
// and of connections logged one by one, the aggregated log line, and the line reader keeping
// to its ticket over a real socket.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "conn/admission.h"
#include "conn/connection.h"
#include "support/log_capture.h"

namespace qv {
namespace {

using namespace std::chrono_literals;
using test_support::LogCapture;

sockaddr_storage peerOf(const std::string& ip, int port = 40000) {
  sockaddr_storage s{};
  if (ip.find(':') == std::string::npos) {
    auto* a = reinterpret_cast<sockaddr_in*>(&s);
    a->sin_family = AF_INET;
    a->sin_port = htons(static_cast<std::uint16_t>(port));
    EXPECT_EQ(inet_pton(AF_INET, ip.c_str(), &a->sin_addr), 1) << ip;
  } else {
    auto* a = reinterpret_cast<sockaddr_in6*>(&s);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(static_cast<std::uint16_t>(port));
    EXPECT_EQ(inet_pton(AF_INET6, ip.c_str(), &a->sin6_addr), 1) << ip;
  }
  return s;
}

TEST(AdmissionSource, OneAddressIsOneSource) {
  struct Case {
    const char* ip;
    const char* text;
  } cases[] = {
      {"192.0.2.7", "192.0.2.7"},
      {"::ffff:192.0.2.7", "192.0.2.7"},  // IPv4 through the dual-stack socket
      {"2001:db8:1:2:aaaa:bbbb:cccc:dddd", "2001:db8:1:2:aaaa:bbbb:cccc:dddd"},
      {"2001:db8:1:2::1", "2001:db8:1:2::1"},
      {"fe80::1", "fe80::1"},
      {"::1", "::1"},
  };
  for (const auto& c : cases) EXPECT_EQ(admissionSourceOf(peerOf(c.ip)).text(), c.text) << c.ip;
  EXPECT_EQ(admissionSourceOf(peerOf("192.0.2.7")), admissionSourceOf(peerOf("::ffff:192.0.2.7")));
  // Devices of one LAN share its /64 and every link-local address shares fe80::/64.
  EXPECT_NE(admissionSourceOf(peerOf("2001:db8:1:2::1")), admissionSourceOf(peerOf("2001:db8:1:2:ffff::9")));
  EXPECT_NE(admissionSourceOf(peerOf("fe80::1")), admissionSourceOf(peerOf("fe80::2")));
  EXPECT_NE(admissionSourceOf(peerOf("192.0.2.7")), admissionSourceOf(peerOf("192.0.2.8")));
  EXPECT_NE(admissionSourceOf(peerOf("::1")), admissionSourceOf(peerOf("::ffff:0.0.0.1")));
}

TEST(SourceRate, BurstThenOnePerIntervalPerSource) {
  const AdmissionSource a = admissionSourceOf(peerOf("10.0.0.1"));
  const AdmissionSource b = admissionSourceOf(peerOf("10.0.0.2"));
  const AdmissionSource c = admissionSourceOf(peerOf("10.0.0.3"));
  SourceRate rate(3, 20, 2);
  std::int64_t t = 1000;
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(rate.take(a, t)) << i;
  EXPECT_FALSE(rate.take(a, t));
  EXPECT_FALSE(rate.take(a, t + 19));
  EXPECT_TRUE(rate.take(b, t));  // another source keeps its own
  EXPECT_TRUE(rate.take(a, t + 20));
  EXPECT_FALSE(rate.take(a, t + 20));
  // Two sources followed at most: a third waits until one record has run out.
  EXPECT_FALSE(rate.take(c, t + 19));
  EXPECT_TRUE(rate.take(c, t + 20));
  EXPECT_EQ(rate.followed(), 2u);
  // After a quiet minute the whole burst is back.
  t += 1000;
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(rate.take(a, t)) << i;
  EXPECT_FALSE(rate.take(a, t));
}

TEST(AdmissionLimits, FollowTheDescriptorLimit) {
  struct Case {
    std::size_t files, total, perSource;
  } cases[] = {
      {1'048'576, 2048, 1280}, {20'000, 2048, 1280}, {1024, 960, 960}, {129, 65, 65}, {48, 24, 24}, {1, 1, 1},
  };
  for (const auto& c : cases) {
    const AdmissionLimits l = admissionLimitsFor(c.files);
    EXPECT_EQ(l.total, c.total) << c.files;
    EXPECT_EQ(l.perSource, c.perSource) << c.files;
  }
}

// A connection stand-in: one end of a socket pair that the admission may shut down, the
// other end to see it.
struct Conn {
  int fds[2] = {-1, -1};
  std::unique_ptr<AdmissionTicket> ticket;
  Conn() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0); }
  ~Conn() {
    ticket.reset();  // as a connection does: leave the admission, then close
    ::close(fds[0]);
    ::close(fds[1]);
  }
  // True once the admission shut the host's end down (the far end reads the end of stream).
  bool shutDown() const {
    char c;
    return ::recv(fds[1], &c, 1, MSG_DONTWAIT) == 0;
  }
};

class AdmissionTest : public ::testing::Test {
 protected:
  AdmissionLimits limits() {
    AdmissionLimits l;
    l.total = 4;
    l.perSource = 3;
    l.handshakeNanos = 10'000'000'000;
    l.freeLineBytes = 4096;
    l.sharedLineBytes = 16384;
    l.logPeriodNanos = 60'000'000'000;
    return l;
  }
  Conn& admit(const std::string& ip) {
    conns_.push_back(std::make_unique<Conn>());
    Conn& c = *conns_.back();
    c.ticket = admission_.admit(c.fds[0], peerOf(ip));
    return c;
  }
  std::vector<bool> shutDown() const {
    std::vector<bool> out;
    for (const auto& c : conns_) out.push_back(c->shutDown());
    return out;
  }

  FakeClock clock_;
  Admission admission_{limits(), clock_};
  std::vector<std::unique_ptr<Conn>> conns_;
};

TEST_F(AdmissionTest, ASourceAtItsBoundLosesAnOlderConnectionNeverItsYoungest) {
  LogCapture log;
  admit("10.0.0.1");
  admit("10.0.0.1").ticket->phaseChanged(phasePairing, clock_.nowNanos() + 600'000'000'000);
  admit("10.0.0.1");
  EXPECT_EQ(shutDown(), (std::vector<bool>{false, false, false}));
  // The fourth from the same source: the oldest without a handshake under way goes.
  admit("10.0.0.1");
  EXPECT_EQ(shutDown(), (std::vector<bool>{true, false, false, false}));
  EXPECT_EQ(conns_[0]->ticket->closing(), AdmissionClosing::room);
  EXPECT_EQ(admission_.countedFrom(peerOf("10.0.0.1")), 3u);
  // Then the next idle one that is not the youngest; the pairing one before the youngest.
  admit("10.0.0.1");
  EXPECT_EQ(shutDown(), (std::vector<bool>{true, false, true, false, false}));
  admit("10.0.0.1");
  EXPECT_EQ(shutDown(), (std::vector<bool>{true, false, true, true, false, false}));
  // Older ones claiming a handshake do not protect themselves at the youngest's cost.
  conns_[4]->ticket->phaseChanged(phaseSessionPending);
  admit("10.0.0.1");
  EXPECT_EQ(shutDown(), (std::vector<bool>{true, true, true, true, false, false, false}));
  // Nothing is logged until the connections have gone.
  EXPECT_TRUE(log.lines().empty());
  conns_[0]->ticket.reset();
  EXPECT_EQ(log.take(), std::vector<std::string>{
                            "Connections from 10.0.0.1 that opened no session: 0 not logged one by one, closed 0 "
                            "past the deadline, 1 to make room for others, 0 over the shared line allowance"});
}

TEST_F(AdmissionTest, ACrowdInHandshakePhasesNeverPushesOutTheNewestConnection) {
  // Whatever phases the older connections claim, each newcomer of the source keeps its place
  // while the source still has older ones.
  for (qv1Phase claimed : {phasePairing, phaseSessionPending, phaseIdle, phaseLegacy}) {
    conns_.clear();
    for (int i = 0; i < 3; ++i) admit("10.0.0.1").ticket->phaseChanged(claimed, clock_.nowNanos() + 600'000'000'000);
    for (int i = 0; i < 5; ++i) {
      Conn& phone = admit("10.0.0.1");
      Conn& next = admit("10.0.0.1");
      EXPECT_FALSE(next.shutDown()) << claimed;
      EXPECT_EQ(phone.ticket->closing(), AdmissionClosing::none) << claimed << " " << i;
      phone.ticket->phaseChanged(phaseOpen);  // the phone opens its session
    }
  }
}

TEST_F(AdmissionTest, AFullHostTakesRoomFromTheSourceHoldingTheMost) {
  admit("10.0.0.1");
  admit("2001:db8::1");
  admit("2001:db8::1");  // one source holding two
  admit("10.0.0.2");
  EXPECT_EQ(admission_.counted(), 4u);
  Conn& phone = admit("10.0.0.3");  // never refused
  EXPECT_EQ(shutDown(), (std::vector<bool>{false, true, false, false, false}));
  EXPECT_EQ(phone.ticket->closing(), AdmissionClosing::none);
  EXPECT_EQ(admission_.counted(), 4u);
}

TEST_F(AdmissionTest, ManyAddressesInThePhonesNetworkLoseTheirOldConnectionsFirst) {
  // An attacker in the phone's /64 (or link-local range) with one connection per address:
  // every source holds one, and the oldest goes, not the phone's fresh connection.
  for (int i = 1; i <= 4; ++i) admit("fe80::" + std::to_string(i)).ticket->phaseChanged(phasePairing, kNoDeadline - 1);
  Conn& phone = admit("fe80::99");
  EXPECT_EQ(shutDown(), (std::vector<bool>{true, false, false, false, false}));
  for (int i = 5; i <= 7; ++i) admit("fe80::" + std::to_string(i));
  EXPECT_EQ(phone.ticket->closing(), AdmissionClosing::none);
  phone.ticket->phaseChanged(phaseSessionPending);
  EXPECT_EQ(shutDown(), (std::vector<bool>{true, true, true, true, false, false, false, false}));
}

TEST_F(AdmissionTest, OpenSessionsAreNeitherCountedNorClosed) {
  Conn& session = admit("10.0.0.1");
  session.ticket->phaseChanged(phaseSessionPending);
  session.ticket->phaseChanged(phaseOpen);
  EXPECT_EQ(admission_.counted(), 0u);
  EXPECT_EQ(session.ticket->deadline(), kNoDeadline);
  // Going back to idle later (a refused confirmation on the open channel) does not bring it back.
  session.ticket->phaseChanged(phaseIdle);
  EXPECT_EQ(session.ticket->deadline(), kNoDeadline);
  for (int i = 0; i < 8; ++i) admit("10.0.0.1");
  EXPECT_FALSE(session.shutDown());
  EXPECT_EQ(admission_.counted(), 3u);
}

TEST_F(AdmissionTest, DeadlinesAreAbsolute) {
  const std::int64_t t0 = clock_.nowNanos();
  const std::int64_t d = limits().handshakeNanos;
  const std::int64_t firstCode = t0 + 600'000'000'000;
  Conn& c = admit("10.0.0.1");
  EXPECT_EQ(c.ticket->deadline(), t0 + d);
  // Every handshake step but pairing leaves it at acceptance + the handshake time.
  for (qv1Phase step : {phaseSessionPending, phaseIdle, phaseLegacy, phaseSessionPending, phaseIdle}) {
    clock_.advance(1s);
    c.ticket->phaseChanged(step);
    EXPECT_EQ(c.ticket->deadline(), t0 + d) << step;
  }
  // Pairing lasts while the first code it paired with is live ...
  c.ticket->phaseChanged(phasePairing, firstCode);
  EXPECT_EQ(c.ticket->deadline(), firstCode);
  // ... and only while pairing; a cancel and a new code's pairing never move it further.
  c.ticket->phaseChanged(phaseIdle);
  EXPECT_EQ(c.ticket->deadline(), t0 + d);
  clock_.advance(100s);
  c.ticket->phaseChanged(phasePairing, clock_.nowNanos() + 600'000'000'000);
  EXPECT_EQ(c.ticket->deadline(), firstCode);
  // A code that runs out before the handshake time does not shorten it.
  Conn& late = admit("10.0.0.2");
  late.ticket->phaseChanged(phasePairing, clock_.nowNanos() + 1);
  EXPECT_EQ(late.ticket->deadline(), clock_.nowNanos() + d);
  late.ticket->deadlinePassed();
  EXPECT_EQ(late.ticket->closing(), AdmissionClosing::deadline);
  EXPECT_EQ(admission_.countedFrom(peerOf("10.0.0.2")), 0u);
}

TEST_F(AdmissionTest, NewCodesAndConnectionsLoggedOneByOneAreRationedPerSource) {
  Conn& a = admit("10.0.0.1");
  Conn& b = admit("10.0.0.2");
  const AdmissionLimits l = limits();
  for (int i = 0; i < l.codeBurst; ++i) EXPECT_TRUE(a.ticket->mayMakeCode()) << i;
  EXPECT_FALSE(a.ticket->mayMakeCode());
  EXPECT_TRUE(b.ticket->mayMakeCode());  // never other sources
  clock_.advance(std::chrono::nanoseconds(l.codeIntervalNanos));
  EXPECT_TRUE(a.ticket->mayMakeCode());
  EXPECT_FALSE(a.ticket->mayMakeCode());
  // The first connections of a source are logged one by one, later ones in the aggregate.
  clock_.advance(60s);
  conns_.clear();
  std::vector<bool> logged;
  for (int i = 0; i < l.loggedBurst + 2; ++i) logged.push_back(admit("10.0.0.3").ticket->loggedOneByOne());
  std::vector<bool> want(l.loggedBurst + 2, true);
  want[l.loggedBurst] = want[l.loggedBurst + 1] = false;
  EXPECT_EQ(logged, want);
  EXPECT_TRUE(admit("10.0.0.4").ticket->loggedOneByOne());
}

TEST_F(AdmissionTest, LongLinesShareOneAllowanceUntilASessionOpens) {
  Conn& a = admit("10.0.0.1");
  Conn& b = admit("10.0.0.2");
  EXPECT_TRUE(a.ticket->resizeLine(0, 4096));  // within the free size
  EXPECT_EQ(admission_.sharedLineBytesInUse(), 0u);
  EXPECT_TRUE(a.ticket->resizeLine(4096, 16384));
  EXPECT_EQ(admission_.sharedLineBytesInUse(), 12288u);
  EXPECT_TRUE(b.ticket->resizeLine(4096, 8192));
  EXPECT_EQ(admission_.sharedLineBytesInUse(), 16384u);
  EXPECT_FALSE(b.ticket->resizeLine(8192, 16384));  // 4096 more would pass the allowance
  EXPECT_EQ(b.ticket->closing(), AdmissionClosing::lineBudget);
  // Shrinking gives back; an open session holds nothing of the allowance and may grow.
  EXPECT_TRUE(a.ticket->resizeLine(16384, 4096));
  EXPECT_EQ(admission_.sharedLineBytesInUse(), 4096u);
  Conn& s = admit("10.0.0.3");
  EXPECT_TRUE(s.ticket->resizeLine(4096, 8192));
  EXPECT_EQ(admission_.sharedLineBytesInUse(), 8192u);
  s.ticket->phaseChanged(phaseOpen);
  EXPECT_EQ(admission_.sharedLineBytesInUse(), 4096u);
  EXPECT_TRUE(s.ticket->resizeLine(8192, kMaxLineBytes + 1));
  b.ticket.reset();
  EXPECT_EQ(admission_.sharedLineBytesInUse(), 0u);
}

TEST_F(AdmissionTest, OneLogLinePerSourceAndPeriod) {
  LogCapture log;
  const std::string a = "Connections from 10.0.0.1 that opened no session: 0 not logged one by one, closed ";
  // The first closing from a source is told at once.
  Conn& first = admit("10.0.0.1");
  first.ticket->deadlinePassed();
  first.ticket.reset();
  EXPECT_EQ(log.take(), std::vector<std::string>{
                            a + "1 past the deadline, 0 to make room for others, 0 over the shared line allowance"});
  // More within the period wait, whatever the reason.
  for (int i = 0; i < 5; ++i) admit("10.0.0.1");  // two of them make room for the others
  conns_[1]->ticket.reset();
  conns_[2]->ticket.reset();
  conns_[3]->ticket->deadlinePassed();
  conns_[3]->ticket.reset();
  Conn& other = admit("10.0.0.9");
  other.ticket->resizeLine(4096, 65536);
  other.ticket->resizeLine(4096, 65536);
  other.ticket.reset();
  EXPECT_EQ(log.take(), std::vector<std::string>{
                            "Connections from 10.0.0.9 that opened no session: 0 not logged one by one, closed 0 "
                            "past the deadline, 0 to make room for others, 1 over the shared line allowance"});
  clock_.advance(59s);
  EXPECT_EQ(admission_.flushLog(), 1'000'000'000);
  EXPECT_TRUE(log.lines().empty());
  clock_.advance(1s);
  admission_.flushLog();
  EXPECT_EQ(log.take(), std::vector<std::string>{
                            a + "1 past the deadline, 2 to make room for others, 0 over the shared line allowance"});
  // A quiet period: the source is forgotten and its next closing is told at once again.
  clock_.advance(60s);
  EXPECT_EQ(admission_.flushLog(), kNoDeadline);
  conns_[4]->ticket->deadlinePassed();
  conns_[4]->ticket.reset();
  EXPECT_EQ(log.take().size(), 1u);
}

TEST_F(AdmissionTest, ConnectionsNotLoggedOneByOneAreCountedUnlessTheyOpenASession) {
  LogCapture log;
  const AdmissionLimits l = limits();
  for (int i = 0; i < l.loggedBurst; ++i) admit("10.0.0.1").ticket.reset();
  EXPECT_TRUE(log.lines().empty());  // logged one by one by their connections
  Conn& quiet = admit("10.0.0.1");
  Conn& session = admit("10.0.0.1");
  Conn& quieter = admit("10.0.0.1");
  ASSERT_FALSE(quiet.ticket->loggedOneByOne());
  session.ticket->phaseChanged(phaseOpen);
  quiet.ticket.reset();
  session.ticket.reset();
  EXPECT_EQ(log.take(), std::vector<std::string>{
                            "Connections from 10.0.0.1 that opened no session: 1 not logged one by one, closed 0 "
                            "past the deadline, 0 to make room for others, 0 over the shared line allowance"});
  quieter.ticket->deadlinePassed();
  quieter.ticket.reset();
  clock_.advance(60s);
  admission_.flushLog();
  EXPECT_EQ(log.take(), std::vector<std::string>{
                            "Connections from 10.0.0.1 that opened no session: 1 not logged one by one, closed 1 "
                            "past the deadline, 0 to make room for others, 0 over the shared line allowance"});
}

// ---- the line reader with a ticket, over a real socket ----

struct ReaderFixture {
  int fds[2] = {-1, -1};
  ReaderFixture() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0); }
  ~ReaderFixture() {
    ::close(fds[0]);
    ::close(fds[1]);
  }
  void send(const std::string& bytes) {
    std::size_t off = 0;
    while (off < bytes.size()) {
      const ssize_t n = ::send(fds[1], bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return;  // the reader gave up and shut its end
      off += static_cast<std::size_t>(n);
    }
  }
};

TEST(AdmittedReader, StopsWaitingAtTheDeadlineEvenForAByteByByteSender) {
  AdmissionLimits l;
  l.handshakeNanos = 300'000'000;
  Admission admission(l);
  for (bool dribble : {false, true}) {
    ReaderFixture f;
    auto ticket = admission.admit(f.fds[0], peerOf("10.0.0.1"));
    std::atomic<bool> stop{false};
    std::thread sender([&] {
      // One byte every 10 ms for at most 20 s: never a whole line.
      for (int i = 0; dribble && i < 2000 && !stop; ++i) {
        if (::write(f.fds[1], "x", 1) != 1) break;
        std::this_thread::sleep_for(10ms);
      }
    });
    lineReader reader(f.fds[0], ticket.get(), ticket->freeLineBytes());
    std::string line;
    EXPECT_FALSE(reader.next(line));
    stop = true;
    sender.join();
    EXPECT_EQ(reader.ended(), lineReader::End::deadline) << dribble;
    EXPECT_EQ(ticket->closing(), AdmissionClosing::deadline);
  }
}

TEST(AdmittedReader, LongLinesBeforeASessionDrawOnTheSharedAllowance) {
  AdmissionLimits l;
  l.freeLineBytes = 4096;
  l.sharedLineBytes = 12288;
  Admission admission(l);
  {
    ReaderFixture f;
    auto ticket = admission.admit(f.fds[0], peerOf("10.0.0.1"));
    lineReader reader(f.fds[0], ticket.get(), ticket->freeLineBytes());
    // 16 KiB fits the free 4 KiB plus the 12 KiB allowance; once read, the buffer goes back.
    const std::string fits(16383, 'a');
    std::thread writer([&] { f.send(fits + "\nping\n"); });
    std::string line;
    ASSERT_TRUE(reader.next(line));
    EXPECT_EQ(line, fits);
    EXPECT_EQ(admission.sharedLineBytesInUse(), 12288u);
    ASSERT_TRUE(reader.next(line));
    EXPECT_EQ(line, "ping");
    writer.join();
    f.send("x");
    ::shutdown(f.fds[1], SHUT_WR);
    ASSERT_TRUE(reader.next(line));
    EXPECT_EQ(reader.capacity(), 4096u);
    EXPECT_EQ(admission.sharedLineBytesInUse(), 0u);
    EXPECT_FALSE(reader.next(line));
    EXPECT_EQ(reader.ended(), lineReader::End::stream);
  }
  {
    // One byte more than the allowance covers ends the reading, as refused room.
    ReaderFixture f;
    auto ticket = admission.admit(f.fds[0], peerOf("10.0.0.1"));
    lineReader reader(f.fds[0], ticket.get(), ticket->freeLineBytes());
    std::thread writer([&] { f.send(std::string(16384, 'a') + "\n"); });
    std::string line;
    EXPECT_FALSE(reader.next(line));
    writer.join();
    EXPECT_EQ(reader.ended(), lineReader::End::refused);
    EXPECT_EQ(ticket->closing(), AdmissionClosing::lineBudget);
  }
  {
    // With a session open the line may be as long as any line.
    ReaderFixture f;
    auto ticket = admission.admit(f.fds[0], peerOf("10.0.0.1"));
    ticket->phaseChanged(phaseOpen);
    lineReader reader(f.fds[0], ticket.get(), ticket->freeLineBytes());
    const std::string longest(kMaxLineBytes, 'z');
    std::thread writer([&] { f.send(longest + "\n" + longest + "z\n"); });
    std::string line;
    ASSERT_TRUE(reader.next(line));
    EXPECT_EQ(line.size(), kMaxLineBytes);
    EXPECT_FALSE(reader.next(line));
    EXPECT_EQ(reader.ended(), lineReader::End::overlong);
    ::shutdown(f.fds[0], SHUT_RDWR);
    writer.join();
  }
}

}  // namespace
}  // namespace qv
