// Handshake routing over a real socket pair: what each handshake message sends, what it tells
// the pairing-code holder and in which order, and what it logs.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <string>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/json.h"
#include "base/process.h"
#include "conn/admission.h"
#include "conn/channel.h"
#include "conn/connection.h"
#include "conn/handshake.h"
#include "conn/message.h"
#include "identity/identity.h"
#include "pairing/pairing.h"
#include "support/eventually.h"
#include "test_channel_support.h"

namespace qv {
namespace {

using namespace testing_channel;

const std::string kCode = "QW80-ZMT5-QSNF";

std::string readFileText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

Frame parseFrame(const std::string& line) {
  Frame f;
  auto j = nlohmann::json::parse(line);
  for (auto& [k, v] : j.items()) {
    if (v.is_string()) f[k] = v.get<std::string>();
    else f[k] = v.get<std::int64_t>();
  }
  return f;
}

class HandshakeTest : public ::testing::Test {
 protected:
  HandshakeTest()
      : holder(clock, [this]() -> Result<std::string> {
          ++generated;
          return kCode;
        }) {
    int sv[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    hostFd = sv[0];
    phoneFd = sv[1];
    conn = std::make_unique<ConnState>(hostFd);
    setProcessIdentity(makeIdentity(fixedKey("s_host"), vec("pairing", "hid")));
    processValues().hostName = "test-host";
    // The code box is printed, but no notification program is found.
    oldPath = getenv("PATH") ? getenv("PATH") : "";
    setenv("PATH", "/nonexistent-qv-test-path", 1);
  }
  ~HandshakeTest() override {
    setenv("PATH", oldPath.c_str(), 1);
    close(hostFd);
    close(phoneFd);
  }

  bool readable(int timeoutMs) {
    pollfd p{phoneFd, POLLIN, 0};
    return poll(&p, 1, timeoutMs) == 1;
  }
  // The next line the host wrote, or "<none>" when nothing arrives.
  std::string readLine() {
    std::string line;
    char ch;
    while (readable(2000) && read(phoneFd, &ch, 1) == 1) {
      if (ch == '\n') return line;
      line += ch;
    }
    return "<none>";
  }

  bool handle(const Msg& m) { return handleHandshake(*conn, m, holder); }

  Msg pairBegin(TestPhone& phone) {
    Msg m;
    m.T = "pair.begin";
    m.Dev = phone.dev;
    m.SPK = phone.spk();
    m.EPK = phone.freshEphemeral();
    m.Name = phone.name;
    m.Plat = phone.plat;
    return m;
  }
  Msg withMac(const char* type, const std::string& mac) {
    Msg m;
    m.T = type;
    m.MAC = mac;
    return m;
  }

  // pair.begin -> pair.hi; returns the phone's (mac_p, mac_h).
  std::pair<std::string, std::string> beginAndRead(TestPhone& phone) {
    EXPECT_TRUE(handle(pairBegin(phone)));
    Frame hi = parseFrame(readLine());
    EXPECT_EQ(str(hi, "t"), "pair.hi");
    return phone.pairingMacs(hi, kCode);
  }

  void pairPhone(TestPhone& phone) {
    auto macs = beginAndRead(phone);
    handle(withMac("pair.conf", macs.first));
    EXPECT_EQ(readLine(), "{\"mac\":\"" + macs.second + "\",\"t\":\"pair.ok\"}");
  }

  SessionKeys openSession(TestPhone& phone) {
    auto h = phone.hello();
    qv1State::SessionReply s;
    {
      std::lock_guard lock(conn->mu);
      s = conn->qv1.beginSession(h.tag, h.n, h.epk);
    }
    EXPECT_FALSE(s.refused);
    SessionKeys keys = phone.session(s.frame, processIdentity().spki);
    EXPECT_TRUE(handle(withMac("qv.conf", base64Encode(keys.macP))));
    EXPECT_EQ(readLine(), "{\"mac\":\"" + base64Encode(keys.macH) + "\",\"t\":\"qv.ok\"}");
    return keys;
  }

  ConfigDirAndLog env;
  FakeClock clock;
  int generated = 0;
  pairingCode holder;
  int hostFd = -1, phoneFd = -1;
  std::unique_ptr<ConnState> conn;
  std::string oldPath;
};

TEST_F(HandshakeTest, OtherTypesAreLeftForDispatch) {
  for (const char* t : {"hello", "ping", "key", "", "PAIR.BEGIN", "pair.begin ", "qv.ok", "pair.hi"}) {
    Msg m;
    m.T = t;
    EXPECT_FALSE(handle(m)) << t;
  }
  EXPECT_FALSE(readable(50));
  EXPECT_EQ(generated, 0);
}

TEST_F(HandshakeTest, PairBeginMakesACodeOnlyWhenNoneIsLive) {
  TestPhone phone;
  beginAndRead(phone);
  EXPECT_EQ(generated, 1);
  EXPECT_EQ(holder.live(), kCode);
  EXPECT_EQ(env.count("QV1: pairing code shown, valid for 10 minutes"), 1);
  // Again while the code is live: shown again, not replaced.
  beginAndRead(phone);
  EXPECT_EQ(generated, 1);
  // After it expired, a new one is made.
  clock.advance(std::chrono::seconds(601));
  beginAndRead(phone);
  EXPECT_EQ(generated, 2);
}

TEST_F(HandshakeTest, PairBeginWithoutAnyCodeIsRefused) {
  pairingCode broken(clock, []() -> Result<std::string> { return Error{"no entropy"}; });
  TestPhone phone;
  EXPECT_TRUE(handleHandshake(*conn, pairBegin(phone), broken));
  EXPECT_EQ(readLine(), "{\"t\":\"pair.no\",\"why\":\"nocode\"}");
}

// A right proof retires the code with the phone's name, and that happens before the phone can
// read "pair.ok".
TEST_F(HandshakeTest, RightProofRetiresTheCodeBeforeTheReply) {
  TestPhone phone;
  auto macs = beginAndRead(phone);
  int changes = 0;
  bool replyAlreadyOut = false;
  holder.setOnChange([&] {
    ++changes;
    replyAlreadyOut = readable(0);
  });
  EXPECT_TRUE(handle(withMac("pair.conf", macs.first)));
  EXPECT_EQ(readLine(), "{\"mac\":\"" + macs.second + "\",\"t\":\"pair.ok\"}");
  EXPECT_EQ(changes, 1);
  EXPECT_FALSE(replyAlreadyOut);
  EXPECT_EQ(holder.paired(), "Test Phone");
  EXPECT_EQ(holder.live(), "");
  EXPECT_EQ(env.count("QV1: pairing code retired — paired with Test Phone"), 1);
  EXPECT_EQ(processIdentity().list().size(), 1u);
}

TEST_F(HandshakeTest, ThirdWrongProofRetiresTheCode) {
  TestPhone phone;
  for (int attempt = 1; attempt <= 3; ++attempt) {
    beginAndRead(phone);
    EXPECT_TRUE(handle(withMac("pair.conf", base64Encode(Bytes(32, 0xAB)))));
    EXPECT_EQ(readLine(), "{\"t\":\"pair.no\",\"why\":\"mac\"}");
    EXPECT_EQ(env.count("QV1: pairing attempt failed (" + std::to_string(attempt) + "/3)"), 1);
    EXPECT_EQ(holder.live().empty(), attempt == 3);
  }
  EXPECT_EQ(env.count("QV1: pairing code retired — too many failed attempts"), 1);
  EXPECT_EQ(generated, 1);
  EXPECT_TRUE(processIdentity().list().empty());
}

TEST_F(HandshakeTest, PairConfWithoutPairingCountsAFailure) {
  holder.show();
  EXPECT_TRUE(handle(withMac("pair.conf", "")));
  EXPECT_EQ(readLine(), "{\"t\":\"pair.no\",\"why\":\"mac\"}");
  EXPECT_EQ(env.count("QV1: pairing attempt failed (1/3)"), 1);
}

TEST_F(HandshakeTest, CancelDuringPairing) {
  TestPhone phone;
  for (bool expired : {false, true}) {
    SCOPED_TRACE(expired);
    auto macs = beginAndRead(phone);
    if (expired) clock.advance(std::chrono::seconds(601));
    EXPECT_TRUE(handle(withMac("pair.cancel", "")));
    EXPECT_FALSE(readable(50));
    EXPECT_EQ(holder.statusMessage(), "Pairing was cancelled on the phone");
    EXPECT_EQ(holder.live(), "");
    // The connection is no longer pairing: the proof is refused.
    handle(withMac("pair.conf", macs.first));
    EXPECT_EQ(readLine(), "{\"t\":\"pair.no\",\"why\":\"mac\"}");
  }
  EXPECT_EQ(env.count("QV1: pairing code retired — cancelled on the phone"), 2);
}

// Another connection on a socket pair of its own, whose replies are read and dropped.
struct OtherConnection {
  int fds[2] = {-1, -1};
  std::unique_ptr<ConnState> c;
  OtherConnection() {
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    c = std::make_unique<ConnState>(fds[0]);
  }
  ~OtherConnection() {
    close(fds[0]);
    close(fds[1]);
  }
  std::string reply() {
    std::string line;
    char ch;
    pollfd p{fds[1], POLLIN, 0};
    while (poll(&p, 1, 2000) == 1 && read(fds[1], &ch, 1) == 1 && ch != '\n') line += ch;
    return line;
  }
};

TEST_F(HandshakeTest, StrangersLeavingDoNotRetireTheCodeTheOwnerPairsWith) {
  TestPhone owner, stranger;
  auto macs = beginAndRead(owner);
  // Strangers pair with the same code and cancel, disconnect, or are closed by the host.
  for (int way = 0; way < 3; ++way) {
    OtherConnection other;
    EXPECT_TRUE(handleHandshake(*other.c, pairBegin(stranger), holder));
    EXPECT_EQ(str(parseFrame(other.reply()), "t"), "pair.hi");
    if (way == 0) EXPECT_TRUE(handleHandshake(*other.c, withMac("pair.cancel", ""), holder));
    else handshakeConnectionEnded(*other.c, holder, way == 2);
    EXPECT_EQ(holder.live(), kCode) << way;
    EXPECT_EQ(holder.statusMessage(), "") << way;
  }
  EXPECT_EQ(generated, 1);
  // The owner pairs with the code it was shown.
  EXPECT_TRUE(handle(withMac("pair.conf", macs.first)));
  EXPECT_EQ(readLine(), "{\"mac\":\"" + macs.second + "\",\"t\":\"pair.ok\"}");
  EXPECT_EQ(holder.paired(), "Test Phone");

  // The last connection pairing with a code retires it when it cancels; one pairing with an
  // earlier code retires nothing of the new one.
  OtherConnection late;
  EXPECT_TRUE(handleHandshake(*late.c, pairBegin(stranger), holder));
  late.reply();
  holder.noteFailure();
  holder.noteFailure();
  holder.noteFailure();  // retired; a new code follows
  beginAndRead(owner);
  EXPECT_EQ(generated, 3);
  EXPECT_TRUE(handleHandshake(*late.c, withMac("pair.cancel", ""), holder));
  EXPECT_EQ(holder.live(), kCode);
  EXPECT_TRUE(handle(withMac("pair.cancel", "")));
  EXPECT_EQ(holder.live(), "");
  EXPECT_EQ(env.count("QV1: pairing code retired — cancelled on the phone"), 1);
}

TEST_F(HandshakeTest, ASourceThatKeepsMakingCodesHearsNocode) {
  AdmissionLimits limits;
  Admission admission(limits, clock);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(0x0A000001);
  sockaddr_storage peer{};
  std::memcpy(&peer, &a, sizeof a);
  auto ticket = admission.admit(hostFd, peer);
  conn->admission = ticket.get();
  TestPhone phone;
  for (int i = 0; i < limits.codeBurst; ++i) {
    beginAndRead(phone);
    EXPECT_TRUE(handle(withMac("pair.cancel", "")));
  }
  EXPECT_EQ(generated, limits.codeBurst);
  EXPECT_TRUE(handle(pairBegin(phone)));
  EXPECT_EQ(readLine(), "{\"t\":\"pair.no\",\"why\":\"nocode\"}");
  EXPECT_EQ(generated, limits.codeBurst);
  // Another source still gets a code at once.
  OtherConnection other;
  a.sin_addr.s_addr = htonl(0x0A000002);
  std::memcpy(&peer, &a, sizeof a);
  auto otherTicket = admission.admit(other.fds[0], peer);
  other.c->admission = otherTicket.get();
  EXPECT_TRUE(handleHandshake(*other.c, pairBegin(phone), holder));
  EXPECT_EQ(str(parseFrame(other.reply()), "t"), "pair.hi");
  EXPECT_TRUE(handleHandshake(*other.c, withMac("pair.cancel", ""), holder));
  // The first source gets one again once its allowance has grown back.
  clock.advance(std::chrono::nanoseconds(limits.codeIntervalNanos));
  beginAndRead(phone);
  EXPECT_EQ(generated, limits.codeBurst + 2);
  conn->admission = nullptr;
}

TEST_F(HandshakeTest, CancelOutsidePairingDoesNothing) {
  holder.show();
  auto before = env.lines().size();
  EXPECT_TRUE(handle(withMac("pair.cancel", "")));
  EXPECT_FALSE(readable(50));
  EXPECT_EQ(env.lines().size(), before);
  EXPECT_EQ(holder.statusMessage(), "");
  EXPECT_EQ(holder.live(), kCode);
}

TEST_F(HandshakeTest, SessionConfirmationIsPlainAndLogged) {
  TestPhone phone;
  pairPhone(phone);
  SessionKeys keys = openSession(phone);  // checks the plaintext "qv.ok"
  EXPECT_EQ(env.count("QV1: session open with Test Phone"), 1);
  EXPECT_TRUE(qv1IsOpen(*conn));
  // A second "qv.conf" on the open channel: refused in plaintext, idle, nothing logged.
  EXPECT_TRUE(handle(withMac("qv.conf", base64Encode(keys.macP))));
  EXPECT_EQ(readLine(), "{\"t\":\"qv.no\",\"why\":\"mac\"}");
  EXPECT_FALSE(qv1IsOpen(*conn));
  EXPECT_EQ(env.count("QV1: session open with Test Phone"), 1);
}

// A disk whose every sync takes half a second (an SD card, a busy disk): the pairing waits
// for it, the session's "qv.ok" does not, and the stamp reaches the file soon after.
TEST_F(HandshakeTest, SessionConfirmationDoesNotWaitForASlowDisk) {
  constexpr auto kSlowSync = std::chrono::milliseconds(500);
  setFileSyncForTest([&](int fd) {
    std::this_thread::sleep_for(kSlowSync);
    return ::fsync(fd);
  });
  struct Restore {
    ~Restore() { setFileSyncForTest({}); }
  } restore;
  TestPhone phone;
  pairPhone(phone);
  EXPECT_EQ(readFileText(env.devicesFile()).find("lastSeen"), std::string::npos);

  auto h = phone.hello();
  qv1State::SessionReply s;
  {
    std::lock_guard lock(conn->mu);
    s = conn->qv1.beginSession(h.tag, h.n, h.epk);
  }
  SessionKeys keys = phone.session(s.frame, processIdentity().spki);
  const auto sent = std::chrono::steady_clock::now();
  EXPECT_TRUE(handle(withMac("qv.conf", base64Encode(keys.macP))));
  EXPECT_EQ(readLine(), "{\"mac\":\"" + base64Encode(keys.macH) + "\",\"t\":\"qv.ok\"}");
  // One sync alone would take this long; the answer came without any.
  EXPECT_LT(std::chrono::steady_clock::now() - sent, kSlowSync);
  EXPECT_TRUE(test_support::eventually(
      [&] { return readFileText(env.devicesFile()).find("\"lastSeen\":\"") != std::string::npos; },
      20000));
}

TEST_F(HandshakeTest, FailedSessionConfirmationLogsNothing) {
  EXPECT_TRUE(handle(withMac("qv.conf", base64Encode(Bytes(32, 1)))));
  EXPECT_EQ(readLine(), "{\"t\":\"qv.no\",\"why\":\"mac\"}");
  for (auto& l : env.lines()) EXPECT_EQ(l.find("session open"), std::string::npos) << l;
}

TEST_F(HandshakeTest, PairBeginOnAnOpenChannelIsBusyAndSealed) {
  TestPhone phone;
  pairPhone(phone);
  SessionKeys keys = openSession(phone);
  int before = generated;
  EXPECT_TRUE(handle(pairBegin(phone)));
  EXPECT_EQ(generated, before + 1);  // the earlier code was retired by the pairing
  EXPECT_EQ(holder.live(), kCode);
  std::string line = readLine();
  ASSERT_NE(line.front(), '{');
  auto opened = qv1Open(b64(line), keys.kH2C.bytes(), "QVHC", 0);
  ASSERT_TRUE(opened.ok());
  EXPECT_EQ(toString(*opened), "{\"t\":\"pair.no\",\"why\":\"busy\"}");
}

TEST_F(HandshakeTest, ConnectionEndingMidPairing) {
  TestPhone phone;
  // Pairing, code live: retired with the disconnect status.
  beginAndRead(phone);
  handshakeConnectionEnded(*conn, holder);
  EXPECT_EQ(holder.statusMessage(), "The phone disconnected before pairing finished");
  EXPECT_EQ(holder.live(), "");
  EXPECT_EQ(env.count("QV1: pairing code retired — phone disconnected mid-pairing"), 1);

  // Pairing, code expired: nothing.
  ConnState other(phoneFd);
  holder.show();
  {
    std::lock_guard lock(other.mu);
    other.qv1.beginPairing(phone.dev, phone.spk(), phone.freshEphemeral(), phone.name,
                           phone.plat, kCode, "h");
    ASSERT_TRUE(other.qv1.isPairing());
  }
  clock.advance(std::chrono::seconds(601));
  handshakeConnectionEnded(other, holder);
  EXPECT_EQ(holder.statusMessage(), "");
  EXPECT_EQ(env.count("QV1: pairing code retired — phone disconnected mid-pairing"), 1);

  // Not pairing, code live: nothing.
  holder.show();
  ConnState idle(phoneFd);
  handshakeConnectionEnded(idle, holder);
  EXPECT_EQ(holder.live(), kCode);
  EXPECT_EQ(holder.statusMessage(), "");
}

}  // namespace
}  // namespace qv
