// P-256 keys, hashing, HMAC, HKDF, ECDH and the strict public-key codec over OpenSSL 3.
#include <algorithm>
#include <cstring>
#include <memory>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/obj_mac.h>
#include <openssl/param_build.h>
#include <openssl/rand.h>

#include "qv1/qv1.h"

namespace qv {
namespace {

constexpr char kCurveName[] = "prime256v1";
constexpr std::size_t kScalarSize = 32;
constexpr std::size_t kPointSize = 65;  // 0x04 || X || Y

struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
struct BnFree {
  void operator()(BIGNUM* b) const { BN_clear_free(b); }
};
struct BnCtxFree {
  void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
struct GroupFree {
  void operator()(EC_GROUP* g) const { EC_GROUP_free(g); }
};
struct PointFree {
  void operator()(EC_POINT* p) const { EC_POINT_clear_free(p); }
};
struct ParamBldFree {
  void operator()(OSSL_PARAM_BLD* b) const { OSSL_PARAM_BLD_free(b); }
};
struct ParamFree {
  void operator()(OSSL_PARAM* p) const { OSSL_PARAM_free(p); }
};
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;
using BnPtr = std::unique_ptr<BIGNUM, BnFree>;
using GroupPtr = std::unique_ptr<EC_GROUP, GroupFree>;
using PointPtr = std::unique_ptr<EC_POINT, PointFree>;

Error badPublicKey() { return Error{std::string(kQv1ErrBadPublicKey)}; }

// The last OpenSSL error as text, with a fallback naming the failed step.
Error opensslError(std::string_view step) {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return Error{"qv1: " + std::string(step) + " failed"};
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return Error{"qv1: " + std::string(step) + ": " + buf};
}

// The P-256 group, shared read-only by every thread after first use.
const EC_GROUP* p256() {
  static const EC_GROUP* group = EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1);
  return group;
}

// A key object from raw parameters; pub is the uncompressed point, priv may be null.
EVP_PKEY* keyFromParams(ByteView point, const BIGNUM* priv) {
  std::unique_ptr<OSSL_PARAM_BLD, ParamBldFree> bld(OSSL_PARAM_BLD_new());
  if (!bld) return nullptr;
  if (!OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, kCurveName, 0) ||
      !OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(),
                                        point.size()))
    return nullptr;
  if (priv && !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, priv)) return nullptr;
  std::unique_ptr<OSSL_PARAM, ParamFree> params(OSSL_PARAM_BLD_to_param(bld.get()));
  if (!params) return nullptr;
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) <= 0) return nullptr;
  EVP_PKEY* key = nullptr;
  if (EVP_PKEY_fromdata(ctx.get(), &key, priv ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY,
                        params.get()) <= 0)
    return nullptr;
  return key;
}

// The uncompressed public point of a key, 65 bytes, or empty.
Bytes publicPoint(EVP_PKEY* key) {
  if (!key) return {};
  Bytes point(kPointSize);
  std::size_t len = 0;
  if (EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size(),
                                      &len) != 1 ||
      len != kPointSize || point[0] != 0x04) {
    ERR_clear_error();
    return {};
  }
  return point;
}

// Only P-256 keys are handled by this module.
bool isP256(EVP_PKEY* key) {
  if (!key || EVP_PKEY_get_base_id(key) != EVP_PKEY_EC) return false;
  char name[64];
  std::size_t len = 0;
  if (EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, name, sizeof name, &len) !=
      1) {
    ERR_clear_error();
    return false;
  }
  return std::string_view(name, len) == kCurveName;
}

struct MacCtxFree {
  void operator()(EVP_MAC_CTX* c) const { EVP_MAC_CTX_free(c); }
};

// Algorithms fetched once and shared read-only: a fetch per call costs more than the hash.
const EVP_MD* sha256() {
  static EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return md;
}

