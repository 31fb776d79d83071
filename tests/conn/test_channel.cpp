// The channel state machine: every handshake reply byte for byte, every refusal and the phase
// it leaves, and the sealed traffic of an open session.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "base/bytes.h"
#include "base/json.h"
#include "conn/channel.h"
#include "identity/identity.h"
#include "qv1/qv1.h"
#include "support/eventually.h"
#include "test_channel_support.h"

namespace qv {
namespace {

using namespace testing_channel;

// Tests hand this text to beginPairing as the host's live code and to the phone's pairingMacs, so
// both sides reach the same MACs. Tests that need a mismatch alter the last character or drop it.
const std::string kCode = "QW80-ZMT5-QSNF";
const std::string kHostName = "test-host";

// One host identity lives for a whole test, and the channels a test makes all work on it through
// deps(). A phone paired on one channel therefore stays registered for the next, which is how the
// loops over phases can build a new channel per round and still pair the same phone.
class ChannelTest : public ::testing::Test {
 protected:
  ChannelTest() : id(makeIdentity(fixedKey("s_host"), vec("pairing", "hid"))) {}

  // Sets nothing but the identity; a test that needs a fixed or failing key generator or nonce
  // source fills in generateKey or randomBytes afterwards. The identity is passed as a raw pointer
  // that the fixture keeps owning, so a channel must not outlive the fixture. Channels that are
  // locals of the test body keep to that.
  ChannelDeps deps() {
    ChannelDeps d;
    d.identity = id.get();
    return d;
  }

  // A full pairing of `phone` on `ch`; the connection is idle again afterwards.
  void pair(qv1State& ch, TestPhone& phone) {
    // Checks both proofs: the phone's MAC is accepted, and the host's answer equals the MAC the
    // phone computed from the same reply and code. The channel must be in a phase that accepts a
    // pairing, as an open or legacy one answers "busy". The ASSERTs here return from this helper
    // alone, so after a failure the calling test still runs on.
    Frame hi = ch.beginPairing(phone.dev, phone.spk(), phone.freshEphemeral(), phone.name,
                               phone.plat, kCode, kHostName);
    ASSERT_EQ(str(hi, "t"), "pair.hi") << encodeFrame(hi);
    auto [macP, macH] = phone.pairingMacs(hi, kCode);
    auto r = ch.confirmPairing(macP);
    ASSERT_EQ(str(r.frame, "t"), "pair.ok") << encodeFrame(r.frame);
    ASSERT_EQ(str(r.frame, "mac"), macH);
  }

  // hello + qv.conf on `ch` for an already paired phone; returns the phone's keys.
  SessionKeys openSession(qv1State& ch, TestPhone& phone) {
    // Uses EXPECT throughout because a function that returns a value cannot hold a gtest ASSERT.
    // The record may come from pair() on any channel of this identity or be put into the registry
    // by hand. No sealed line is exchanged here, so both directions still stand at counter 0 when
    // the keys are returned.
    auto h = phone.hello();
    auto s = ch.beginSession(h.tag, h.n, h.epk);
    EXPECT_FALSE(s.refused) << encodeFrame(s.frame);
    SessionKeys keys = phone.session(s.frame, id->spki);
    Frame ok = ch.confirmSession(base64Encode(keys.macP));
    EXPECT_EQ(str(ok, "t"), "qv.ok");
    EXPECT_EQ(str(ok, "mac"), base64Encode(keys.macH));
    EXPECT_TRUE(ch.isOpen());
    return keys;
  }

  // Drives a fresh channel into the given phase (with `phone` paired when a session is needed).
  void enterPhase(qv1State& ch, TestPhone& phone, qv1Phase p) {
    // Reaches the phase through the public calls, not by setting it, so the channel also holds the
    // keys and proofs that belong to it. The channel must be fresh. The session cases pair first
    // and so leave a record in the shared registry; repeating them with the same phone replaces
    // that record and adds none.
    switch (p) {
      case phaseIdle:
        break;
      case phasePairing:
        ch.beginPairing(phone.dev, phone.spk(), phone.freshEphemeral(), phone.name, phone.plat,
                        kCode, kHostName);
        break;
      case phaseSessionPending: {
        pair(ch, phone);
        auto h = phone.hello();
        ch.beginSession(h.tag, h.n, h.epk);
        break;
      }
      case phaseOpen:
        pair(ch, phone);
        openSession(ch, phone);
        break;
      case phaseLegacy:
        ch.markLegacy();
        break;
    }
    // Results of the begin calls above go unchecked, and this line catches their failure: a
    // refused pair.begin, for example, would leave the channel idle instead of pairing.
    ASSERT_EQ(ch.phase(), p);
  }

