// The public-key wire form: encoding of every key and the strict parser.
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include "qv1/qv1.h"
#include "testutil.h"

namespace qv {
namespace {

// SubjectPublicKeyInfo DER of a key made by OpenSSL's own encoder.
Bytes opensslSpki(EVP_PKEY* key) {
  // A null output pointer makes i2d_PUBKEY allocate the buffer, which then has to be released with
  // OPENSSL_free. On failure the length is not positive and the result is empty.
  unsigned char* der = nullptr;
  const int len = i2d_PUBKEY(key, &der);
  Bytes out(der, der + (len > 0 ? len : 0));
  OPENSSL_free(der);
  return out;
}

Bytes generatedSpki(const char* type, const char* param) {
  // EVP_PKEY_Q_keygen is variadic and reads its extra argument according to the type: EC takes a
  // curve name, while X25519 and ED25519 take nothing.
  EVP_PKEY* key = param ? EVP_PKEY_Q_keygen(nullptr, nullptr, type, param)
                        : EVP_PKEY_Q_keygen(nullptr, nullptr, type);
  if (!key) return {};
  Bytes der = opensslSpki(key);
  EVP_PKEY_free(key);
  return der;
}

Bytes rsaSpki() {
  // The bit count is read from the variable arguments as a size_t, so it must be passed as exactly
  // that type; a plain int could be read with the wrong width.
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{1024});
  if (!key) return {};
  Bytes der = opensslSpki(key);
  EVP_PKEY_free(key);
  return der;
}

TEST(PublicKeys, EncodingMatchesTheStandardDerForGeneratedKeys) {
  for (int i = 0; i < 20; ++i) {
    Result<PrivateKey> k = qv1GenerateKey();
    ASSERT_TRUE(k);
    Result<Bytes> der = qv1MarshalPublic(*k);
    ASSERT_TRUE(der);
    // 26 header bytes, the marker 0x04 and two 32-byte coordinates make 91.
    ASSERT_EQ(der->size(), 91u);
    EXPECT_TRUE(std::equal(std::begin(kQv1SpkiHeader), std::end(kQv1SpkiHeader), der->begin()));
    EXPECT_EQ((*der)[26], 0x04);
    // Same bytes as OpenSSL's own SubjectPublicKeyInfo encoder.
    EXPECT_EQ(der.value(), opensslSpki(k->get()));
    const std::string text = base64Encode(der.value());
    // 91 bytes are 30 groups of three and one byte over, so base64 needs 31 groups of four
    // characters, and the last ends in two padding signs.
    EXPECT_EQ(text.size(), 124u);
    EXPECT_EQ(text.substr(122), "==");
    // The public holder encodes the same way, and the encoding parses back to the same bytes.
    EXPECT_EQ(qv1MarshalPublic(k->publicKey()).value(), der.value());
    Result<PublicKey> back = qv1ParsePublic(der.value());
    ASSERT_TRUE(back);
    EXPECT_EQ(qv1MarshalPublic(*back).value(), der.value());
  }
}

TEST(PublicKeys, StrictParserTable) {
  Result<PrivateKey> k = qv1GenerateKey();
  ASSERT_TRUE(k);
  const Bytes valid = qv1MarshalPublic(*k).value();

  // Each call copies the valid key and applies one change, so a refusal can be put down to that
  // change alone.
  auto with = [&](auto change) {
    Bytes b = valid;
    change(b);
    return b;
  };
  // The compressed form: 0x02/0x03 by the parity of Y, then X, under its own DER header.
  Bytes compressed = test::hex("3039301306072a8648ce3d020106082a8648ce3d030107032200");
  // Byte 90 is the last byte of Y, so its low bit is the parity; bytes 27 to 58 are X.
  compressed.push_back(static_cast<std::uint8_t>(0x02 | (valid[90] & 1)));
  compressed.insert(compressed.end(), valid.begin() + 27, valid.begin() + 59);
  // OpenSSL's own compressed encoding of a P-256 key must be refused as well.
  Bytes opensslCompressed;
  {
    // The point format is changed on a duplicate, because the setting belongs to the key object
    // and k must stay as it is.
    EVP_PKEY* dup = EVP_PKEY_dup(k->get());
    if (dup && EVP_PKEY_set_utf8_string_param(dup, "point-format", "compressed") == 1)
      opensslCompressed = opensslSpki(dup);
    EVP_PKEY_free(dup);
  }

  const struct {
    const char* name;
    Bytes der;
  } refused[] = {
      {"empty", {}},
      {"a trailing byte", with([](Bytes& b) { b.push_back(0x00); })},
      {"truncated by one byte", Bytes(valid.begin(), valid.end() - 1)},
      {"header only", Bytes(valid.begin(), valid.begin() + 26)},
      {"compressed point", compressed},
      {"compressed point from OpenSSL", opensslCompressed},
      {"hybrid point marker", with([](Bytes& b) { b[26] = 0x06 | (b[90] & 1); })},
      {"off-curve point (last byte changed)", with([](Bytes& b) { b[90] ^= 0x01; })},
      {"off-curve point (X changed)", with([](Bytes& b) { b[40] ^= 0x40; })},
      {"point of all zero coordinates", with([](Bytes& b) { std::fill(b.begin() + 27, b.end(), 0); })},
      {"wrong curve OID (P-256 arc changed)", with([](Bytes& b) { b[22] = 0x08; })},
      {"wrong algorithm OID", with([](Bytes& b) { b[12] = 0x02; })},
      {"bit string with unused bits", with([](Bytes& b) { b[25] = 0x01; })},
      {"outer length too long", with([](Bytes& b) { b[1] = 0x5a; })},
      {"outer tag not a sequence", with([](Bytes& b) { b[0] = 0x31; })},
      {"P-224", generatedSpki("EC", "P-224")},
      {"P-384", generatedSpki("EC", "P-384")},
      {"P-521", generatedSpki("EC", "P-521")},
      {"X25519", generatedSpki("X25519", nullptr)},
      {"Ed25519", generatedSpki("ED25519", nullptr)},
      {"RSA", rsaSpki()},
  };
  // If the untouched key did not parse, every refusal below would pass without proving anything.
  ASSERT_TRUE(qv1ParsePublic(valid)) << "the unchanged key must parse";
  for (const auto& c : refused) {
    // The helpers return empty bytes when OpenSSL cannot make a key. Empty input is refused
    // anyway, so without this check such a case would pass untested.
    if (c.der.empty() && std::string_view(c.name) != "empty") {
      ADD_FAILURE() << c.name << ": the test could not build its input";
      continue;
    }
    Result<PublicKey> r = qv1ParsePublic(c.der);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().text, "qv1: bad public key") << c.name;
  }
}

TEST(PublicKeys, UnpaddedBase64KeyTextDoesNotDecode) {
  Result<PrivateKey> k = qv1GenerateKey();
  ASSERT_TRUE(k);
  const std::string text = base64Encode(qv1MarshalPublic(*k).value());
  EXPECT_TRUE(base64Decode(text).ok());
  // Cutting the last two characters removes just the padding; the remaining 122 still hold all the
  // data, yet the decoder insists on the padded form.
  EXPECT_FALSE(base64Decode(text.substr(0, text.size() - 2)).ok());
}

}  // namespace
}  // namespace qv
