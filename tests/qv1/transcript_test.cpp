// Pairing transcript and MACs, device tag and session key schedule, checked against a
// reference built here from OpenSSL's own SHA-256, HKDF and HMAC.
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>

#include "qv1/qv1.h"
#include "testutil.h"

namespace qv {
namespace {

// --- Reference pieces, independent of the code under test. -----------------------------------

Bytes refSha256(const Bytes& in) {
  // A SHA-256 digest is 32 bytes, so the buffer is sized up front and the length written to len
  // isn't needed.
  Bytes out(32);
  unsigned int len = 0;
  EVP_Digest(in.data(), in.size(), out.data(), &len, EVP_sha256(), nullptr);
  return out;
}

// One call does one half of HKDF, chosen by mode. The key argument is the input keying material
// when extracting and the PRK when expanding.
Bytes refHkdf(int mode, const Bytes& keyOrPrk, const Bytes& salt, const std::string& info) {
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
  // The context holds its own reference to the algorithm, so this one can be released straight
  // away.
  EVP_KDF_free(kdf);
  // Six slots are the maximum: digest, mode, key, salt, info and the end marker. Another parameter
  // needs a larger array.
  OSSL_PARAM params[6];
  int n = 0;
  // A size of 0 tells OpenSSL to measure the string itself.
  params[n++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>("SHA256"), 0);
  params[n++] = OSSL_PARAM_construct_int(OSSL_KDF_PARAM_MODE, &mode);
  // The parameter entries hold pointers, not copies, so the key, salt, info and mode must stay
  // alive until the derive call returns. The casts only satisfy the non-const signature.
  params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<std::uint8_t*>(keyOrPrk.data()), keyOrPrk.size());
  // Salt and info are left out when empty. Expanding passes no salt and extracting passes no info,
  // so each mode gets just the inputs it uses.
  if (!salt.empty())
    params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<std::uint8_t*>(salt.data()), salt.size());
  if (!info.empty())
    params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(info.data()), info.size());
  params[n] = OSSL_PARAM_construct_end();
  // Extract-only mode requires an output of exactly the hash length, and for expanding 32 bytes is
  // a single HMAC block.
  Bytes out(32);
  // EXPECT is used because the ASSERT macros work only in functions that return void.
  EXPECT_EQ(EVP_KDF_derive(ctx, out.data(), out.size(), params), 1);
  EVP_KDF_CTX_free(ctx);
  return out;
}
// Salt comes first here, as in HKDF-Extract, but refHkdf takes the key first, so the two arguments
// swap places.
Bytes refExtract(const Bytes& salt, const Bytes& ikm) {
  return refHkdf(EVP_KDF_HKDF_MODE_EXTRACT_ONLY, ikm, salt, "");
}
Bytes refExpand(const Bytes& prk, const std::string& info) {
  return refHkdf(EVP_KDF_HKDF_MODE_EXPAND_ONLY, prk, {}, info);
}
// The message is a single byte. The tests pass 0x01 for the phone's MAC and 0x02 for the host's.
Bytes refMac(const Bytes& key, std::uint8_t byte) {
  Bytes out(32);
  std::size_t len = 0;
  EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, key.data(), key.size(), &byte, 1,
            out.data(), out.size(), &len);
  return out;
}

// Writes the two length bytes by hand so the layout is spelled out here, not borrowed.
void field(Bytes& out, const Bytes& b) {
  // High byte first: 300 bytes give 0x01 0x2c, since 300 = 1 * 256 + 44. The field must be shorter
  // than 65536 bytes for two bytes to hold its length.
  out.push_back(static_cast<std::uint8_t>(b.size() / 256));
  out.push_back(static_cast<std::uint8_t>(b.size() % 256));
  out.insert(out.end(), b.begin(), b.end());
}

// Joins the parts with no length bytes, unlike field(), so a test that needs a prefix writes it as
// a part of its own.
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// --- Fixtures. ----------------------------------------------------------------------------

Bytes der(const PrivateKey& k) { return qv1MarshalPublic(k).value(); }