  // Declared before id on purpose: members are built in this order and destroyed in reverse, so
  // the directory and log are in place before the identity is made and stay until it is gone.
  ConfigDirAndLog env;
  std::unique_ptr<hostIdentity> id;
};

// The whole first contact and a sealed exchange, with the host's ephemeral key and nonce fixed
// to the values the independent phone peer used for the published vectors: every reply must
// carry exactly the vector values.
TEST_F(ChannelTest, FirstContactReproducesTheConformanceVectors) {
  ChannelDeps d = deps();
  // The same key comes back on each call, which is why the pair.hi and the session answer below
  // both carry epk_host_b64. A real generator gives a new key for each handshake.
  d.generateKey = [] { return Result<PrivateKey>(fixedKey("e_host")); };
  d.randomBytes = [](std::size_t n) {
    EXPECT_EQ(n, 16u);
    return Result<Bytes>(b64(vec("session", "n_host_b64")));
  };
  qv1State ch(d);

  Frame hi = ch.beginPairing(vec("pairing", "dev"), vec("pairing", "spk_phone_b64"),
                             vec("pairing", "epk_phone_b64"), vec("pairing", "name_phone"),
                             "android", vec("pairing", "code_text"), vec("pairing", "name_host"));
  // The comparison is on text, so it also pins the field order: the names appear sorted, from epk
  // to t, whatever order the channel filled them in.
  EXPECT_EQ(encodeFrame(hi), "{\"epk\":\"" + vec("pairing", "epk_host_b64") + "\",\"hid\":\"" +
                                 vec("pairing", "hid") +
                                 "\",\"name\":\"qv1-test-host\",\"os\":\"linux\",\"qv\":1,\"spk\":\"" +
                                 vec("pairing", "spk_host_b64") + "\",\"t\":\"pair.hi\"}");
  EXPECT_EQ(ch.phase(), phasePairing);

  auto paired = ch.confirmPairing(vec("pairing", "mac_phone_b64"));
  EXPECT_EQ(encodeFrame(paired.frame),
            "{\"mac\":\"" + vec("pairing", "mac_host_b64") + "\",\"t\":\"pair.ok\"}");
  ASSERT_TRUE(paired.paired.has_value());
  EXPECT_EQ(paired.paired->Dev, vec("pairing", "dev"));
  EXPECT_EQ(paired.paired->SPK, vec("pairing", "spk_phone_b64"));
  EXPECT_EQ(paired.paired->Name, vec("pairing", "name_phone"));
  EXPECT_EQ(paired.paired->Platform, "android");
  // The time comes from the clock and has no vector value, so the test can ask just that it was
  // set. LastSeen stays empty after a pairing, as it is the confirmed session further down that
  // stamps it.
  EXPECT_FALSE(paired.paired->PairedAt.isZero());
  EXPECT_FALSE(paired.paired->LastSeen.has_value());
  EXPECT_EQ(ch.phase(), phaseIdle);
  auto stored = id->list();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0], *paired.paired);

  auto s = ch.beginSession(vec("session", "tag_b64"), vec("session", "n_phone_b64"),
                           vec("pairing", "epk_phone_b64"));
  ASSERT_FALSE(s.refused);
  // Unlike the other replies, an accepted session request is answered without a "t" field. That is
  // why callers look at s.refused, while a refusal does carry "t" as qv.no.
  EXPECT_EQ(encodeFrame(s.frame), "{\"epk\":\"" + vec("pairing", "epk_host_b64") + "\",\"hid\":\"" +
                                      vec("pairing", "hid") + "\",\"n\":\"" +
                                      vec("session", "n_host_b64") + "\",\"qv\":1}");
  EXPECT_EQ(ch.phase(), phaseSessionPending);
  EXPECT_EQ(ch.deviceName(), vec("pairing", "name_phone"));

  Frame ok = ch.confirmSession(vec("session", "mac_phone_b64"));
  EXPECT_EQ(encodeFrame(ok),
            "{\"mac\":\"" + vec("session", "mac_host_b64") + "\",\"t\":\"qv.ok\"}");
  EXPECT_TRUE(ch.isOpen());
  EXPECT_TRUE(id->list()[0].LastSeen.has_value());

  // The phone's first two sealed lines, counters 0 and 1.
  for (const auto& line : vectors().at("sealed_lines")) {
    auto text = ch.open(line.at("line_b64").get<std::string>());
    ASSERT_TRUE(text.ok()) << text.error().text;
    EXPECT_EQ(*text, line.at("json").get<std::string>());
  }
  // Replaying the first line now fails: the counter has moved on.
  auto replay = ch.open(vectors().at("sealed_lines")[0].at("line_b64").get<std::string>());
  // The line itself is intact. Two lines have been opened, so the channel now expects counter 2,
  // and a line sealed under counter 0 no longer decrypts.
  ASSERT_FALSE(replay.ok());
  EXPECT_EQ(replay.error().text, "qv1: decrypt failed");

