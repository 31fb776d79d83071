/*
 * Runs the host's half of two handshakes as one state machine. Each begin call decodes the phone's
 * fields and derives its keys in local variables, and writes members only after the last step that
 * can fail. The matching confirm call compares the phone's MAC with the one kept from the begin
 * call and answers with the host's own. Pairing and session share the ephemeral key and both MAC
 * members, so these hold the values of one handshake at a time. A confirmed session keeps a key
 * and a counter per direction, which opening and sealing use for each line.
 */
#include "conn/channel.h"

#include <utility>

#include "identity/identity.h"

namespace qv {
namespace {

const std::string kLinux = "linux";

Frame pairNo(const char* why) {
  return Frame{{"t", std::string("pair.no")}, {"why", std::string(why)}};
}

Frame qvNo(const char* why) {
  return Frame{{"t", std::string("qv.no")}, {"why", std::string(why)}};
}

// One answer for every failure, so the phone can't tell an unmatched tag from a malformed key or a
// failed derivation.
qv1State::SessionReply sessionRefused() { return {true, qvNo("unknown")}; }

}  // namespace

hostIdentity& qv1State::identity() const {
  return deps_.identity != nullptr ? *deps_.identity : processIdentity();
}

Result<PrivateKey> qv1State::newKey() const {
  return deps_.generateKey ? deps_.generateKey() : qv1GenerateKey();
}

Result<Bytes> qv1State::random(std::size_t n) const {
  return deps_.randomBytes ? deps_.randomBytes(n) : qv1RandomBytes(n);
}

// Leaves the session keys, counters and phase alone; callers set the phase themselves.
void qv1State::dropPairing() {
  pending_.reset();
  ephemeral_ = PrivateKey();
  expectedMAC_ = SecretBytes();
  replyMAC_.clear();
}

// The counters go back to zero together with the keys they count for.
void qv1State::dropSession() {
  device_.reset();
  ephemeral_ = PrivateKey();
  expectedMAC_ = SecretBytes();
  replyMAC_.clear();
  keyIn_ = SecretBytes();
  keyOut_ = SecretBytes();
  counterIn_ = 0;
  counterOut_ = 0;
}

Frame qv1State::beginPairing(std::string_view dev, std::string_view spk, std::string_view epk,
                             std::string_view name, std::string_view plat,
                             std::string_view liveCode, std::string_view hostName) {
  if (liveCode.empty()) return pairNo("nocode");
  auto code8 = qv1CodeBytes(liveCode);
  if (!code8) return pairNo("nocode");
  // A repeated request while pairing is let through and replaces the earlier attempt's values. The
  // code checks come first, so an open channel with no live code answers "nocode", not "busy".
  if (phase_ != phaseIdle && phase_ != phasePairing) return pairNo("busy");

  auto spkPhone = base64Decode(spk);
  auto epkPhone = base64Decode(epk);
  if (!spkPhone || !epkPhone) return pairNo("mac");
  auto epkPhoneKey = qv1ParsePublic(*epkPhone);
  if (!epkPhoneKey) return pairNo("mac");

  auto eph = newKey();
  if (!eph) return pairNo("mac");
  auto z = qv1ECDH(*eph, *epkPhoneKey);
  if (!z) return pairNo("mac");
  auto epkHost = qv1MarshalPublic(*eph);
  if (!epkHost) return pairNo("mac");

  hostIdentity& id = identity();
  PairingInput in;
  in.dev = dev;
  in.hid = id.hostID;
  in.spkPhone = *spkPhone;
  in.namePhone = name;
  in.spkHost = id.spki;
  in.epkPhone = *epkPhone;
  in.epkHost = *epkHost;
  in.nameHost = hostName;
  in.z = z->bytes();
  in.code8 = *code8;
  // A phone-supplied field too long for the transcript derives nothing; the refusal leaves
  // any pairing already under way on this connection as it was.
  auto derived = qv1Pairing(in);
  if (!derived) return pairNo("mac");

  ephemeral_ = std::move(*eph);
  expectedMAC_ = SecretBytes(std::move(derived->macP));
  replyMAC_ = std::move(derived->macH);
  pairedDevice rec;
  rec.Dev = std::string(dev);
  // Encoded again from the decoded bytes, so the record holds the encoder's own form, which
  // beginSession later decodes.
  rec.SPK = base64Encode(*spkPhone);
  rec.Name = std::string(name);
  rec.Platform = std::string(plat);
  rec.PairedAt = currentTime();
  pending_ = std::move(rec);
  phase_ = phasePairing;

  return Frame{{"t", std::string("pair.hi")},
               {"qv", std::int64_t{1}},
               {"hid", id.hostID},
               {"spk", base64Encode(id.spki)},
               {"epk", base64Encode(*epkHost)},
               {"name", std::string(hostName)},
               {"os", kLinux}};
}

qv1State::PairingReply qv1State::confirmPairing(std::string_view mac) {
  auto got = base64Decode(mac);
  // A wrong phase or undecodable base64 leaves a pairing under way intact, whereas a MAC that
  // decodes but differs ends it: one guess per pair.begin.
  if (phase_ != phasePairing || !pending_ || !got) return {pairNo("mac"), std::nullopt};
  if (!qv1ConstantTimeEqual(*got, expectedMAC_.bytes())) {
    dropPairing();
    phase_ = phaseIdle;
    return {pairNo("mac"), std::nullopt};
  }
  // The record and the reply MAC are copied out first, because dropPairing clears both.
  pairedDevice stored = *pending_;
  Frame ok{{"t", std::string("pair.ok")}, {"mac", base64Encode(replyMAC_)}};
  dropPairing();
  phase_ = phaseIdle;
  identity().remember(stored);
  return {std::move(ok), std::move(stored)};
}

void qv1State::cancelPairing() {
  // The guard matters because a pending session keeps its own ephemeral key and MACs in the
  // members dropPairing clears.
  if (phase_ != phasePairing) return;
  dropPairing();
  phase_ = phaseIdle;
}

qv1State::SessionReply qv1State::beginSession(std::string_view tag, std::string_view n,
                                              std::string_view epk) {
  auto tagBytes = base64Decode(tag);
  auto nPhone = base64Decode(n);
  auto epkPhone = base64Decode(epk);
  if (!tagBytes || !nPhone || !epkPhone) return sessionRefused();
  auto epkPhoneKey = qv1ParsePublic(*epkPhone);
  if (!epkPhoneKey) return sessionRefused();

  hostIdentity& id = identity();
  // The request carries no device id; the registry finds the phone that fits the tag and nonce.
  std::optional<pairedDevice> matched = id.deviceMatching(*tagBytes, *nPhone);
  if (!matched) return sessionRefused();
  auto spkPhone = base64Decode(matched->SPK);
  if (!spkPhone) return sessionRefused();
  auto spkPhoneKey = qv1ParsePublic(*spkPhone);
  if (!spkPhoneKey) return sessionRefused();

  auto eph = newKey();
  if (!eph) return sessionRefused();
  auto epkHost = qv1MarshalPublic(*eph);
  if (!epkHost) return sessionRefused();
  auto nHost = random(16);
  if (!nHost || nHost->size() != 16) return sessionRefused();

  // Three agreements feed the keys: ephemeral with ephemeral, then each side's long-term key with
  // the other's ephemeral one, which ties the session to both identities.
  auto zee = qv1ECDH(*eph, *epkPhoneKey);
  if (!zee) return sessionRefused();
  auto zes = qv1ECDH(id.priv, *epkPhoneKey);
  if (!zes) return sessionRefused();
  auto zse = qv1ECDH(*eph, *spkPhoneKey);
  if (!zse) return sessionRefused();

  SessionInput in;
  in.dev = matched->Dev;
  in.hid = id.hostID;
  in.spkPhone = *spkPhone;
  in.spkHost = id.spki;
  in.epkPhone = *epkPhone;
  in.epkHost = *epkHost;
  in.nPhone = *nPhone;
  in.nHost = *nHost;
  in.zee = zee->bytes();
  in.zes = zes->bytes();
  in.zse = zse->bytes();
  auto keys = qv1Session(in);
  if (!keys) return sessionRefused();

  ephemeral_ = std::move(*eph);
  expectedMAC_ = SecretBytes(std::move(keys->macP));
  replyMAC_ = std::move(keys->macH);
  // Named from the phone's side: C2H opens what arrives, H2C seals what leaves.
  keyIn_ = std::move(keys->kC2H);
  keyOut_ = std::move(keys->kH2C);
  counterIn_ = 0;
  counterOut_ = 0;
  device_ = std::move(matched);
  phase_ = phaseSessionPending;

  return {false, Frame{{"qv", std::int64_t{1}},
                       {"hid", id.hostID},
                       {"n", base64Encode(*nHost)},
                       {"epk", base64Encode(*epkHost)}}};
}

Frame qv1State::confirmSession(std::string_view mac) {
  auto got = base64Decode(mac);
  if (phase_ == phaseSessionPending && got && qv1ConstantTimeEqual(*got, expectedMAC_.bytes())) {
    phase_ = phaseOpen;
    // The confirmation is single-use; the keys and counters stay for the open session.
    ephemeral_ = PrivateKey();
    expectedMAC_ = SecretBytes();
    Frame ok{{"t", std::string("qv.ok")}, {"mac", base64Encode(replyMAC_)}};
    replyMAC_.clear();
    if (device_) identity().noteSeen(device_->Dev);
    return ok;
  }
  // Unlike in confirmPairing, a wrong phase or undecodable MAC lands here too and drops the
  // session values.
  phase_ = phaseIdle;
  dropSession();
  return qvNo("mac");
}

Result<std::string> qv1State::open(std::string_view lineText) {
  if (phase_ != phaseOpen) return Error{std::string(kQv1ErrNotOpen)};
  auto msg = qv1OpenCounted(lineText, keyIn_.bytes(), kQv1PrefixPhoneToHost, counterIn_);
  if (!msg) return msg.error();
  return toString(*msg);
}

Result<std::string> qv1State::seal(std::string_view jsonText) {
  if (phase_ != phaseOpen) return Error{std::string(kQv1ErrNotOpen)};
  const auto* p = reinterpret_cast<const std::uint8_t*>(jsonText.data());
  // Sealing uses the outbound counter, so lines must be written in the order they are sealed;
  // sendFrame holds the connection's lock across both.
  return qv1SealCounted(ByteView(p, jsonText.size()), keyOut_.bytes(), kQv1PrefixHostToPhone,
                        counterOut_);
}

}  // namespace qv