// One consistent set of pairing inputs. Copying it keeps the generated keys, so a test can copy a
// base, change one member and know that nothing else differs. The input is built from the current
// members on each call to input(), so changes must come before that call.
struct PairingValues {
  std::string dev = "9e505355e5ad8542a234d7466a234876";
  std::string hid = "cd35c0433312ff7d0831ed65b3e3f567";
  Bytes spkPhone, spkHost, epkPhone, epkHost;
  // The apostrophe takes three bytes in UTF-8, so this name has 13 characters but 15 bytes; the
  // transcript counts bytes.
  std::string namePhone = "Ana\xe2\x80\x99s Pixel 8";
  std::string nameHost = "desk";
  // The shared secret is simply an input to the pairing step, so a fixed pattern does and no ECDH
  // is run.
  Bytes z = Bytes(32, 0x5a);
  Bytes code8 = test::hex("0bf100fd345be6af");

  PairingValues() {
    spkPhone = der(qv1GenerateKey().value());
    spkHost = der(qv1GenerateKey().value());
    epkPhone = der(qv1GenerateKey().value());
    epkHost = der(qv1GenerateKey().value());
  }
  PairingInput input() const {
    return {.dev = dev, .hid = hid, .spkPhone = spkPhone, .namePhone = namePhone,
            .spkHost = spkHost, .epkPhone = epkPhone, .epkHost = epkHost,
            .nameHost = nameHost, .z = z, .code8 = code8};
  }
};

TEST(Transcript, LengthPrefixedFields) {
  EXPECT_EQ(lp(Bytes{}).value(), (Bytes{0x00, 0x00}));
  EXPECT_EQ(lps("QV1-PAIR").value(), cat({{0x00, 0x08}, toBytes("QV1-PAIR")}));
  EXPECT_EQ(lps("\xc3\xa9").value(), (Bytes{0x00, 0x02, 0xc3, 0xa9})) << "UTF-8 bytes, unnormalized";
  // A length above 255 shows the byte order: 300 is 0x012c, written as 0x01 then 0x2c.
  const Bytes b300(300, 0xab);
  EXPECT_EQ(lp(b300).value(), cat({{0x01, 0x2c}, b300}));

  // 65535 is the largest length two bytes can carry. The result is two bytes longer than the
  // field, and one byte more in the field must be an error, not a length that wraps to 0.
  Result<Bytes> max = lp(Bytes(65535, 0x01));
  ASSERT_TRUE(max);
  EXPECT_EQ(max->size(), 65537u);
  EXPECT_EQ((*max)[0], 0xff);
  EXPECT_EQ((*max)[1], 0xff);
  Result<Bytes> over = lp(Bytes(65536, 0x01));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().text, "qv1: transcript field too long");
  EXPECT_EQ(lps(std::string(65536, 'x')).error().text, "qv1: transcript field too long");
}

TEST(Transcript, PairingMatchesTheReferenceDerivation) {
  PairingValues v;
  Result<PairingResult> r = qv1Pairing(v.input());
  ASSERT_TRUE(r) << r.error().text;

  // The order is the label, both ids, both long-term keys, both ephemeral keys, then both names,
  // with the phone before the host in every pair of keys or names. With two length bytes each, the
  // label takes 10 bytes, an id 34 and a key 93; the names add 17 and 6, for 473 bytes in all.
  Bytes t;
  field(t, toBytes("QV1-PAIR"));
  for (const Bytes& f : {toBytes(v.dev), toBytes(v.hid), v.spkPhone, v.spkHost, v.epkPhone,
                         v.epkHost, toBytes(v.namePhone), toBytes(v.nameHost)})
    field(t, f);
  // The host's own keys are always 0x00 0x5B and 91 bytes.
  ASSERT_EQ(t.size(), 10u + 34 + 34 + 3 * 93 + 93 + 2 + v.namePhone.size() + 2 + 4);
  const Bytes th = refSha256(t);
  // The transcript hash is the salt. The keying material is Z followed by CODE8 without length
  // bytes, 32 + 8 = 40 bytes.
  const Bytes prk = refExtract(th, cat({v.z, v.code8}));
  EXPECT_EQ(r->th, th);
  // The two MACs differ both in the key, through the info text, and in the byte they cover.
  EXPECT_EQ(r->macP, refMac(refExpand(prk, "qv1 pair phone"), 0x01));
  EXPECT_EQ(r->macH, refMac(refExpand(prk, "qv1 pair host"), 0x02));
  EXPECT_NE(r->macP, r->macH);
}