  // The host's first line opens with the host-to-phone key, prefix and counter 0.
  auto sealed = ch.seal("{\"t\":\"pong\"}");
  ASSERT_TRUE(sealed.ok());
  // The text has 12 bytes, while 108 base64 characters stand for 79 to 81 bytes. Pinning the
  // length shows a change in what sealing adds even when such a line would still open with the
  // same code on both ends.
  EXPECT_EQ(sealed->size(), 108u);
  auto k = hexDecode(vec("session", "k_host_to_phone_hex"));
  auto opened = qv1Open(b64(*sealed), *k, "QVHC", 0);
  ASSERT_TRUE(opened.ok());
  EXPECT_EQ(toString(*opened), "{\"t\":\"pong\"}");
  // Same key and counter with the phone's prefix must fail: the prefix takes part in the
  // decryption and keeps the two directions apart.
  EXPECT_FALSE(qv1Open(b64(*sealed), *k, "QVCH", 0).ok());
}

TEST_F(ChannelTest, RefusalFramesAreExact) {
  // One channel serves all four calls because each refusal leaves it idle. The first call also has
  // an empty spk and epk, yet the answer is "nocode": the code is looked at before the key fields.
  qv1State ch(deps());
  EXPECT_EQ(encodeFrame(ch.beginPairing("d", "", "", "n", "p", "", kHostName)),
            "{\"t\":\"pair.no\",\"why\":\"nocode\"}");
  EXPECT_EQ(encodeFrame(ch.confirmPairing("").frame), "{\"t\":\"pair.no\",\"why\":\"mac\"}");
  EXPECT_EQ(encodeFrame(ch.beginSession("", "", "").frame), "{\"t\":\"qv.no\",\"why\":\"unknown\"}");
  EXPECT_EQ(encodeFrame(ch.confirmSession("")), "{\"t\":\"qv.no\",\"why\":\"mac\"}");
}

