// Hashing, HMAC, HKDF, private keys, ECDH and the constant-time comparison.
#include <thread>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>

#include "qv1/qv1.h"
#include "testutil.h"

namespace qv {
namespace {

using test::hex;

// The P-256 group order n and generator G.
constexpr char kOrderHex[] = "ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551";
// Affine coordinates of G, 32 bytes each. ScalarOneHasTheGeneratorAsPublicKey joins them behind
// 0x04 to build the uncompressed point.
constexpr char kGxHex[] = "6b17d1f2e12c4247f8bce6e563a440f277037d812deb33a0f4a13945d898c296";
constexpr char kGyHex[] = "4fe342e2fe1a7f9b8ee7eb4a7c0f9e162bce33576b315ececbb6406837bf51f5";

TEST(Primitives, Sha256OfKnownInputs) {
  EXPECT_EQ(hexEncode(qv1SHA256(toBytes("abc"))),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // An empty message still has a digest, because SHA-256 pads it to one full block.
  EXPECT_EQ(hexEncode(qv1SHA256(Bytes{})),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(Primitives, HkdfReproducesRfc5869Cases) {
  const nlohmann::json& cases = test::publishedVectors("rfc5869.json");
  // Without a minimum count, an empty case list would skip the loop and let the test pass with
  // nothing checked.
  ASSERT_GE(cases.size(), 3u);
  for (const auto& c : cases) {
    SCOPED_TRACE(c["name"].get<std::string>());
    const Bytes prk = hkdfExtract(hex(c["salt_hex"].get<std::string>()),
                                  hex(c["ikm_hex"].get<std::string>()));
    EXPECT_EQ(hexEncode(prk), c["prk_hex"].get<std::string>());
    // Expansion starts from the key just extracted, not from the published prk, so the two steps
    // are checked as a chain and a wrong extract shows up in both comparisons.
    const Bytes okm = hkdfExpand(prk, hex(c["info_hex"].get<std::string>()), c["L"].get<int>());
    EXPECT_EQ(hexEncode(okm), c["okm_hex"].get<std::string>());
  }
}

TEST(Primitives, HkdfEmptySaltEqualsThirtyTwoZeroBytes) {
  const Bytes ikm = hex("0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b");
  // HMAC fills a key shorter than its 64-byte block with zero bytes, so an empty salt and 32 zero
  // bytes become the same block and give the same result.
  EXPECT_EQ(hkdfExtract(Bytes{}, ikm), hkdfExtract(Bytes(32, 0), ikm));
  // RFC 5869 A.3, written in so this runs without the shared data.
  EXPECT_EQ(hexEncode(hkdfExtract(Bytes{}, ikm)),
            "19ef24a32c717b167f33a91d6f648bdf96596776afdb6377ac434c1c293ccb04");
}

TEST(Primitives, HkdfExpandLengths) {
  const Bytes prk = hex("077709362c2e32df0ddc3f0dc47bba6390b6c73bb50f9c3122ec844ad7c2b3e5");
  const Bytes info = toBytes("qv1 c2h key");
  Bytes firstBlockInput = info;
  firstBlockInput.push_back(0x01);
  // The expected blocks are built by hand from HMAC: the first is HMAC(prk, info, 0x01), and each
  // later one puts the previous block in front of info and raises the final byte by one.
  const Bytes t1 = qv1HMAC(prk, firstBlockInput);
  Bytes secondBlockInput = t1;
  secondBlockInput.insert(secondBlockInput.end(), info.begin(), info.end());
  secondBlockInput.push_back(0x02);
  const Bytes t2 = qv1HMAC(prk, secondBlockInput);

  EXPECT_EQ(hkdfExpand(prk, info, 32), t1);
  EXPECT_TRUE(hkdfExpand(prk, info, 0).empty());
  // The length is signed, and a negative one must give an empty result instead of turning into a
  // huge unsigned size.
  EXPECT_TRUE(hkdfExpand(prk, info, -5).empty());
  EXPECT_EQ(hkdfExpand(prk, info, 1), Bytes(t1.begin(), t1.begin() + 1));
  Bytes two = t1;
  // 42 bytes are the whole first block of 32 and the first 10 bytes of the second, so the cut
  // falls inside a block.
  two.insert(two.end(), t2.begin(), t2.begin() + 10);
  EXPECT_EQ(hkdfExpand(prk, info, 42), two);
  // 64 is an exact multiple of the block size and must give two full blocks, with nothing missing
  // or added at the boundary.
  EXPECT_EQ(hkdfExpand(prk, info, 64).size(), 64u);
}

TEST(Primitives, HmacRfc4231Case2) {
  // Key "Jefe": a key shorter than the block, and a known published tag.
  EXPECT_EQ(hexEncode(qv1HMAC(toBytes("Jefe"), toBytes("what do ya want for nothing?"))),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

TEST(Primitives, ConstantTimeEqual) {
  const Bytes a = hex("00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff");
  Bytes lastDiffers = a;
  // The two altered copies flip the lowest bit of the last byte and the highest bit of the first,
  // so a comparison that skips an end or masks a bit is caught. Only results are tested here;
  // timing is not measured.
  lastDiffers.back() ^= 0x01;
  Bytes firstDiffers = a;
  firstDiffers.front() ^= 0x80;
  const struct {
    const char* name;
    Bytes x, y;
    bool equal;
  } cases[] = {
      {"two empty strings", {}, {}, true},
      {"equal 32 bytes", a, a, true},
      {"own first 31 bytes", a, Bytes(a.begin(), a.end() - 1), false},
      {"empty against non-empty", {}, a, false},
      {"last byte differs", a, lastDiffers, false},
      {"first byte differs", a, firstDiffers, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(qv1ConstantTimeEqual(c.x, c.y), c.equal) << c.name;
    // Swapping matters for unequal lengths: each side takes a turn as the shorter one, so the
    // answer may not depend on which argument sets the loop length.
    EXPECT_EQ(qv1ConstantTimeEqual(c.y, c.x), c.equal) << c.name << " (swapped)";
  }
}

TEST(Primitives, RandomBytesAreFreshEachCall) {
  Result<Bytes> a = qv1RandomBytes(16);
  Result<Bytes> b = qv1RandomBytes(16);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 16u);
  // Two independent 16-byte draws coincide with a chance of 1 in 2^128, so equality here means
  // that the generator repeated itself.
  EXPECT_NE(a.value(), b.value());
  // A request for zero bytes is a success with an empty value, not an error.
  EXPECT_TRUE(qv1RandomBytes(0)->empty());
}

// --------------------------------------------------------------------------------------------
// Private keys.

Bytes scalarFromBn(const BIGNUM* bn) {
  Bytes out(32);
  // The padded form writes leading zero bytes to fill all 32; plain BN_bn2bin would return fewer
  // bytes for a small number and shift the scalar.
  BN_bn2binpad(bn, out.data(), 32);
  return out;
}

TEST(PrivateKeys, ScalarRange) {
  // BN_hex2bn allocates a number only when the pointer it is given holds null, so this
  // initialization is required.
  BIGNUM* n = nullptr;
  BN_hex2bn(&n, kOrderHex);
  BIGNUM* nMinus1 = BN_dup(n);
  BN_sub_word(nMinus1, 1);
  BIGNUM* nPlus1 = BN_dup(n);
  BN_add_word(nPlus1, 1);
  const struct {
    const char* name;
    Bytes scalar;
    bool ok;
  } cases[] = {
      {"zero", Bytes(32, 0), false},
      {"one", hex("0000000000000000000000000000000000000000000000000000000000000001"), true},
      {"n - 1", scalarFromBn(nMinus1), true},
      {"n", scalarFromBn(n), false},
      {"n + 1", scalarFromBn(nPlus1), false},
      {"all ones", Bytes(32, 0xff), false},
      {"31 bytes", Bytes(31, 0x11), false},
      {"33 bytes", Bytes(33, 0x11), false},
      {"empty", Bytes{}, false},
  };
  // The table holds its own byte copies of the scalars, so the big numbers can go before the loop
  // runs.
  BN_free(n);
  BN_free(nMinus1);
  BN_free(nPlus1);
  // Accepted scalars are 1 to n - 1 in exactly 32 bytes. The 31-byte case is in range as a number
  // and is refused for its width alone, so short input is not padded silently.
  for (const auto& c : cases) {
    Result<PrivateKey> k = qv1PrivateKeyFromScalar(c.scalar);
    EXPECT_EQ(k.ok(), c.ok) << c.name;
    if (k) {
      EXPECT_EQ(qv1PrivateScalar(*k).bytes(), c.scalar) << c.name << ": scalar round trip";
    }
  }
}

TEST(PrivateKeys, ScalarOneHasTheGeneratorAsPublicKey) {
  Result<PrivateKey> one =
      qv1PrivFromHex("0000000000000000000000000000000000000000000000000000000000000001");
  ASSERT_TRUE(one) << one.error().text;
  Result<Bytes> der = qv1MarshalPublic(*one);
  ASSERT_TRUE(der);
  // Scalar 1 times G is G itself, so the whole encoding can be written down in advance: the
  // 26-byte header, the marker 0x04, then X and Y, 91 bytes in all.
  Bytes want(std::begin(kQv1SpkiHeader), std::end(kQv1SpkiHeader));
  want.push_back(0x04);
  for (const Bytes& part : {hex(kGxHex), hex(kGyHex)}) want.insert(want.end(), part.begin(), part.end());
  EXPECT_EQ(der.value(), want);
  // Leading zero bytes of the scalar are kept in its fixed-width form.
  EXPECT_EQ(hexEncode(qv1PrivateScalar(*one).bytes()),
            "0000000000000000000000000000000000000000000000000000000000000001");
}

TEST(PrivateKeys, FromHexRefusesBadText) {
  // The texts fail for different reasons: nothing at all, too few digits for 32 bytes, or a
  // character that is not hexadecimal, placed last in a text of otherwise full length.
  const char* bad[] = {"", "0", "zz", "00000000000000000000000000000000000000000000000000000000000001",
                       "000000000000000000000000000000000000000000000000000000000000000g"};
  for (const char* h : bad) EXPECT_FALSE(qv1PrivFromHex(h).ok()) << '"' << h << '"';
  EXPECT_TRUE(qv1PrivFromHex("1978AADC83C4BBFFA53FBBEAD8204A2144167ABA15C074D44E97F15C5AACDB1E"))
      << "upper-case hexadecimal reads too";
  // len/2 pairs are read: a 65th character belongs to no pair.
  Result<PrivateKey> odd =
      qv1PrivFromHex("1978aadc83c4bbffa53fbbead8204a2144167aba15c074d44e97f15c5aacdb1ex");
  ASSERT_TRUE(odd);
  EXPECT_EQ(hexEncode(qv1PrivateScalar(*odd).bytes()),
            "1978aadc83c4bbffa53fbbead8204a2144167aba15c074d44e97f15c5aacdb1e");
}

TEST(PrivateKeys, GeneratedKeysAreDistinctAndReloadable) {
  Result<PrivateKey> a = qv1GenerateKey();
  Result<PrivateKey> b = qv1GenerateKey();
  ASSERT_TRUE(a && b);
  const SecretBytes sa = qv1PrivateScalar(*a);
  ASSERT_EQ(sa.size(), 32u);
  EXPECT_NE(sa.bytes(), qv1PrivateScalar(*b).bytes());
  // Reloading from the exported scalar alone must give the same key, so the public half is
  // recomputed and compared through its encoding.
  Result<PrivateKey> again = qv1PrivateKeyFromScalar(sa.bytes());
  ASSERT_TRUE(again);
  EXPECT_EQ(qv1MarshalPublic(*again).value(), qv1MarshalPublic(*a).value());
}

TEST(PrivateKeys, CopiesShareTheKeyAndMovesEmptyTheSource) {
  Result<PrivateKey> k = qv1GenerateKey();
  ASSERT_TRUE(k);
  PrivateKey copy = *k;
  EXPECT_EQ(qv1MarshalPublic(copy).value(), qv1MarshalPublic(*k).value());
  // The public half carries no private scalar.
  const PublicKey pub = k->publicKey();
  ASSERT_TRUE(pub.valid());
  BIGNUM* priv = nullptr;
  // EVP_PKEY_get_bn_param returns 1 when it finds the parameter. With priv starting as null,
  // OpenSSL would allocate the number itself, and BN_free accepts null when it did not.
  EXPECT_NE(EVP_PKEY_get_bn_param(pub.get(), OSSL_PKEY_PARAM_PRIV_KEY, &priv), 1);
  BN_free(priv);
  EXPECT_EQ(qv1MarshalPublic(pub).value(), qv1MarshalPublic(*k).value());
  PrivateKey moved = std::move(copy);
  // Reading the moved-from holder is deliberate: its state is defined as empty, and the checks
  // below pin how an empty holder behaves. The scalar comes back empty, encoding fails, and the
  // public half is invalid.
  EXPECT_FALSE(copy.valid());
  EXPECT_TRUE(moved.valid());
  EXPECT_TRUE(qv1PrivateScalar(copy).empty());
  EXPECT_FALSE(qv1MarshalPublic(copy).ok());
  EXPECT_FALSE(copy.publicKey().valid());
}

// --------------------------------------------------------------------------------------------
// Key agreement.

TEST(ECDH, BothSidesAgree) {
  Result<PrivateKey> a = qv1GenerateKey();
  Result<PrivateKey> b = qv1GenerateKey();
  ASSERT_TRUE(a && b);
  // Through the wire form, as a handshake does it.
  Result<PublicKey> bPub = qv1ParsePublic(qv1MarshalPublic(*b).value());
  Result<PublicKey> aPub = qv1ParsePublic(qv1MarshalPublic(*a).value());
  ASSERT_TRUE(aPub && bPub);
  // Each side combines its own private scalar with the other's public point. Both products are the
  // same point, a times b times G, so the secrets must match byte for byte.
  Result<SecretBytes> ab = qv1ECDH(*a, *bPub);
  Result<SecretBytes> ba = qv1ECDH(*b, *aPub);
  ASSERT_TRUE(ab && ba);
  EXPECT_EQ(ab->size(), 32u);
  EXPECT_EQ(ab->bytes(), ba->bytes());
  Result<PrivateKey> c = qv1GenerateKey();
  EXPECT_NE(qv1ECDH(*c, *bPub)->bytes(), ab->bytes());
}

// The point (0, sqrt(b)) lies on P-256, so with the private scalar 1 the agreed X coordinate
// is all zero: the one case in which a valid key agreement must still be refused.
TEST(ECDH, AllZeroSecretIsRefused) {
  const EC_GROUP* group = EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1);
  BIGNUM* p = BN_new();
  BIGNUM* a = BN_new();
  BIGNUM* b = BN_new();
  BIGNUM* y = BN_new();
  BN_CTX* ctx = BN_CTX_new();
  ASSERT_TRUE(EC_GROUP_get_curve(group, p, a, b, ctx));
  // At X = 0 the curve equation reduces to Y squared = b. Either square root serves, since both
  // points have the same X and only X enters the secret.
  ASSERT_TRUE(BN_mod_sqrt(y, b, p, ctx));
  Bytes der(std::begin(kQv1SpkiHeader), std::end(kQv1SpkiHeader));
  der.push_back(0x04);
  // The X coordinate is 32 zero bytes, and Y is padded to full width below so that the point keeps
  // its fixed size.
  der.insert(der.end(), 32, 0x00);
  Bytes yb(32);
  BN_bn2binpad(y, yb.data(), 32);
  der.insert(der.end(), yb.begin(), yb.end());
  BN_free(p);
  BN_free(a);
  BN_free(b);
  BN_free(y);
  BN_CTX_free(ctx);
  // EC_GROUP_free takes a non-const pointer, so the const added at the declaration has to be cast
  // away.
  EC_GROUP_free(const_cast<EC_GROUP*>(group));

  Result<PublicKey> peer = qv1ParsePublic(der);
  ASSERT_TRUE(peer) << "the point (0, sqrt(b)) is a valid public key";
  Result<PrivateKey> one =
      qv1PrivFromHex("0000000000000000000000000000000000000000000000000000000000000001");
  ASSERT_TRUE(one);
  // Multiplying by 1 returns the peer's point unchanged, so its zero X becomes the shared secret.
  Result<SecretBytes> z = qv1ECDH(*one, *peer);
  ASSERT_FALSE(z);
  EXPECT_EQ(z.error().text, "qv1: degenerate ECDH output");
  // Any other scalar gives an ordinary secret with the same peer.
  Result<PrivateKey> two =
      qv1PrivFromHex("0000000000000000000000000000000000000000000000000000000000000002");
  // Only the peer's point and its negative have X = 0. Doubling the point reaches neither, because
  // the group order is a large prime, so the result has a non-zero X.
  EXPECT_TRUE(qv1ECDH(*two, *peer).ok());
}

TEST(ECDH, KeyOnAnotherCurveIsABadPublicKey) {
  // The key is wrapped directly because qv1ParsePublic refuses P-384 encodings; this is the way to
  // get such a key as far as qv1ECDH and test its own check.
  EVP_PKEY* p384 = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-384");
  ASSERT_NE(p384, nullptr);
  PublicKey other(p384);
  Result<PrivateKey> own = qv1GenerateKey();
  ASSERT_TRUE(own);
  Result<SecretBytes> z = qv1ECDH(*own, other);
  ASSERT_FALSE(z);
  EXPECT_EQ(z.error().text, "qv1: bad public key");
  // Empty holders are refused with the same text as a foreign curve, whichever side is empty; the
  // next line leaves the private side empty.
  EXPECT_EQ(qv1ECDH(*own, PublicKey()).error().text, "qv1: bad public key");
  EXPECT_EQ(qv1ECDH(PrivateKey(), own->publicKey()).error().text, "qv1: bad public key");
  EXPECT_FALSE(qv1MarshalPublic(other).ok());
}

// Handshakes run on every connection thread at once; the sanitizer builds watch this one.
TEST(ECDH, ConcurrentKeyGenerationAndAgreement) {
  Result<PrivateKey> host = qv1GenerateKey();
  ASSERT_TRUE(host);
  const PublicKey hostPub = host->publicKey();
  // The threads only count failures, and the single check runs after they are joined, so the
  // counter must be atomic.
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // The lambda captures host, hostPub and failures by reference, so every thread must be joined
    // before this scope ends.
    threads.emplace_back([&] {
      for (int i = 0; i < 25; ++i) {
        Result<PrivateKey> e = qv1GenerateKey();
        if (!e) { ++failures; continue; }
        Result<SecretBytes> z1 = qv1ECDH(*e, hostPub);
        // All four threads use the one host key here without a lock, 100 agreements in total, so
        // qv1ECDH must only read the key it is given.
        Result<SecretBytes> z2 = qv1ECDH(*host, e->publicKey());
        if (!z1 || !z2 || z1->bytes() != z2->bytes()) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
}  // namespace qv