TEST(Transcript, EveryPairingInputChangesTheResult) {
  PairingValues base;
  const PairingResult want = qv1Pairing(base.input()).value();
  // The key rows flip a byte inside the encoded key and still expect success, so pairing treats
  // keys as plain bytes and doesn't check the point. The row that moves text cuts the phone name
  // after 5 bytes, inside the apostrophe, so names aren't checked as UTF-8 either.
  const struct {
    const char* name;
    void (*change)(PairingValues&);
    bool changesTH;
  } cases[] = {
      {"dev", [](PairingValues& v) { v.dev.back() ^= 0x01; }, true},
      {"hid", [](PairingValues& v) { v.hid[0] ^= 0x01; }, true},
      {"phone long-term key", [](PairingValues& v) { v.spkPhone[50] ^= 0x01; }, true},
      {"host long-term key", [](PairingValues& v) { v.spkHost[50] ^= 0x01; }, true},
      {"phone ephemeral key", [](PairingValues& v) { v.epkPhone[90] ^= 0x01; }, true},
      {"host ephemeral key", [](PairingValues& v) { v.epkHost[30] ^= 0x01; }, true},
      {"phone name", [](PairingValues& v) { v.namePhone[0] ^= 0x01; }, true},
      {"host name", [](PairingValues& v) { v.nameHost += "!"; }, true},
      // A name moved from one field to the other keeps the concatenation but not the fields.
      {"text moved between names", [](PairingValues& v) { v.nameHost = v.namePhone.substr(5) + v.nameHost; v.namePhone.resize(5); }, true},
      {"Z", [](PairingValues& v) { v.z[31] ^= 0x01; }, false},
      {"CODE8", [](PairingValues& v) { v.code8[7] ^= 0x01; }, false},
  };
  for (const auto& c : cases) {
    PairingValues v = base;
    c.change(v);
    Result<PairingResult> r = qv1Pairing(v.input());
    ASSERT_TRUE(r) << c.name;
    if (c.changesTH) EXPECT_NE(r->th, want.th) << c.name;
    else EXPECT_EQ(r->th, want.th) << c.name << " is not part of the transcript";
    // Both MACs must move in every row: transcript fields reach them through the salt, and Z and
    // CODE8 through the keying material.
    EXPECT_NE(r->macP, want.macP) << c.name;
    EXPECT_NE(r->macH, want.macH) << c.name;
  }
}

TEST(Transcript, PairingEdgeFields) {
  PairingValues v;
  // Both names stay empty in the rows below, which copy v, so each row has at most one field over
  // the limit.
  v.namePhone.clear();
  v.nameHost.clear();
  EXPECT_TRUE(qv1Pairing(v.input())) << "empty names are valid fields";

  const struct {
    const char* name;
    void (*change)(PairingValues&);
    bool ok;
  } cases[] = {
      {"phone name of 65535 bytes", [](PairingValues& x) { x.namePhone.assign(65535, 'n'); }, true},
      {"phone name of 65536 bytes", [](PairingValues& x) { x.namePhone.assign(65536, 'n'); }, false},
      {"dev of 65536 bytes", [](PairingValues& x) { x.dev.assign(65536, 'd'); }, false},
      {"phone key of 65536 bytes", [](PairingValues& x) { x.spkPhone.assign(65536, 1); }, false},
      {"phone ephemeral key of 70000 bytes", [](PairingValues& x) { x.epkPhone.assign(70000, 1); }, false},
  };
  for (const auto& c : cases) {
    PairingValues x = v;
    c.change(x);
    Result<PairingResult> r = qv1Pairing(x.input());
    EXPECT_EQ(r.ok(), c.ok) << c.name;
    // The error is read only on failure; the one row that succeeds has none.
    if (!r) {
      EXPECT_EQ(r.error().text, "qv1: transcript field too long") << c.name;
    }
  }
}