// "pair.begin" refusals, from the phases where each can happen. None changes the phase.
TEST_F(ChannelTest, PairBeginRefusals) {
  TestPhone phone;
  const std::string bigText(70000, 'x');
  // This is valid base64, so the refusal comes from its length and not from decoding. Like bigText
  // it lies above 65535 bytes, the longest dev and name that still pair.
  const std::string bigSpk = base64Encode(Bytes(70000, 0x30));
  struct Case {
    const char* what;
    qv1Phase from;
    std::string code;
    std::string dev, spk, epk, name;  // "-" means the phone's own value
    bool failKeyGen;
    const char* why;
  };
  // The rows also fix the order of the checks. An open channel without a code answers "nocode"
  // although it would be busy too, so the code comes first; with a good code the same channel
  // answers "busy". Faults in the phone's fields come after both and share the answer "mac", which
  // does not tell the phone which field failed.
  const Case cases[] = {
      {"no live code", phaseIdle, "", "-", "-", "-", "-", false, "nocode"},
      {"code not convertible", phaseIdle, "UUUU-UUUU-UUUU", "-", "-", "-", "-", false, "nocode"},
      {"code too short", phaseIdle, "QW80-ZMT5-QSN", "-", "-", "-", "-", false, "nocode"},
      {"no code on an open channel", phaseOpen, "", "-", "-", "-", "-", false, "nocode"},
      {"no code while legacy", phaseLegacy, "", "-", "-", "-", "-", false, "nocode"},
      {"busy while session pending", phaseSessionPending, kCode, "-", "-", "-", "-", false, "busy"},
      {"busy on an open channel", phaseOpen, kCode, "-", "-", "-", "-", false, "busy"},
      {"busy while legacy", phaseLegacy, kCode, "-", "-", "-", "-", false, "busy"},
      {"spk not base64", phaseIdle, kCode, "-", "not base64!", "-", "-", false, "mac"},
      {"epk not base64", phaseIdle, kCode, "-", "-", "@@@@", "-", false, "mac"},
      {"epk without padding", phaseIdle, kCode, "-", "-", "unpadded", "-", false, "mac"},
      {"epk not a key", phaseIdle, kCode, "-", "-", base64Encode(Bytes(91, 7)), "-", false, "mac"},
      {"epk off the curve", phaseIdle, kCode, "-", "-",
       vectors().at("must_reject").at("invalid_point_spki_b64").get<std::string>(), "-", false, "mac"},
      {"key generation fails", phaseIdle, kCode, "-", "-", "-", "-", true, "mac"},
      {"over-long dev", phaseIdle, kCode, bigText, "-", "-", "-", false, "mac"},
      {"over-long name", phaseIdle, kCode, "-", "-", "-", bigText, false, "mac"},
      {"over-long spk", phaseIdle, kCode, "-", bigSpk, "-", "-", false, "mac"},
      {"over-long dev while pairing", phasePairing, kCode, bigText, "-", "-", "-", false, "mac"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    bool failGen = false;
    ChannelDeps d = deps();
    // The lambda holds failGen by reference, so the generator can be switched to failing after the
    // channel was built with it. Setup for the later phases needs working keys, hence the flag is
    // raised only once enterPhase is done.
    d.generateKey = [&failGen]() -> Result<PrivateKey> {
      if (failGen) return Error{"no entropy"};
      return qv1GenerateKey();
    };
    qv1State ch(d);
    enterPhase(ch, phone, c.from);
    failGen = c.failKeyGen;
    std::string epk = c.epk == "-" ? phone.freshEphemeral() : c.epk;
    // The word in the table is a marker, since its eight letters would themselves pass as base64.
    // It is replaced by a real key cut at its first '=', leaving missing padding as the sole
    // fault. The key's encoding must end in padding: without a '=' find gives npos and erase
    // throws.
    if (c.epk == "unpadded") {
      epk = phone.freshEphemeral();
      epk.erase(epk.find('='));
    }
    Frame reply = ch.beginPairing(c.dev == "-" ? phone.dev : c.dev, c.spk == "-" ? phone.spk() : c.spk,
                                  epk, c.name == "-" ? phone.name : c.name, phone.plat, c.code,
                                  kHostName);
    EXPECT_EQ(encodeFrame(reply), std::string("{\"t\":\"pair.no\",\"why\":\"") + c.why + "\"}");
    EXPECT_EQ(ch.phase(), c.from);
  }
}

// A refused "pair.begin" leaves the pairing already under way in force.
TEST_F(ChannelTest, RefusedPairBeginKeepsEarlierPairing) {
  TestPhone phone;
  qv1State ch(deps());
  Frame hi = ch.beginPairing(phone.dev, phone.spk(), phone.freshEphemeral(), phone.name,
                             phone.plat, kCode, kHostName);
  // These MACs belong to the first pair.hi. That they are still accepted after the refused call
  // shows that the refusal kept the stored proof and not merely the phase. Its dev has 65536
  // bytes, one more than fits.
  auto macs = phone.pairingMacs(hi, kCode);
  Frame no = ch.beginPairing(std::string(65536, 'd'), phone.spk(), base64Encode(phone.epkDer),
                             phone.name, phone.plat, kCode, kHostName);
  EXPECT_EQ(str(no, "why"), "mac");
  EXPECT_TRUE(ch.isPairing());
  auto r = ch.confirmPairing(macs.first);
  EXPECT_EQ(str(r.frame, "t"), "pair.ok");
}

// Fields of exactly 65535 bytes still fit the transcript.
TEST_F(ChannelTest, LongestFieldsStillPair) {
  TestPhone phone;
  // Together with the 65536-byte dev refused in the test above, this places the bound exactly:
  // 65535 bytes pair, one more does not. An off-by-one in the length check breaks one of the two
  // tests.
  phone.dev = std::string(65535, 'd');
  phone.name = std::string(65535, 'n');
  qv1State ch(deps());
  pair(ch, phone);
  EXPECT_EQ(id->list().at(0).Dev.size(), 65535u);
}

// Pairing takes spk as bytes that go into the MACs and stores the text as received; it does not
// ask whether they form a key. That question comes up in beginSession, which then refuses with
// "unknown" and leaves the channel idle.
TEST_F(ChannelTest, ArbitrarySpkPairsButNeverOpensASession) {
  TestPhone phone;
  qv1State ch(deps());
  const std::string junkSpk = base64Encode(toBytes("definitely not a key"));
  Frame hi = ch.beginPairing(phone.dev, junkSpk, phone.freshEphemeral(), phone.name, phone.plat,
                             kCode, kHostName);
  ASSERT_EQ(str(hi, "t"), "pair.hi");
  // The third argument makes the phone compute its MACs over the junk bytes it sent. With its real
  // key in their place the two sides would disagree and the pairing would end at "mac" before
  // reaching the point of this test.
  auto macs = phone.pairingMacs(hi, kCode, junkSpk);
  auto r = ch.confirmPairing(macs.first);
  ASSERT_EQ(str(r.frame, "t"), "pair.ok");
  EXPECT_EQ(id->list().at(0).SPK, junkSpk);

  // The phone names itself by a tag over the same bytes; the stored key does not parse.
  Bytes n = *qv1RandomBytes(16);
  Bytes tag = *qv1DeviceTag(n, toBytes("definitely not a key"));
  auto s = ch.beginSession(base64Encode(tag), base64Encode(n), phone.freshEphemeral());
  EXPECT_TRUE(s.refused);
  EXPECT_EQ(str(s.frame, "why"), "unknown");
  EXPECT_EQ(ch.phase(), phaseIdle);
}

// A well-formed but wrong MAC uses up the pairing, so one pair.begin allows one guess at the code.
// The right MAC sent afterwards gets the same refusal, and nothing reaches the registry.
TEST_F(ChannelTest, WrongMacEndsThePairing) {
  TestPhone phone;
  qv1State ch(deps());
  Frame hi = ch.beginPairing(phone.dev, phone.spk(), phone.freshEphemeral(), phone.name,
                             phone.plat, kCode, kHostName);
  auto right = phone.pairingMacs(hi, kCode);
  auto wrong = phone.pairingMacs(hi, "QW80-ZMT5-QSNG");
  auto r = ch.confirmPairing(wrong.first);
  EXPECT_EQ(encodeFrame(r.frame), "{\"t\":\"pair.no\",\"why\":\"mac\"}");
  EXPECT_FALSE(r.paired);
  EXPECT_EQ(ch.phase(), phaseIdle);
  r = ch.confirmPairing(right.first);
  EXPECT_EQ(str(r.frame, "why"), "mac");
  EXPECT_FALSE(r.paired);
  EXPECT_TRUE(id->list().empty());
}

TEST_F(ChannelTest, MacThatIsNotBase64KeepsPairing) {
  TestPhone phone;
  qv1State ch(deps());
  Frame hi = ch.beginPairing(phone.dev, phone.spk(), phone.freshEphemeral(), phone.name,
                             phone.plat, kCode, kHostName);
  auto macs = phone.pairingMacs(hi, kCode);
  // Neither value decodes: "*" is outside the alphabet, and the second is the right MAC without
  // its last character, which breaks the groups of four. Such input is refused without being
  // compared, so it does not use up the pairing.
  for (std::string bad : {std::string("*"), macs.first.substr(0, macs.first.size() - 1)}) {
    auto r = ch.confirmPairing(bad);
    EXPECT_EQ(str(r.frame, "why"), "mac");
    EXPECT_TRUE(ch.isPairing());
  }
  // A MAC of the wrong length decodes but does not match: that ends the pairing.
  auto r = ch.confirmPairing(base64Encode(b64(macs.first)).substr(0, 40) + "==");
  EXPECT_EQ(str(r.frame, "why"), "mac");
}

TEST_F(ChannelTest, PairConfOutsidePairingChangesNothing) {
  TestPhone phone;
  for (qv1Phase p : {phaseIdle, phaseSessionPending, phaseOpen, phaseLegacy}) {
    SCOPED_TRACE(p);
    qv1State ch(deps());
    enterPhase(ch, phone, p);
    // Thirty-two bytes in valid base64, so the refusal is due to the phase and not to the
    // decoding. Note the difference from confirmSession, which drops the channel to idle when it
    // refuses.
    auto r = ch.confirmPairing(base64Encode(Bytes(32, 1)));
    EXPECT_EQ(encodeFrame(r.frame), "{\"t\":\"pair.no\",\"why\":\"mac\"}");
    EXPECT_FALSE(r.paired);
    EXPECT_EQ(ch.phase(), p);
  }
}

// The host makes a new ephemeral key for the second pair.hi, and that key enters the MACs, so a
// proof made for the first reply no longer matches. An accepted pair.begin replaces the pending
// proof, whereas a refused one keeps it.
TEST_F(ChannelTest, SecondPairBeginReplacesTheProof) {
  TestPhone phone;
  qv1State ch(deps());
  Frame hi1 = ch.beginPairing(phone.dev, phone.spk(), phone.freshEphemeral(), phone.name,
                              phone.plat, kCode, kHostName);
  auto first = phone.pairingMacs(hi1, kCode);
  Frame hi2 = ch.beginPairing(phone.dev, phone.spk(), phone.freshEphemeral(), phone.name,
                              phone.plat, kCode, kHostName);
  ASSERT_EQ(str(hi2, "t"), "pair.hi");
  EXPECT_NE(str(hi1, "epk"), str(hi2, "epk"));
  auto r = ch.confirmPairing(first.first);
  EXPECT_EQ(str(r.frame, "why"), "mac");
}

TEST_F(ChannelTest, CancelPairing) {
  TestPhone phone;
  qv1State ch(deps());
  Frame hi = ch.beginPairing(phone.dev, phone.spk(), phone.freshEphemeral(), phone.name,
                             phone.plat, kCode, kHostName);
  auto macs = phone.pairingMacs(hi, kCode);
  ch.cancelPairing();
  EXPECT_EQ(ch.phase(), phaseIdle);
  // The MAC is the right one for the cancelled pairing; it is refused because cancelling took the
  // channel out of the pairing phase.
  EXPECT_EQ(str(ch.confirmPairing(macs.first).frame, "why"), "mac");

  // In every other phase a cancel changes nothing; an open session keeps working.
  for (qv1Phase p : {phaseIdle, phaseSessionPending, phaseOpen, phaseLegacy}) {
    SCOPED_TRACE(p);
    qv1State other(deps());
    enterPhase(other, phone, p);
    other.cancelPairing();
    EXPECT_EQ(other.phase(), p);
    if (p == phaseOpen) {
      // The phase alone would not show whether the session keys survived the cancel, so a line is
      // sealed as well.
      EXPECT_TRUE(other.seal("{}").ok());
    }
  }
}

TEST_F(ChannelTest, PairingARegisteredDeviceReplacesIt) {
  TestPhone phone;
  qv1State ch(deps());
  pair(ch, phone);
  phone.name = "Renamed";
  // The private key and its encoded public half have to change together, or the phone would
  // announce one key and compute with another. dev stays the same, and it is what the registry
  // replaces by: one record remains, with the new name and key.
  phone.key = *qv1GenerateKey();
  phone.spkDer = *qv1MarshalPublic(phone.key);
  pair(ch, phone);
  auto list = id->list();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].Name, "Renamed");
  EXPECT_EQ(list[0].SPK, phone.spk());
}

