// QV1, the host's pairing and session protocol: the building blocks every handshake and every
// sealed line is made of. One fixed suite and nothing else: ECDH on NIST P-256, SHA-256,
// HMAC-SHA-256, HKDF-SHA-256 built on that HMAC, and AES-256-GCM.
//
// Everything here is a pure function of its arguments (apart from the secure random source)
// and may run on any number of connection threads at once. The per-connection channel state
// lives elsewhere and calls into this module.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/types.h>

#include "base/bytes.h"
#include "base/result.h"

namespace qv {

// A read-only view of bytes; a Bytes, a SecretBytes' bytes() or a std::array convert to it.
using ByteView = std::span<const std::uint8_t>;

// ---------------------------------------------------------------------------------------------
// Exact error texts of the secure channel.
inline constexpr std::string_view kQv1ErrBadPublicKey = "qv1: bad public key";
inline constexpr std::string_view kQv1ErrDegenerateECDH = "qv1: degenerate ECDH output";
inline constexpr std::string_view kQv1ErrBadPairingCode = "qv1: bad pairing code";
inline constexpr std::string_view kQv1ErrFieldTooLong = "qv1: transcript field too long";
inline constexpr std::string_view kQv1ErrFrameTooLong = "qv1: frame too long";
inline constexpr std::string_view kQv1ErrDecryptFailed = "qv1: decrypt failed";
inline constexpr std::string_view kQv1ErrCounterExhausted = "qv1: counter exhausted";

// ---------------------------------------------------------------------------------------------
// P-256 keys. Both holders own one reference to an OpenSSL key object; copies share it (the
// object is never modified after creation, so sharing across threads is safe). Private key
// material is freed (and cleansed by OpenSSL) when the last holder goes.

class PublicKey {
 public:
  PublicKey() = default;
  explicit PublicKey(EVP_PKEY* adopt) : k_(adopt) {}  // takes over one reference
  PublicKey(const PublicKey& o);
  PublicKey(PublicKey&& o) noexcept : k_(o.k_) { o.k_ = nullptr; }
  PublicKey& operator=(const PublicKey& o);
  PublicKey& operator=(PublicKey&& o) noexcept;
  ~PublicKey();

  bool valid() const { return k_ != nullptr; }
  EVP_PKEY* get() const { return k_; }

 private:
  EVP_PKEY* k_ = nullptr;
};

class PrivateKey {
 public:
  PrivateKey() = default;
  explicit PrivateKey(EVP_PKEY* adopt) : k_(adopt) {}  // takes over one reference
  PrivateKey(const PrivateKey& o);
  PrivateKey(PrivateKey&& o) noexcept : k_(o.k_) { o.k_ = nullptr; }
  PrivateKey& operator=(const PrivateKey& o);
  PrivateKey& operator=(PrivateKey&& o) noexcept;
  ~PrivateKey();

  bool valid() const { return k_ != nullptr; }
  EVP_PKEY* get() const { return k_; }
  // The public half as its own object (no private part), usable as an ECDH peer and with
  // qv1MarshalPublic; invalid when this holder is empty.
  PublicKey publicKey() const;

