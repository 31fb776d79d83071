// Host-side half of the cross-implementation test: reads one JSON case per line on standard
// input, runs it through the C++ QV1 building blocks and writes one JSON result line.
// Byte strings travel as base64 ("_b64") or hex ("_hex"); a failed step reports its error
// text under "<step>_error". The Python test drives this program and compares every value
// with the independent phone peer.

#include <cstdint>
#include <iostream>
#include <string>

#include <nlohmann/json.hpp>

#include "base/bytes.h"
#include "qv1/qv1.h"

namespace {

using nlohmann::json;
using qv::Bytes;

Bytes b64(const json& in, const char* key) {
  auto r = qv::base64Decode(in.at(key).get<std::string>());
  if (!r) throw std::runtime_error(std::string("bad base64 in ") + key);
  return std::move(r).value();
}

Bytes hex(const json& in, const char* key) {
  auto r = qv::hexDecode(in.at(key).get<std::string>());
  if (!r) throw std::runtime_error(std::string("bad hex in ") + key);
  return std::move(r).value();
}

qv::PrivateKey key(const json& in, const char* name) {
  auto r = qv::qv1PrivFromHex(in.at(name).get<std::string>());
  if (!r) throw std::runtime_error(std::string("bad key ") + name + ": " + r.error().text);
  return std::move(r).value();
}

Bytes der(const qv::PrivateKey& k) {
  auto r = qv::qv1MarshalPublic(k);
  if (!r) throw std::runtime_error("marshal: " + r.error().text);
  return std::move(r).value();
}

std::string hexOf(const qv::SecretBytes& s) { return qv::hexEncode(s.bytes()); }

// The host's side of one pairing and one session from four private keys, then sealed lines
// both ways.
json scenario(const json& in) {
  json out;
  const auto sPhone = key(in, "s_phone"), sHost = key(in, "s_host");
  const auto ePhone = key(in, "e_phone"), eHost = key(in, "e_host");
  const Bytes spkPhone = der(sPhone), spkHost = der(sHost);
  const Bytes epkPhone = der(ePhone), epkHost = der(eHost);
  out["spk_phone_b64"] = qv::base64Encode(spkPhone);
  out["spk_host_b64"] = qv::base64Encode(spkHost);
  out["epk_phone_b64"] = qv::base64Encode(epkPhone);
  out["epk_host_b64"] = qv::base64Encode(epkHost);

  auto parsed = [](const Bytes& d) {
    auto r = qv::qv1ParsePublic(d);
    if (!r) throw std::runtime_error("parse of a marshalled key: " + r.error().text);
    return std::move(r).value();
  };
  const auto epkPhoneKey = parsed(epkPhone), spkPhoneKey = parsed(spkPhone);

  auto agree = [](const qv::PrivateKey& k, const qv::PublicKey& p) {
    auto r = qv::qv1ECDH(k, p);
    if (!r) throw std::runtime_error("ecdh: " + r.error().text);
    return std::move(r).value();
  };
  // Every secret computed from the host's side.
  const auto z = agree(eHost, epkPhoneKey);
  const auto zes = agree(sHost, epkPhoneKey);
  const auto zse = agree(eHost, spkPhoneKey);
  out["z_hex"] = hexOf(z);
  out["zes_hex"] = hexOf(zes);
  out["zse_hex"] = hexOf(zse);

  const std::string dev = in.at("dev"), hid = in.at("hid");
  const std::string namePhone = in.at("name_phone"), nameHost = in.at("name_host");
  auto code8 = qv::qv1CodeBytes(in.at("code").get<std::string>());
  if (!code8) {
    out["code8_error"] = code8.error().text;
  } else {
    out["code8_hex"] = qv::hexEncode(*code8);
    qv::PairingInput pin{dev, hid, spkPhone, namePhone, spkHost, epkPhone, epkHost, nameHost,
                         z.bytes(), *code8};
    auto pr = qv::qv1Pairing(pin);
    if (!pr) {
      out["pairing_error"] = pr.error().text;
    } else {
      out["pair_th_hex"] = qv::hexEncode(pr->th);
      out["pair_mac_p_b64"] = qv::base64Encode(pr->macP);
      out["pair_mac_h_b64"] = qv::base64Encode(pr->macH);
    }
  }

  const Bytes nPhone = b64(in, "n_phone_b64"), nHost = b64(in, "n_host_b64");
  auto tag = qv::qv1DeviceTag(nPhone, spkPhone);
  if (!tag) out["tag_error"] = tag.error().text;
  else out["tag_b64"] = qv::base64Encode(*tag);

  qv::SessionInput sin{dev, hid, spkPhone, spkHost, epkPhone, epkHost, nPhone, nHost,
                       z.bytes(), zes.bytes(), zse.bytes()};
  auto sk = qv::qv1Session(sin);
  if (!sk) {
    out["session_error"] = sk.error().text;
    return out;
  }
  out["k_c2h_hex"] = hexOf(sk->kC2H);
  out["k_h2c_hex"] = hexOf(sk->kH2C);
  out["sess_mac_p_b64"] = qv::base64Encode(sk->macP);
  out["sess_mac_h_b64"] = qv::base64Encode(sk->macH);

  // Host to phone: seal every message with k_h2c from the given counter.
  std::uint64_t counter = in.at("counter").get<std::uint64_t>();
  json sealed = json::array();
  for (const auto& m : in.at("messages")) {
    Bytes msg = qv::base64Decode(m.get<std::string>()).value();
    auto line = qv::qv1SealCounted(msg, sk->kH2C.bytes(), qv::kQv1PrefixHostToPhone, counter);
    sealed.push_back(line ? json{{"line", *line}} : json{{"error", line.error().text}});
  }
  out["h2c_lines"] = sealed;

  // Phone to host: open the phone's lines with k_c2h from the same counter.
  counter = in.at("counter").get<std::uint64_t>();
  json opened = json::array();
  for (const auto& l : in.at("c2h_lines")) {
    auto msg = qv::qv1OpenCounted(l.get<std::string>(), sk->kC2H.bytes(),
                                  qv::kQv1PrefixPhoneToHost, counter);
    opened.push_back(msg ? json{{"msg_b64", qv::base64Encode(*msg)}}
                         : json{{"error", msg.error().text}});
  }
  out["c2h_opened"] = opened;
  out["counter_after"] = counter;
  return out;
}

json code(const json& in) {
  const std::string text = in.at("text");
  json out{{"normalized", qv::qv1NormalizeCode(text)}};
  auto c = qv::qv1CodeBytes(text);
  if (c) out["code8_hex"] = qv::hexEncode(*c);
  else out["code8_error"] = c.error().text;
  return out;
}

json parse(const json& in) {
  auto k = qv::qv1ParsePublic(b64(in, "der_b64"));
  if (!k) return json{{"error", k.error().text}};
  auto d = qv::qv1MarshalPublic(*k);
  if (!d) return json{{"error", "marshal: " + d.error().text}};
  return json{{"der_b64", qv::base64Encode(*d)}};
}

json ecdh(const json& in) {
  auto pub = qv::qv1ParsePublic(b64(in, "der_b64"));
  if (!pub) return json{{"error", pub.error().text}};
  auto z = qv::qv1ECDH(key(in, "priv"), *pub);
  if (!z) return json{{"error", z.error().text}};
  return json{{"z_hex", hexOf(*z)}};
}

json openLine(const json& in) {
  std::uint64_t counter = in.at("counter").get<std::uint64_t>();
  const Bytes k = hex(in, "key_hex");
  auto msg = qv::qv1OpenCounted(in.at("line").get<std::string>(), k,
                                in.at("prefix").get<std::string>(), counter);
  if (!msg) return json{{"error", msg.error().text}, {"counter_after", counter}};
  return json{{"msg_b64", qv::base64Encode(*msg)}, {"counter_after", counter}};
}

json hkdf(const json& in) {
  const Bytes prk = qv::hkdfExtract(hex(in, "salt_hex"), hex(in, "ikm_hex"));
  const Bytes okm = qv::hkdfExpand(prk, hex(in, "info_hex"), in.at("L").get<std::int64_t>());
  return json{{"prk_hex", qv::hexEncode(prk)}, {"okm_hex", qv::hexEncode(okm)}};
}

// The C++ self-test run on a given document text, or on the built-in one when none is given.
json selfTest(const json& in) {
  const std::string text = in.contains("document") ? in.at("document").get<std::string>()
                                                   : std::string(qv::qv1VectorDocument());
  const auto outcome = qv::qv1SelfTestDocument(text);
  return json{{"passed", outcome.passed}, {"failures", outcome.failures},
              {"log", outcome.logLine}};
}

json handle(const json& in) {
  const std::string op = in.at("op");
  if (op == "scenario") return scenario(in);
  if (op == "code") return code(in);
  if (op == "parse") return parse(in);
  if (op == "ecdh") return ecdh(in);
  if (op == "open") return openLine(in);
  if (op == "hkdf") return hkdf(in);
  if (op == "selftest") return selfTest(in);
  throw std::runtime_error("unknown op " + op);
}

}  // namespace

int main() {
  std::ios::sync_with_stdio(false);
  std::string line;
  while (std::getline(std::cin, line)) {
    json out;
    try {
      out = handle(json::parse(line));
    } catch (const std::exception& e) {
      // A malformed case is the driver's fault; report it so the test fails loudly.
      out = json{{"harness_error", e.what()}};
    }
    std::cout << out.dump() << '\n' << std::flush;
  }
  return 0;
}