const EVP_MAC_CTX* hmacTemplate() {
  static EVP_MAC_CTX* tmpl = [] {
    EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    EVP_MAC_CTX* ctx = mac ? EVP_MAC_CTX_new(mac) : nullptr;
    EVP_MAC_free(mac);
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>("SHA256"), 0),
        OSSL_PARAM_construct_end()};
    if (ctx && EVP_MAC_CTX_set_params(ctx, params) != 1) {
      EVP_MAC_CTX_free(ctx);
      ctx = nullptr;
    }
    return ctx;
  }();
  return tmpl;
}

}  // namespace

// --------------------------------------------------------------------------------------------
// Key holders.

PublicKey::PublicKey(const PublicKey& o) : k_(o.k_) {
  if (k_) EVP_PKEY_up_ref(k_);
}
PublicKey& PublicKey::operator=(const PublicKey& o) {
  if (this != &o) {
    if (o.k_) EVP_PKEY_up_ref(o.k_);
    EVP_PKEY_free(k_);
    k_ = o.k_;
  }
  return *this;
}
PublicKey& PublicKey::operator=(PublicKey&& o) noexcept {
  if (this != &o) {
    EVP_PKEY_free(k_);
    k_ = o.k_;
    o.k_ = nullptr;
  }
  return *this;
}
PublicKey::~PublicKey() { EVP_PKEY_free(k_); }

PrivateKey::PrivateKey(const PrivateKey& o) : k_(o.k_) {
  if (k_) EVP_PKEY_up_ref(k_);
}
PrivateKey& PrivateKey::operator=(const PrivateKey& o) {
  if (this != &o) {
    if (o.k_) EVP_PKEY_up_ref(o.k_);
    EVP_PKEY_free(k_);
    k_ = o.k_;
  }
  return *this;
}
PrivateKey& PrivateKey::operator=(PrivateKey&& o) noexcept {
  if (this != &o) {
    EVP_PKEY_free(k_);
    k_ = o.k_;
    o.k_ = nullptr;
  }
  return *this;
}
PrivateKey::~PrivateKey() { EVP_PKEY_free(k_); }

PublicKey PrivateKey::publicKey() const {
  // A separate public-only object: a public holder kept for long (a peer key, a stored
  // copy) must not keep the private scalar alive with it.
  Bytes point = publicPoint(k_);
  if (point.empty()) return PublicKey();
  EVP_PKEY* pub = keyFromParams(point, nullptr);
  if (!pub) ERR_clear_error();
  return PublicKey(pub);
}

// --------------------------------------------------------------------------------------------
// Key creation.

Result<PrivateKey> qv1GenerateKey() {
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) <= 0) return opensslError("key generation");
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME,
                                       const_cast<char*>(kCurveName), 0),
      OSSL_PARAM_construct_end()};
  if (EVP_PKEY_CTX_set_params(ctx.get(), params) <= 0) return opensslError("key generation");
  EVP_PKEY* key = nullptr;
  if (EVP_PKEY_generate(ctx.get(), &key) <= 0) return opensslError("key generation");
  return PrivateKey(key);
}

Result<PrivateKey> qv1PrivateKeyFromScalar(ByteView scalar) {
  const Error bad{"qv1: bad private key"};
  if (scalar.size() != kScalarSize) return bad;
  const EC_GROUP* group = p256();
  if (!group) return opensslError("P-256 group");
  BnPtr d(BN_secure_new());
  if (!d) return opensslError("private key");
  BN_set_flags(d.get(), BN_FLG_CONSTTIME);
  if (!BN_bin2bn(scalar.data(), static_cast<int>(scalar.size()), d.get()))
    return opensslError("private key");
  if (BN_is_zero(d.get()) || BN_cmp(d.get(), EC_GROUP_get0_order(group)) >= 0) return bad;

  std::unique_ptr<BN_CTX, BnCtxFree> bnctx(BN_CTX_new());
  PointPtr pub(EC_POINT_new(group));
  if (!bnctx || !pub ||
      !EC_POINT_mul(group, pub.get(), d.get(), nullptr, nullptr, bnctx.get()))
    return opensslError("private key");
  Bytes point(kPointSize);
  if (EC_POINT_point2oct(group, pub.get(), POINT_CONVERSION_UNCOMPRESSED, point.data(),
                         point.size(), bnctx.get()) != kPointSize)
    return opensslError("private key");
  EVP_PKEY* key = keyFromParams(point, d.get());
  if (!key) return opensslError("private key");
  return PrivateKey(key);
}