 private:
  EVP_PKEY* k_ = nullptr;
};

// A fresh key pair from the system's secure random source.
Result<PrivateKey> qv1GenerateKey();
// The key with the given 32-byte big-endian scalar d; fails unless 1 <= d < n (group order).
// The public point is computed from it. Used for the stored host identity.
Result<PrivateKey> qv1PrivateKeyFromScalar(ByteView scalar);
// The fixed 32-byte big-endian encoding of the private scalar (leading zeros kept); empty
// when the key holds no private part.
SecretBytes qv1PrivateScalar(const PrivateKey& key);
// Hex text -> bytes (each pair read as a two-digit hex number) -> qv1PrivateKeyFromScalar.
Result<PrivateKey> qv1PrivFromHex(std::string_view hex);

// ---------------------------------------------------------------------------------------------
// Primitives.

Bytes qv1SHA256(ByteView data);
// Cryptographically secure random bytes, or the random source's error.
Result<Bytes> qv1RandomBytes(std::size_t n);

// PRK = HMAC-SHA-256(key = salt, message = ikm); an empty salt is an empty key. 32 bytes.
Bytes hkdfExtract(ByteView salt, ByteView ikm);
// Exactly `length` bytes (none for length <= 0) of HKDF-Expand with a one-byte counter.
Bytes hkdfExpand(ByteView prk, ByteView info, std::int64_t length);
// HMAC-SHA-256, 32 bytes.
Bytes qv1HMAC(ByteView key, ByteView message);

// The 32-byte shared X coordinate; "qv1: bad public key" when the key agreement fails,
// "qv1: degenerate ECDH output" when the secret is all zero.
Result<SecretBytes> qv1ECDH(const PrivateKey& own, const PublicKey& peer);

// Strict: exactly one 91-byte SubjectPublicKeyInfo DER, id-ecPublicKey with prime256v1, an
// uncompressed point on the curve, nothing after it. Anything else: "qv1: bad public key".
Result<PublicKey> qv1ParsePublic(ByteView der);
// The 91-byte SubjectPublicKeyInfo DER of the key.
Result<Bytes> qv1MarshalPublic(const PublicKey& key);
Result<Bytes> qv1MarshalPublic(const PrivateKey& key);

// Lengths differ: false at once. Otherwise every byte pair is visited.
bool qv1ConstantTimeEqual(ByteView a, ByteView b);

// The fixed 26-byte header every 91-byte public key starts with.
inline constexpr std::uint8_t kQv1SpkiHeader[26] = {
    0x30, 0x59, 0x30, 0x13, 0x06, 0x07, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x02, 0x01,
    0x06, 0x08, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x03, 0x01, 0x07, 0x03, 0x42, 0x00};
inline constexpr std::size_t kQv1SpkiSize = 91;

// ---------------------------------------------------------------------------------------------
// Pairing code: 12 symbols of this alphabet, "XXXX-XXXX-XXXX", carrying a 60-bit value.

inline constexpr std::string_view kQv1CodeAlphabet = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";

// A fresh code text from 8 secure random bytes, or the random source's error unchanged.
Result<std::string> qv1GenerateCode();
// The display text of a 60-bit code value (bits above 60 are ignored).
std::string qv1FormatCode(std::uint64_t value);
// Upper-cases (Unicode simple mapping), reads I and L as 1 and O as 0, keeps only 0-9 and A-Z.
std::string qv1NormalizeCode(std::string_view text);
// CODE8: the code value as 8 bytes big-endian, or "qv1: bad pairing code".
Result<Bytes> qv1CodeBytes(std::string_view text);

// ---------------------------------------------------------------------------------------------
// Transcripts. Every field is a 2-byte big-endian length and its bytes; more than 65535
// bytes gives "qv1: transcript field too long".

Result<Bytes> lp(ByteView field);
Result<Bytes> lps(std::string_view text);

// Inputs of the pairing derivation. Views: they must outlive the call only.
struct PairingInput {
  std::string_view dev;        // the phone's device id
  std::string_view hid;        // the host id
  ByteView spkPhone;           // the phone's long-term key DER, as received
  std::string_view namePhone;  // the phone's display name
  ByteView spkHost;            // the host's long-term key DER (91 bytes)
  ByteView epkPhone;           // the phone's ephemeral key DER, as received
  ByteView epkHost;            // the host's ephemeral key DER (91 bytes)
  std::string_view nameHost;   // the host's display name
  ByteView z;                  // ECDH of the ephemeral keys
  ByteView code8;              // qv1CodeBytes of the live code
};

struct PairingResult {
  Bytes th;    // SHA-256 of the pairing transcript
  Bytes macP;  // the phone's proof, expected in "pair.conf"
  Bytes macH;  // the host's proof, sent in "pair.ok"
};

Result<PairingResult> qv1Pairing(const PairingInput& in);

// SHA-256 of "QV1-TAG" || lp(n) || lp(spkPhone).
Result<Bytes> qv1DeviceTag(ByteView n, ByteView spkPhone);

// Inputs of the session key schedule; the caller supplies the three shared secrets
// (named phone key first, host key second).
struct SessionInput {
  std::string_view dev;  // the matched phone's stored device id
  std::string_view hid;  // the host id
  ByteView spkPhone;     // the matched phone's stored long-term key DER
  ByteView spkHost;      // the host's long-term key DER
  ByteView epkPhone;     // the phone's ephemeral key DER, as received
  ByteView epkHost;      // the host's ephemeral key DER
  ByteView nPhone;       // the phone's nonce, as received
  ByteView nHost;        // the host's 16-byte nonce
  ByteView zee;          // phone ephemeral x host ephemeral
  ByteView zes;          // phone ephemeral x host long-term
  ByteView zse;          // phone long-term x host ephemeral
};

struct SessionKeys {
  SecretBytes kC2H;  // phone-to-host traffic key (the host's keyIn)
  SecretBytes kH2C;  // host-to-phone traffic key (the host's keyOut)
  Bytes macP;        // expected in "qv.conf"
  Bytes macH;        // sent in "qv.ok"
};

Result<SessionKeys> qv1Session(const SessionInput& in);

// ---------------------------------------------------------------------------------------------
// Sealed lines.

inline constexpr std::string_view kQv1PrefixPhoneToHost = "QVCH";
inline constexpr std::string_view kQv1PrefixHostToPhone = "QVHC";
// A direction whose counter has reached this value carries no more lines.
inline constexpr std::uint64_t kQv1CounterLimit = std::uint64_t{1} << 32;

// 12 bytes: the 4-byte direction prefix, then the counter big-endian.
Bytes qv1Nonce(std::string_view prefix, std::uint64_t counter);
// AES-256-GCM of the padded frame (4-byte length, message, zeros to a multiple of 64):
// ciphertext and 16-byte tag. "qv1: frame too long" past 2^32-1 message bytes.
Result<Bytes> qv1Seal(ByteView message, ByteView key, std::string_view prefix,
                      std::uint64_t counter);
// The message of a sealed frame, or "qv1: decrypt failed".
Result<Bytes> qv1Open(ByteView sealed, ByteView key, std::string_view prefix,
                      std::uint64_t counter);

// One line of an open session, with its direction's counter: refuses an exhausted counter
// ("qv1: counter exhausted"), seals and returns the base64 line text (without "\n"), and
// advances the counter only on success.
Result<std::string> qv1SealCounted(ByteView message, ByteView key, std::string_view prefix,
                                   std::uint64_t& counter);
// The mirror image for a received line text (without its terminator): exhausted counter,
// then base64 (failure: "qv1: decrypt failed"), then qv1Open; the counter advances only on
// success.
Result<Bytes> qv1OpenCounted(std::string_view line, ByteView key, std::string_view prefix,
                             std::uint64_t& counter);

// ---------------------------------------------------------------------------------------------
// Conformance self-test against the vector document built into the program.

struct qv1Vectors {
  struct HKDFCase {
    std::string Name, IKMHex, SaltHex, InfoHex;
    std::int64_t L = 0;
    std::string PRKHex, OKMHex;
  };
  struct PairingVectors {
    std::string Dev, Hid, NamePhone, NameHost, CodeText, Code8Hex, SpkPhoneB64, SpkHostB64,
        EpkPhoneB64, EpkHostB64, ZHex, THHex, PRKHex, MacPhoneB64, MacHostB64;
  };
  struct SessionVectors {
    std::string NPhoneB64, NHostB64, TagB64, ZeeHex, ZesHex, ZseHex, THHex, KP2HHex, KH2PHex,
        MacHostB64;
  };
  struct SealedLine {
    std::int64_t Counter = 0;
    std::string JSON, NonceHex, LineB64;
  };
  struct MustRejectVectors {
    std::string InvalidPointSPKIB64;
  };

  std::map<std::string, std::string> FixedKeys;
  std::vector<HKDFCase> HKDF;
  PairingVectors Pairing;
  SessionVectors Session;
  std::vector<SealedLine> SealedLines;
  MustRejectVectors MustReject;
};

// Reads the document; absent keys read as empty values, wrong types are an error.
Result<qv1Vectors> qv1DecodeVectors(std::string_view text);

// The outcome of running every check against one document, without logging.
struct SelfTestOutcome {
  bool passed = false;
  std::vector<std::string> failures;  // check names in order
  std::string logLine;                // the one line the self-test logs
};
SelfTestOutcome qv1SelfTestDocument(std::string_view documentText);

// The built-in vector document.
std::string_view qv1VectorDocument();

// Runs the checks on the built-in document and logs exactly one line; true when all passed.
bool qv1SelfTest();

}  // namespace qv