// Session requests refused with "unknown", from an idle and from an open channel: nothing
// changes, and an open session keeps its keys and counters.
TEST_F(ChannelTest, SessionRefusals) {
  TestPhone phone;
  TestPhone stranger;
  struct Case {
    const char* what;
    // The value -1 leaves all three fields as the phone made them, for the rows where the host's
    // own key or nonce source fails.
    int field;  // 0 tag, 1 n, 2 epk: which value is replaced
    std::string value;
    bool failKeyGen = false;
    bool failRandom = false;
  };
  const std::string big = base64Encode(Bytes(70000, 1));
  const std::vector<Case> cases = {
      {"tag not base64", 0, "%%%"},
      {"n not base64", 1, "AAAA="},
      {"epk not base64", 2, "????"},
      {"epk not a key", 2, base64Encode(Bytes(91, 4))},
      {"epk empty", 2, ""},
      {"tag of another phone", 0, "stranger"},
      {"tag of the wrong length", 0, base64Encode(Bytes(31, 0))},
      {"over-long n", 1, big},
      {"key generation fails", -1, "", true, false},
      {"nonce cannot be drawn", -1, "", false, true},
  };
  for (qv1Phase from : {phaseIdle, phaseOpen}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (from == phaseOpen ? " (open)" : " (idle)"));
      bool failGen = false, failRand = false;
      ChannelDeps d = deps();
      d.generateKey = [&failGen]() -> Result<PrivateKey> {
        if (failGen) return Error{"no keys"};
        return qv1GenerateKey();
      };
      d.randomBytes = [&failRand](std::size_t n) -> Result<Bytes> {
        if (failRand) return Error{"no entropy"};
        return qv1RandomBytes(n);
      };
      qv1State ch(d);
      pair(ch, phone);
      SessionKeys keys;
      if (from == phaseOpen) keys = openSession(ch, phone);
      // Raised after pair() and openSession(), which draw on the same two sources and would
      // otherwise fail before the request under test is made.
      failGen = c.failKeyGen;
      failRand = c.failRandom;

      auto h = phone.hello();
      // "stranger" is a marker, not a tag, and must be tested before the field number because its
      // row also says field 0. The tag put in is well formed but computed by a phone that was
      // never paired.
      if (c.value == "stranger") h.tag = stranger.hello().tag;
      else if (c.field == 0) h.tag = c.value;
      else if (c.field == 1) h.n = c.value;
      else if (c.field == 2) h.epk = c.value;
      auto s = ch.beginSession(h.tag, h.n, h.epk);
      EXPECT_TRUE(s.refused);
      EXPECT_EQ(encodeFrame(s.frame), "{\"t\":\"qv.no\",\"why\":\"unknown\"}");
      EXPECT_EQ(ch.phase(), from);
      if (from == phaseOpen) {
        // The session goes on: the phone's first line (counter 0) still opens.
        std::uint64_t counter = 0;
        // openSession sends no sealed line, so 0 is the next counter the channel expects. If the
        // refused request had replaced the keys or moved the counter, this line would not open.
        auto line = qv1SealCounted(toBytes("{\"t\":\"ping\"}"), keys.kC2H.bytes(), "QVCH", counter);
        ASSERT_TRUE(line.ok());
        auto text = ch.open(*line);
        ASSERT_TRUE(text.ok()) << text.error().text;
      }
    }
  }
}