SecretBytes qv1PrivateScalar(const PrivateKey& key) {
  if (!key.valid()) return {};
  BIGNUM* raw = nullptr;
  if (EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_PRIV_KEY, &raw) != 1) {
    ERR_clear_error();
    return {};
  }
  BnPtr d(raw);
  Bytes out(kScalarSize);
  if (BN_bn2binpad(d.get(), out.data(), static_cast<int>(out.size())) !=
      static_cast<int>(kScalarSize)) {
    wipe(out);
    return {};
  }
  return SecretBytes(std::move(out));
}

Result<PrivateKey> qv1PrivFromHex(std::string_view hex) {
  // len/2 bytes from as many pairs; an odd last character belongs to no pair.
  Result<Bytes> raw = hexDecode(hex.substr(0, hex.size() / 2 * 2));
  if (!raw) return raw.error();
  SecretBytes scalar(std::move(raw.value()));
  return qv1PrivateKeyFromScalar(scalar.bytes());
}

// --------------------------------------------------------------------------------------------
// Hashing and randomness.

Bytes qv1SHA256(ByteView data) {
  Bytes out(32);
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &len, sha256(), nullptr);
  return out;
}

Result<Bytes> qv1RandomBytes(std::size_t n) {
  Bytes out(n);
  if (n > 0 && RAND_bytes(out.data(), static_cast<int>(n)) != 1)
    return opensslError("random source");
  return out;
}

Bytes qv1HMAC(ByteView key, ByteView message) {
  Bytes out(32);
  // Each call starts from a copy of a context that already knows its digest, so no algorithm
  // lookup happens per MAC (a handshake computes about ten).
  const EVP_MAC_CTX* tmpl = hmacTemplate();
  std::unique_ptr<EVP_MAC_CTX, MacCtxFree> ctx(tmpl ? EVP_MAC_CTX_dup(tmpl) : nullptr);
  static const std::uint8_t kEmpty = 0;
  std::size_t len = 0;
  // An empty key (the empty HKDF salt) must be a real zero-length key, not "no key".
  if (!ctx || EVP_MAC_init(ctx.get(), key.empty() ? &kEmpty : key.data(), key.size(), nullptr) != 1 ||
      EVP_MAC_update(ctx.get(), message.empty() ? &kEmpty : message.data(), message.size()) != 1 ||
      EVP_MAC_final(ctx.get(), out.data(), &len, out.size()) != 1 || len != 32) {
    // Only an exhausted allocator gets here. Try the one-shot interface; should that fail
    // too, random bytes make a value that matches nothing (a fixed value could be guessed).
    ERR_clear_error();
    unsigned int olen = 0;
    if (!HMAC(EVP_sha256(), key.empty() ? &kEmpty : key.data(), static_cast<int>(key.size()),
              message.empty() ? &kEmpty : message.data(), message.size(), out.data(), &olen) ||
        olen != 32) {
      ERR_clear_error();
      RAND_bytes(out.data(), static_cast<int>(out.size()));
    }
  }
  return out;
}

Bytes hkdfExtract(ByteView salt, ByteView ikm) { return qv1HMAC(salt, ikm); }

Bytes hkdfExpand(ByteView prk, ByteView info, std::int64_t length) {
  Bytes out;
  if (length <= 0) return out;
  const auto want = static_cast<std::size_t>(length);
  out.reserve(want + 32);
  Bytes block;  // T(i-1), then T(i)
  Bytes input;
  std::uint8_t counter = 1;
  while (out.size() < want) {
    input.clear();
    input.insert(input.end(), block.begin(), block.end());
    input.insert(input.end(), info.begin(), info.end());
    input.push_back(counter);
    wipe(block);
    block = qv1HMAC(prk, input);
    out.insert(out.end(), block.begin(), block.end());
    ++counter;
  }
  wipe(block);
  wipe(input);
  // Drop the tail of the last block without leaving it in freed memory.
  OPENSSL_cleanse(out.data() + want, out.size() - want);
  out.resize(want);
  return out;
}