TEST(Transcript, DeviceTag) {
  const Bytes n = test::hex("000102030405060708090a0b0c0d0e0f");
  const Bytes key = der(qv1GenerateKey().value());
  Result<Bytes> tag = qv1DeviceTag(n, key);
  ASSERT_TRUE(tag);
  // The expected bytes are spelled out: 7 for the label, 0x10 for the 16-byte n and 0x5b for the
  // 91-byte key, each behind its own two-byte length.
  EXPECT_EQ(tag.value(), refSha256(cat({{0x00, 0x07}, toBytes("QV1-TAG"), {0x00, 0x10}, n, {0x00, 0x5b}, key})));
  EXPECT_EQ(qv1DeviceTag(n, key).value(), tag.value()) << "same n and key, same tag";
  Bytes n2 = n;
  // A change in the last byte shows that the whole of n is hashed.
  n2[15] ^= 0x01;
  EXPECT_NE(qv1DeviceTag(n2, key).value(), tag.value()) << "a fresh n changes the tag";
  EXPECT_NE(qv1DeviceTag(n, der(qv1GenerateKey().value())).value(), tag.value());
  EXPECT_EQ(qv1DeviceTag(Bytes(65536, 0), key).error().text, "qv1: transcript field too long");
}

// --- Session keys, with real key pairs on both sides. ----------------------------------------

struct SessionSides {
  // Real key pairs let each side compute the secrets from its own private keys. Copies of the
  // struct keep the same pairs, which the tests of changed inputs depend on.
  PrivateKey sPhone = qv1GenerateKey().value();
  PrivateKey ePhone = qv1GenerateKey().value();
  PrivateKey sHost = qv1GenerateKey().value();
  PrivateKey eHost = qv1GenerateKey().value();
  std::string dev = "phone-1";
  std::string hid = "cd35c0433312ff7d0831ed65b3e3f567";
  Bytes nPhone = Bytes(16, 0x11);
  Bytes nHost = Bytes(16, 0x22);

  // ECDH gives the same secret from either end: z(sHost, ePhone) on the host equals z(ePhone,
  // sHost) on the phone. That is why host() and phone() can agree while using different private
  // keys.
  static Bytes z(const PrivateKey& own, const PrivateKey& peer) {
    return qv1ECDH(own, peer.publicKey()).value().bytes();
  }
  // The host computes each secret with its own private keys.
  SessionKeys host() const { return derive(z(eHost, ePhone), z(sHost, ePhone), z(eHost, sPhone)); }
  // The phone with its own.
  SessionKeys phone() const { return derive(z(ePhone, eHost), z(ePhone, sHost), z(sPhone, eHost)); }
  // The secrets are passed in, but the public keys in the transcript come from this object. A test
  // can therefore supply a wrong secret while the transcript stays that of the paired devices. It
  // expects the derivation to succeed, so failures have to be tested by calling qv1Session
  // directly.
  SessionKeys derive(const Bytes& zee, const Bytes& zes, const Bytes& zse) const {
    const Bytes spkP = der(sPhone), spkH = der(sHost), epkP = der(ePhone), epkH = der(eHost);
    return qv1Session({.dev = dev, .hid = hid, .spkPhone = spkP, .spkHost = spkH,
                       .epkPhone = epkP, .epkHost = epkH, .nPhone = nPhone, .nHost = nHost,
                       .zee = zee, .zes = zes, .zse = zse})
        .value();
  }
};

TEST(Session, MatchesTheReferenceDerivation) {
  SessionSides s;
  const SessionKeys k = s.host();
  Bytes t;
  field(t, toBytes("QV1-SESS"));
  for (const Bytes& f : {toBytes(s.dev), toBytes(s.hid), der(s.sPhone), der(s.sHost), der(s.ePhone),
                         der(s.eHost), s.nPhone, s.nHost})
    field(t, f);
  // The secrets are joined as Zee, Zes, Zse, 96 bytes in all. They are computed here with the
  // phone's private keys, while k came from the host's, so the comparison also crosses sides.
  const Bytes prk = refExtract(refSha256(t), cat({SessionSides::z(s.ePhone, s.eHost),
                                                  SessionSides::z(s.ePhone, s.sHost),
                                                  SessionSides::z(s.sPhone, s.eHost)}));
  // The two encryption keys are the expanded bytes themselves. The two MACs take one more step:
  // their expanded bytes become an HMAC key over a single byte. Four different info texts keep the
  // outputs apart.
  EXPECT_EQ(k.kC2H.bytes(), refExpand(prk, "qv1 c2h key"));
  EXPECT_EQ(k.kH2C.bytes(), refExpand(prk, "qv1 h2c key"));
  EXPECT_EQ(k.macP, refMac(refExpand(prk, "qv1 c2h mac"), 0x01));
  EXPECT_EQ(k.macH, refMac(refExpand(prk, "qv1 h2c mac"), 0x02));
  EXPECT_NE(k.kC2H.bytes(), k.kH2C.bytes());
  EXPECT_NE(k.macP, k.macH);
}

