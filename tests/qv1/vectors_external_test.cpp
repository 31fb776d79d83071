// Project Wycheproof vectors through the building blocks: ECDH with SPKI and bare-point keys,
// HKDF-SHA-256 and HMAC-SHA-256.
#include "qv1/qv1.h"
#include "testutil.h"

namespace qv {
namespace {

using nlohmann::json;
using test::hex;

// The vectors write private keys as big integers (sometimes 33 bytes with a leading zero, or
// shorter): bring them to the fixed 32-byte form.
std::optional<Bytes> fixedScalar(const std::string& h) {
  Bytes b = hex(h);
  std::size_t skip = 0;
  while (skip < b.size() && b[skip] == 0) ++skip;
  if (b.size() - skip > 32) return std::nullopt;
  Bytes out(32 - (b.size() - skip), 0);
  out.insert(out.end(), b.begin() + static_cast<std::ptrdiff_t>(skip), b.end());
  return out;
}

bool allZero(const Bytes& b) {
  return !b.empty() && std::all_of(b.begin(), b.end(), [](std::uint8_t x) { return x == 0; });
}

// Runs one ECDH file. `toSpki` turns the test's "public" into the bytes handed to the parser.
void runEcdh(const json& file, Bytes (*toSpki)(const Bytes&)) {
  int valid = 0, refused = 0, degenerate = 0;
  for (const auto& g : file["testGroups"]) {
    for (const auto& t : g["tests"]) {
      const int id = t["tcId"].get<int>();
      const std::string result = t["result"].get<std::string>();
      SCOPED_TRACE(testing::Message() << "tcId " << id << " (" << result << ", flags "
                                      << t["flags"].dump() << ")");
      std::optional<Bytes> scalar = fixedScalar(t["private"].get<std::string>());
      ASSERT_TRUE(scalar);
      Result<PrivateKey> own = qv1PrivateKeyFromScalar(*scalar);
      ASSERT_TRUE(own) << own.error().text;
      Result<PublicKey> peer = qv1ParsePublic(toSpki(hex(t["public"].get<std::string>())));
      const Bytes shared = hex(t["shared"].get<std::string>());

      if (result == "valid") {
        ASSERT_TRUE(peer) << "a valid key must parse";
        Result<SecretBytes> z = qv1ECDH(*own, *peer);
        if (allZero(shared)) {
          // A zero X coordinate is a valid agreement elsewhere, but no key may come from it.
          ASSERT_FALSE(z);
          EXPECT_EQ(z.error().text, "qv1: degenerate ECDH output");
          ++degenerate;
        } else {
          ASSERT_TRUE(z) << z.error().text;
          EXPECT_EQ(hexEncode(z->bytes()), t["shared"].get<std::string>());
          ++valid;
        }
      } else {
        // Invalid points, other curves, explicit parameters, compressed points and every
        // non-DER form: the strict parser refuses all of them ("acceptable" included).
        ASSERT_FALSE(peer) << "must be refused";
        EXPECT_EQ(peer.error().text, "qv1: bad public key");
        ++refused;
      }
    }
  }
  EXPECT_GT(valid, 300);
  EXPECT_GT(refused, 20);
  EXPECT_EQ(degenerate, 1) << "the vectors carry one shared secret of zero";
}

TEST(Wycheproof, EcdhWithSpkiKeys) {
  const nlohmann::json& file = test::publishedVectors("wycheproof/ecdh_secp256r1_test.json");
  runEcdh(file, [](const Bytes& b) { return b; });
}

TEST(Wycheproof, EcdhWithBarePointsUnderTheStandardHeader) {
  const nlohmann::json& file = test::publishedVectors("wycheproof/ecdh_secp256r1_ecpoint_test.json");
  runEcdh(file, [](const Bytes& point) {
    Bytes der = point;
    der.insert(der.begin(), std::begin(kQv1SpkiHeader), std::end(kQv1SpkiHeader));
    return der;
  });
}

TEST(Wycheproof, HkdfSha256) {
  const nlohmann::json& file = test::publishedVectors("wycheproof/hkdf_sha256_test.json");
  int checked = 0;
  for (const auto& g : file["testGroups"]) {
    for (const auto& t : g["tests"]) {
      // The only invalid cases ask for more than 255 blocks, which no caller ever does.
      if (t["result"] != "valid") continue;
      SCOPED_TRACE(testing::Message() << "tcId " << t["tcId"].get<int>());
      const Bytes prk = hkdfExtract(hex(t["salt"].get<std::string>()), hex(t["ikm"].get<std::string>()));
      const Bytes okm = hkdfExpand(prk, hex(t["info"].get<std::string>()), t["size"].get<std::int64_t>());
      EXPECT_EQ(hexEncode(okm), t["okm"].get<std::string>());
      ++checked;
    }
  }
  EXPECT_GT(checked, 50);
}

TEST(Wycheproof, HmacSha256) {
  const nlohmann::json& file = test::publishedVectors("wycheproof/hmac_sha256_test.json");
  int checked = 0;
  for (const auto& g : file["testGroups"]) {
    const std::size_t tagBytes = g["tagSize"].get<std::size_t>() / 8;
    for (const auto& t : g["tests"]) {
      SCOPED_TRACE(testing::Message() << "tcId " << t["tcId"].get<int>());
      const Bytes mac = qv1HMAC(hex(t["key"].get<std::string>()), hex(t["msg"].get<std::string>()));
      ASSERT_EQ(mac.size(), 32u);
      const std::string got = hexEncode(Bytes(mac.begin(), mac.begin() + static_cast<std::ptrdiff_t>(tagBytes)));
      if (t["result"] == "valid") EXPECT_EQ(got, t["tag"].get<std::string>());
      else EXPECT_NE(got, t["tag"].get<std::string>());
      ++checked;
    }
  }
  EXPECT_GT(checked, 100);
}

}  // namespace
}  // namespace qv
