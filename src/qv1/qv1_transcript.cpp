// Pairing transcript and keys, the device tag, and the session key schedule.
#include "qv1/qv1.h"

namespace qv {
namespace {

constexpr std::size_t kMaxField = 65535;

ByteView textBytes(std::string_view s) {
  return ByteView(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
}

// Appends lp(field) to out; false (and out left partly built) when the field is too long.
bool appendField(Bytes& out, ByteView field) {
  if (field.size() > kMaxField) return false;
  out.push_back(static_cast<std::uint8_t>(field.size() >> 8));
  out.push_back(static_cast<std::uint8_t>(field.size() & 0xff));
  out.insert(out.end(), field.begin(), field.end());
  return true;
}

bool appendFields(Bytes& out, std::initializer_list<ByteView> fields) {
  for (ByteView f : fields)
    if (!appendField(out, f)) return false;
  return true;
}

Error fieldTooLong() { return Error{std::string(kQv1ErrFieldTooLong)}; }

Bytes concat(std::initializer_list<ByteView> parts) {
  Bytes out;
  for (ByteView p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// HMAC(HKDF-Expand(prk, info, 32), single byte) with the intermediate key wiped.
Bytes confirmationMac(ByteView prk, std::string_view info, std::uint8_t tag) {
  SecretBytes key(hkdfExpand(prk, textBytes(info), 32));
  const std::uint8_t msg[1] = {tag};
  return qv1HMAC(key.bytes(), msg);
}

}  // namespace

Result<Bytes> lp(ByteView field) {
  Bytes out;
  if (!appendField(out, field)) return fieldTooLong();
  return out;
}

Result<Bytes> lps(std::string_view text) { return lp(textBytes(text)); }

Result<PairingResult> qv1Pairing(const PairingInput& in) {
  Bytes transcript;
  if (!appendFields(transcript, {textBytes("QV1-PAIR"), textBytes(in.dev), textBytes(in.hid),
                                 in.spkPhone, in.spkHost, in.epkPhone, in.epkHost,
                                 textBytes(in.namePhone), textBytes(in.nameHost)}))
    return fieldTooLong();
  PairingResult r;
  r.th = qv1SHA256(transcript);
  // The code is keying material, so a wrong code gives an unrelated PRK.
  SecretBytes ikm(concat({in.z, in.code8}));
  SecretBytes prk(hkdfExtract(r.th, ikm.bytes()));
  r.macP = confirmationMac(prk.bytes(), "qv1 pair phone", 0x01);
  r.macH = confirmationMac(prk.bytes(), "qv1 pair host", 0x02);
  return r;
}

Result<Bytes> qv1DeviceTag(ByteView n, ByteView spkPhone) {
  Bytes s;
  if (!appendFields(s, {textBytes("QV1-TAG"), n, spkPhone})) return fieldTooLong();
  return qv1SHA256(s);
}

Result<SessionKeys> qv1Session(const SessionInput& in) {
  Bytes transcript;
  if (!appendFields(transcript, {textBytes("QV1-SESS"), textBytes(in.dev), textBytes(in.hid),
                                 in.spkPhone, in.spkHost, in.epkPhone, in.epkHost, in.nPhone,
                                 in.nHost}))
    return fieldTooLong();
  const Bytes th = qv1SHA256(transcript);
  // The order Zee, Zes, Zse is part of the protocol.
  SecretBytes ikm(concat({in.zee, in.zes, in.zse}));
  SecretBytes prk(hkdfExtract(th, ikm.bytes()));
  SessionKeys k;
  k.kC2H = SecretBytes(hkdfExpand(prk.bytes(), textBytes("qv1 c2h key"), 32));
  k.kH2C = SecretBytes(hkdfExpand(prk.bytes(), textBytes("qv1 h2c key"), 32));
  k.macP = confirmationMac(prk.bytes(), "qv1 c2h mac", 0x01);
  k.macH = confirmationMac(prk.bytes(), "qv1 h2c mac", 0x02);
  return k;
}

}  // namespace qv