TEST(Session, BothSidesDeriveTheSameKeys) {
  SessionSides s;
  const SessionKeys host = s.host();
  const SessionKeys phone = s.phone();
  // All four outputs are compared, because a mix-up of direction or of Zes and Zse on one side
  // would show up here.
  EXPECT_EQ(host.kC2H.bytes(), phone.kC2H.bytes());
  EXPECT_EQ(host.kH2C.bytes(), phone.kH2C.bytes());
  EXPECT_EQ(host.macP, phone.macP);
  EXPECT_EQ(host.macH, phone.macH);
}

TEST(Session, ChangedInputsGiveUnrelatedKeys) {
  SessionSides base;
  const SessionKeys want = base.host();
  // Every output has to differ from the base; one unchanged value would mean that it doesn't
  // depend on the changed input.
  auto differs = [&](const SessionKeys& k, const char* name) {
    EXPECT_NE(k.kC2H.bytes(), want.kC2H.bytes()) << name;
    EXPECT_NE(k.kH2C.bytes(), want.kH2C.bytes()) << name;
    EXPECT_NE(k.macP, want.macP) << name;
    EXPECT_NE(k.macH, want.macH) << name;
  };
  {
    SessionSides s = base;
    s.nHost[0] ^= 0x01;
    differs(s.host(), "another host nonce with the same ephemeral keys");
  }
  {
    SessionSides s = base;
    // The first 16 bytes equal the base nonce, so cutting the nonce to 16 bytes would give the
    // base keys again and fail this check.
    s.nPhone = Bytes(20, 0x11);
    differs(s.host(), "a 20-byte phone nonce is used as received");
  }
  {
    SessionSides s = base;
    s.dev = "phone-2";
    differs(s.host(), "another device id");
  }
  {
    // Zes and Zse exchanged.
    const Bytes zee = SessionSides::z(base.eHost, base.ePhone);
    // The public keys and nonces stay the same, so the transcript hash does too. Only the order of
    // the secrets in the keying material changes, which shows that their positions matter.
    const Bytes zes = SessionSides::z(base.sHost, base.ePhone);
    const Bytes zse = SessionSides::z(base.eHost, base.sPhone);
    differs(base.derive(zee, zse, zes), "Zes and Zse exchanged");
  }
  {
    // A phone with the right ephemeral key but not the paired long-term key.
    SessionSides impostor = base;
    const PrivateKey otherLongTerm = qv1GenerateKey().value();
    // The ephemeral key yields the right Zee and Zes, so only Zse is wrong. The transcript still
    // names the paired phone's long-term key, which leaves this secret as the sole proof of
    // holding it.
    const Bytes zse = SessionSides::z(otherLongTerm, base.eHost);
    const SessionKeys k = impostor.derive(SessionSides::z(base.ePhone, base.eHost),
                                          SessionSides::z(base.ePhone, base.sHost), zse);
    EXPECT_NE(k.macP, want.macP) << "the impostor's confirmation MAC must not verify";
  }
}

TEST(Session, OverlongNonceIsRefused) {
  SessionSides s;
  // 65536 is one byte past what the length prefix can hold, and every other field is within the
  // limit.
  s.nPhone = Bytes(65536, 0x01);
  // The secrets and keys are fillers, with one encoded key standing in for all four, since the
  // call has to fail while the transcript is being built.
  const Bytes z(32, 1);
  const Bytes spk = der(s.sPhone);
  Result<SessionKeys> r = qv1Session({.dev = s.dev, .hid = s.hid, .spkPhone = spk, .spkHost = spk,
                                      .epkPhone = spk, .epkHost = spk, .nPhone = s.nPhone,
                                      .nHost = s.nHost, .zee = z, .zes = z, .zse = z});
  // Success has to be ruled out before the error text is read.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "qv1: transcript field too long");
}

}  // namespace
}  // namespace qv