// The registry is scanned in order: a record whose key is not base64 is skipped, and of two
// records holding the same key the first wins.
TEST_F(ChannelTest, SessionMatchesFirstUsableRecord) {
  TestPhone phone;
  pairedDevice broken{"broken", "not*base64", "Broken", "x", currentTime(), std::nullopt};
  pairedDevice first{"first", phone.spk(), "First", "x", currentTime(), std::nullopt};
  pairedDevice second{"second", phone.spk(), "Second", "x", currentTime(), std::nullopt};
  {
    // The records are written straight into the identity, under its mutex. The block gives the
    // mutex back before the channel starts to work with the same identity.
    std::lock_guard lock(id->mu);
    id->devices = {broken, first, second};
  }
  qv1State ch(deps());
  phone.dev = "first";  // the stored id enters the session keys
  SessionKeys keys = openSession(ch, phone);
  EXPECT_EQ(ch.deviceName(), "First");
  auto list = id->list();
  // The stamp shows which record was matched: the unreadable one and the later duplicate stay
  // untouched, so the scan stopped at the first usable key.
  EXPECT_FALSE(list[0].LastSeen.has_value());
  EXPECT_TRUE(list[1].LastSeen.has_value());
  EXPECT_FALSE(list[2].LastSeen.has_value());
}

