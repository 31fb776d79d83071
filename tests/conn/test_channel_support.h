// Shared pieces of the channel tests: a host identity with fixed keys, a temporary
// configuration directory for the registry file, a log capture, and a phone that computes its
// side of the handshakes from the building blocks.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/bytes.h"
#include "base/json.h"
#include "base/log.h"
#include "identity/identity.h"
#include "qv1/qv1.h"

namespace qv::testing_channel {

// The built-in conformance document, whose pairing and session values were computed by the
// independent phone peer.
inline const nlohmann::json& vectors() {
  static const nlohmann::json doc = nlohmann::json::parse(qv1VectorDocument());
  return doc;
}
inline std::string vec(const char* section, const char* key) {
  return vectors().at(section).at(key).get<std::string>();
}
inline PrivateKey fixedKey(const char* which) {
  auto k = qv1PrivFromHex(vectors().at("fixed_private_keys_hex").at(which).get<std::string>());
  EXPECT_TRUE(k.ok());
  return *k;
}

inline std::string str(const Frame& f, const std::string& key) {
  auto it = f.find(key);
  if (it == f.end()) return "<absent>";
  if (auto* s = std::get_if<std::string>(&it->second)) return *s;
  return "<integer>";
}

inline Bytes b64(const std::string& text) {
  auto r = base64Decode(text);
  EXPECT_TRUE(r.ok()) << text;
  return r.ok() ? *r : Bytes{};
}

inline std::unique_ptr<hostIdentity> makeIdentity(PrivateKey priv, std::string hid) {
  auto spki = qv1MarshalPublic(priv);
  EXPECT_TRUE(spki.ok());
  return std::make_unique<hostIdentity>(std::move(priv), std::move(hid), *spki);
}

// A private configuration directory (the registry writes "devices.json" there) and a capture
// of the log lines, for the duration of one test.
class ConfigDirAndLog {
 public:
  ConfigDirAndLog() {
    char tmpl[] = "/tmp/qv-channel-XXXXXX";
    dir_ = mkdtemp(tmpl);
    setenv("XDG_CONFIG_HOME", dir_.c_str(), 1);
    setLogSinkForTest(&ConfigDirAndLog::sink, this);
  }
  ~ConfigDirAndLog() {
    // A "lastSeen" stamp still due goes to this directory now, not into a later test's.
    if (hasProcessIdentity()) processIdentity().writePendingStamps();
    setLogSinkForTest(nullptr, nullptr);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  int count(const std::string& line) {
    int n = 0;
    for (auto& l : lines()) n += (l == line);
    return n;
  }
  std::string devicesFile() const { return dir_ + "/quorvel-host/devices.json"; }

 private:
  static void sink(std::string_view line, void* ctx) {
    auto* self = static_cast<ConfigDirAndLog*>(ctx);
    std::lock_guard lock(self->mu_);
    self->lines_.emplace_back(line);
  }
  std::string dir_;
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// The phone's side, computed with the protocol's building blocks.
struct TestPhone {
  std::string dev = "phone-dev-1";
  std::string name = "Test Phone";
  std::string plat = "android";
  PrivateKey key;
  Bytes spkDer;
  PrivateKey eph;
  Bytes epkDer;
  Bytes nonce;

  TestPhone() {
    key = *qv1GenerateKey();
    spkDer = *qv1MarshalPublic(key);
  }
  std::string spk() const { return base64Encode(spkDer); }

  // A fresh ephemeral key; returns its base64 DER.
  std::string freshEphemeral() {
    eph = *qv1GenerateKey();
    epkDer = *qv1MarshalPublic(eph);
    return base64Encode(epkDer);
  }

  // The phone's pairing MACs (base64 of mac_p, mac_h) for a "pair.hi" and a code.
  std::pair<std::string, std::string> pairingMacs(const Frame& hi, const std::string& code,
                                                  const std::string& spkSent = "") {
    Bytes spkHost = b64(str(hi, "spk"));
    Bytes epkHost = b64(str(hi, "epk"));
    auto epkHostKey = qv1ParsePublic(epkHost);
    EXPECT_TRUE(epkHostKey.ok());
    auto z = qv1ECDH(eph, *epkHostKey);
    EXPECT_TRUE(z.ok());
    auto code8 = qv1CodeBytes(code);
    EXPECT_TRUE(code8.ok());
    Bytes spkPhone = spkSent.empty() ? spkDer : b64(spkSent);
    std::string hid = str(hi, "hid");
    std::string hostName = str(hi, "name");
    PairingInput in;
    in.dev = dev;
    in.hid = hid;
    in.spkPhone = spkPhone;
    in.namePhone = name;
    in.spkHost = spkHost;
    in.epkPhone = epkDer;
    in.epkHost = epkHost;
    in.nameHost = hostName;
    in.z = z->bytes();
    in.code8 = *code8;
    auto r = qv1Pairing(in);
    EXPECT_TRUE(r.ok());
    return {base64Encode(r->macP), base64Encode(r->macH)};
  }

  struct Hello {
    std::string tag, n, epk;
  };
  Hello hello() {
    Hello h;
    h.epk = freshEphemeral();
    nonce = *qv1RandomBytes(16);
    h.n = base64Encode(nonce);
    h.tag = base64Encode(*qv1DeviceTag(nonce, spkDer));
    return h;
  }

  // The session keys from the host's session fields and the host's long-term key.
  SessionKeys session(const Frame& fields, const Bytes& spkHost) {
    Bytes epkHost = b64(str(fields, "epk"));
    Bytes nHost = b64(str(fields, "n"));
    auto epkHostKey = qv1ParsePublic(epkHost);
    auto spkHostKey = qv1ParsePublic(spkHost);
    EXPECT_TRUE(epkHostKey.ok() && spkHostKey.ok());
    auto zee = qv1ECDH(eph, *epkHostKey);
    auto zes = qv1ECDH(eph, *spkHostKey);
    auto zse = qv1ECDH(key, *epkHostKey);
    std::string hid = str(fields, "hid");
    SessionInput in;
    in.dev = dev;
    in.hid = hid;
    in.spkPhone = spkDer;
    in.spkHost = spkHost;
    in.epkPhone = epkDer;
    in.epkHost = epkHost;
    in.nPhone = nonce;
    in.nHost = nHost;
    in.zee = zee->bytes();
    in.zes = zes->bytes();
    in.zse = zse->bytes();
    auto r = qv1Session(in);
    EXPECT_TRUE(r.ok());
    return std::move(*r);
  }
};

}  // namespace qv::testing_channel