// --------------------------------------------------------------------------------------------
// Key agreement and public keys.

Result<SecretBytes> qv1ECDH(const PrivateKey& own, const PublicKey& peer) {
  if (!own.valid() || !peer.valid()) return badPublicKey();
  PkeyCtxPtr check(EVP_PKEY_CTX_new_from_pkey(nullptr, peer.get(), nullptr));
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, own.get(), nullptr));
  SecretBytes secret{Bytes(kScalarSize)};
  std::size_t len = secret.size();
  // The peer point must lie on the curve and not be the point at infinity. On P-256 (cofactor
  // one) that already makes its order n, so the full check OpenSSL would add when setting
  // the peer (another scalar multiplication) proves nothing more and is skipped. Keys on
  // other curves fail the group comparison in set_peer, and longer secrets do not fit.
  if (!check || !ctx || EVP_PKEY_public_check_quick(check.get()) != 1 ||
      EVP_PKEY_derive_init(ctx.get()) <= 0 ||
      EVP_PKEY_derive_set_peer_ex(ctx.get(), peer.get(), 0) <= 0 ||
      EVP_PKEY_derive(ctx.get(), secret.bytes().data(), &len) <= 0 || len != kScalarSize ||
      !isP256(own.get())) {
    ERR_clear_error();
    return badPublicKey();
  }
  std::uint8_t acc = 0;
  for (std::uint8_t b : secret.bytes()) acc |= b;
  if (acc == 0) return Error{std::string(kQv1ErrDegenerateECDH)};
  return secret;
}

Result<PublicKey> qv1ParsePublic(ByteView der) {
  // DER is canonical and a named-curve P-256 key with an uncompressed point has exactly one
  // encoding: the fixed header, then 0x04 and the two coordinates. Comparing the layout byte
  // for byte rejects other curves and algorithms, explicit parameters, compressed points,
  // BER forms, truncation and trailing bytes in one step.
  if (der.size() != kQv1SpkiSize ||
      !std::equal(std::begin(kQv1SpkiHeader), std::end(kQv1SpkiHeader), der.begin()) ||
      der[sizeof kQv1SpkiHeader] != 0x04)
    return badPublicKey();
  ByteView point = der.subspan(sizeof kQv1SpkiHeader);
  // Importing the point checks that it lies on the curve; the quick public check confirms
  // it (and that it is not the point at infinity) independently of the import path.
  EVP_PKEY* raw = keyFromParams(point, nullptr);
  if (!raw) {
    ERR_clear_error();
    return badPublicKey();
  }
  PublicKey key(raw);
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, raw, nullptr));
  if (!ctx || EVP_PKEY_public_check_quick(ctx.get()) != 1) {
    ERR_clear_error();
    return badPublicKey();
  }
  return key;
}

namespace {
Result<Bytes> marshal(EVP_PKEY* key) {
  if (!isP256(key)) return badPublicKey();
  Bytes point = publicPoint(key);
  if (point.empty()) return badPublicKey();
  Bytes der(std::begin(kQv1SpkiHeader), std::end(kQv1SpkiHeader));
  der.insert(der.end(), point.begin(), point.end());
  return der;
}
}  // namespace

Result<Bytes> qv1MarshalPublic(const PublicKey& key) { return marshal(key.get()); }
Result<Bytes> qv1MarshalPublic(const PrivateKey& key) { return marshal(key.get()); }

bool qv1ConstantTimeEqual(ByteView a, ByteView b) {
  if (a.size() != b.size()) return false;
  // volatile keeps the compiler from turning the loop into an early-exit compare.
  volatile std::uint8_t acc = 0;
  for (std::size_t i = 0; i < a.size(); ++i) acc = acc | static_cast<std::uint8_t>(a[i] ^ b[i]);
  return acc == 0;
}

}  // namespace qv