// A refused confirmation leaves the channel idle from any phase it came in, even from an open
// session. The blocks below go through the phases and check that a failed attempt cannot be
// repaired by sending the right MAC later.
TEST_F(ChannelTest, ConfirmSessionFailures) {
  TestPhone phone;
  // Before any session request: refused, idle.
  {
    qv1State ch(deps());
    EXPECT_EQ(encodeFrame(ch.confirmSession(base64Encode(Bytes(32, 0)))),
              "{\"t\":\"qv.no\",\"why\":\"mac\"}");
    EXPECT_EQ(ch.phase(), phaseIdle);
  }
  // Pending, with a wrong MAC, a MAC that is not base64, or the host's own MAC: idle, no
  // device, and the right MAC no longer helps.
  for (std::string kind : {"wrong", "not base64", "host mac"}) {
    SCOPED_TRACE(kind);
    qv1State ch(deps());
    pair(ch, phone);
    auto h = phone.hello();
    auto s = ch.beginSession(h.tag, h.n, h.epk);
    ASSERT_FALSE(s.refused);
    SessionKeys keys = phone.session(s.frame, id->spki);
    // Sending the host's MAC back checks that the two directions have different proofs; if they
    // were equal, a phone could confirm by repeating what the host computes.
    std::string mac = kind == "wrong" ? base64Encode(Bytes(32, 9))
                      : kind == "host mac" ? base64Encode(keys.macH)
                                           : "#";
    EXPECT_EQ(str(ch.confirmSession(mac), "why"), "mac");
    EXPECT_EQ(ch.phase(), phaseIdle);
    EXPECT_EQ(ch.deviceName(), "");
    EXPECT_FALSE(ch.device().has_value());
    EXPECT_EQ(str(ch.confirmSession(base64Encode(keys.macP)), "why"), "mac");
    // A session request alone does not count as having seen the phone. Just a successful
    // confirmation sets the stamp, and the pairing at the start of each round stores a fresh
    // record without one.
    EXPECT_FALSE(id->list().at(0).LastSeen.has_value());
  }
  // On an open channel (the phone sent "qv.conf" sealed): refused, and the channel drops to
  // idle, so sealing stops.
  {
    qv1State ch(deps());
    pair(ch, phone);
    SessionKeys keys = openSession(ch, phone);
    // This is the very MAC that opened the session a moment ago. It counts once, while the session
    // is pending, and is refused here.
    EXPECT_EQ(str(ch.confirmSession(base64Encode(keys.macP)), "why"), "mac");
    EXPECT_EQ(ch.phase(), phaseIdle);
    auto sealed = ch.seal("{\"t\":\"pong\"}");
    ASSERT_FALSE(sealed.ok());
    EXPECT_EQ(sealed.error().text, "qv1: connection is not open");
  }
  // From the pairing and legacy phases: idle as well.
  for (qv1Phase p : {phasePairing, phaseLegacy}) {
    qv1State ch(deps());
    enterPhase(ch, phone, p);
    EXPECT_EQ(str(ch.confirmSession(base64Encode(Bytes(32, 0))), "why"), "mac");
    EXPECT_EQ(ch.phase(), phaseIdle);
  }
}

// A new session request on an open channel replaces the keys; the old ones stop working and
// the channel is not open until the new confirmation.
TEST_F(ChannelTest, NewSessionRequestReplacesAnOpenSession) {
  TestPhone phone;
  qv1State ch(deps());
  pair(ch, phone);
  SessionKeys old = openSession(ch, phone);
  auto h = phone.hello();
  auto s = ch.beginSession(h.tag, h.n, h.epk);
  ASSERT_FALSE(s.refused);
  EXPECT_EQ(ch.phase(), phaseSessionPending);
  // "AAAA" is valid base64, so this error comes from the phase check, ahead of any decoding or
  // decryption.
  EXPECT_EQ(ch.open("AAAA").error().text, "qv1: connection is not open");
  SessionKeys fresh = phone.session(s.frame, id->spki);
  ASSERT_EQ(str(ch.confirmSession(base64Encode(fresh.macP)), "t"), "qv.ok");
  std::uint64_t zero = 0;
  auto oldLine = qv1SealCounted(toBytes("{}"), old.kC2H.bytes(), "QVCH", zero);
  EXPECT_EQ(ch.open(*oldLine).error().text, "qv1: decrypt failed");
  // qv1SealCounted takes the counter by reference and advances it, so it has to be set back for
  // the second line to be sealed under 0 as well. The old line failed to open and so did not use
  // up counter 0 of the new session.
  zero = 0;
  auto newLine = qv1SealCounted(toBytes("{}"), fresh.kC2H.bytes(), "QVCH", zero);
  EXPECT_EQ(*ch.open(*newLine), "{}");
}

TEST_F(ChannelTest, SealedTrafficCountsEachDirection) {
  TestPhone phone;
  qv1State ch(deps());
  pair(ch, phone);
  SessionKeys keys = openSession(ch, phone);
  std::uint64_t phoneOut = 0;
  for (int i = 0; i < 3; ++i) {
    std::string msg = "{\"i\":" + std::to_string(i) + "}";
    auto host = ch.seal(msg);
    ASSERT_TRUE(host.ok());
    // The loop index serves as the counter: the host's first line is sealed under 0, the second
    // under 1. Lines opened in between do not disturb it, because each direction has its own
    // count.
    auto back = qv1Open(b64(*host), keys.kH2C.bytes(), "QVHC", static_cast<std::uint64_t>(i));
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(toString(*back), msg);
    auto line = qv1SealCounted(toBytes(msg), keys.kC2H.bytes(), "QVCH", phoneOut);
    EXPECT_EQ(*ch.open(*line), msg);
  }
  // Lines that must not open: sealed for the other direction, altered, not base64, empty,
  // plaintext JSON. A failed open does not move the counter.
  std::uint64_t c = phoneOut;
  auto wrongDir = qv1SealCounted(toBytes("{}"), keys.kC2H.bytes(), "QVHC", c);
  c = phoneOut;
  auto good = qv1SealCounted(toBytes("{\"ok\":1}"), keys.kC2H.bytes(), "QVCH", c);
  Bytes altered = b64(*good);
  altered[5] ^= 1;
  for (std::string bad : {*wrongDir, base64Encode(altered), std::string("not base64"),
                          std::string(""), std::string("{\"t\":\"ping\"}")}) {
    auto r = ch.open(bad);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text, "qv1: decrypt failed");
  }
  // Five lines have failed by now. That this one, sealed under counter 3, still opens shows that
  // none of them moved the count.
  EXPECT_EQ(*ch.open(*good), "{\"ok\":1}");
}

TEST_F(ChannelTest, OpenAndSealOutsideTheOpenPhase) {
  TestPhone phone;
  for (qv1Phase p : {phaseIdle, phasePairing, phaseSessionPending, phaseLegacy}) {
    SCOPED_TRACE(p);
    qv1State ch(deps());
    enterPhase(ch, phone, p);
    EXPECT_EQ(ch.open("AAAA").error().text, "qv1: connection is not open");
    EXPECT_EQ(ch.seal("{}").error().text, "qv1: connection is not open");
    EXPECT_FALSE(ch.isOpen());
    EXPECT_EQ(ch.isPairing(), p == phasePairing);
  }
}

// Marking a channel legacy is allowed even with a session open, and ends it: sealing is refused
// from then on as it is on an idle channel.
TEST_F(ChannelTest, LegacyFromAnyPhase) {
  TestPhone phone;
  for (qv1Phase p : {phaseIdle, phasePairing, phaseSessionPending, phaseOpen, phaseLegacy}) {
    SCOPED_TRACE(p);
    qv1State ch(deps());
    enterPhase(ch, phone, p);
    ch.markLegacy();
    EXPECT_EQ(ch.phase(), phaseLegacy);
    EXPECT_FALSE(ch.isOpen());
    EXPECT_EQ(ch.seal("{}").error().text, "qv1: connection is not open");
  }
}

// The registry file after a pairing and a session holds the phone, stamped as seen.
TEST_F(ChannelTest, PairingAndSessionAreStored) {
  TestPhone phone;
  phone.name = "Ana <&> Phone";
  qv1State ch(deps());
  pair(ch, phone);
  // Read once and without waiting: the record is expected in the file by the time the pair.ok has
  // been returned. The later stamp is different and has to be polled for.
  std::ifstream f(env.devicesFile());
  std::stringstream text;
  text << f.rdbuf();
  EXPECT_NE(text.str().find("\"dev\":\"phone-dev-1\",\"spk\":\"" + phone.spk() +
                            "\",\"name\":\"Ana \\u003c\\u0026\\u003e Phone\",\"platform\":\"android\""),
            std::string::npos)
      << text.str();
  EXPECT_EQ(text.str().find("lastSeen"), std::string::npos);
  EXPECT_EQ(env.count("QV1: paired with Ana <&> Phone (android)"), 1);
  openSession(ch, phone);
  // The stamp follows the session's answer shortly.
  std::string text2;
  EXPECT_TRUE(test_support::eventually([&] {
    // The file is opened anew on each try, since a stream that has reached its end would not show
    // what is written later. text2 lives outside the lambda so that a failure prints the last
    // content read.
    std::ifstream g(env.devicesFile());
    std::stringstream in;
    in << g.rdbuf();
    text2 = in.str();
    return text2.find("\"lastSeen\":\"") != std::string::npos;
  })) << text2;
}

}  // namespace
}  // namespace qv
