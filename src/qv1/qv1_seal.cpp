// Sealed lines: the padded frame inside AES-256-GCM, the counter nonce and the line text.
#include <algorithm>
#include <array>
#include <cstring>
#include <memory>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include "qv1/qv1.h"

namespace qv {
namespace {

constexpr std::size_t kTagSize = 16;
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kBlock = 64;
constexpr std::uint64_t kMaxMessage = 0xFFFFFFFFull;

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtxPtr = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

// Fetched once: an implicit fetch on every line would cost more than the encryption.
const EVP_CIPHER* aes256gcm() {
  static EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  return cipher;
}

Error cipherError(std::string_view what) {
  ERR_clear_error();
  return Error{"qv1: " + std::string(what)};
}

Error decryptFailed() { return Error{std::string(kQv1ErrDecryptFailed)}; }

// The key check the cipher layer makes; session keys always pass.
Status checkKey(ByteView key) {
  if (key.size() != 32) return Error{"qv1: invalid key size " + std::to_string(key.size())};
  return std::nullopt;
}

// EVP takes int lengths: feed long frames in pieces (the cipher's direction is set by init).
bool update(EVP_CIPHER_CTX* ctx, std::uint8_t* out, const std::uint8_t* in, std::size_t len,
            std::size_t& written) {
  constexpr std::size_t kPiece = std::size_t{1} << 30;
  written = 0;
  for (std::size_t off = 0; off < len; off += kPiece) {
    const std::size_t piece = std::min(kPiece, len - off);
    int n = 0;
    if (EVP_CipherUpdate(ctx, out + written, &n, in + off, static_cast<int>(piece)) != 1) return false;
    written += static_cast<std::size_t>(n);
  }
  return true;
}

using NonceBytes = std::array<std::uint8_t, kNonceSize>;

// The nonce on the stack: sealing a line allocates nothing it does not hand back.
NonceBytes nonceBytes(std::string_view prefix, std::uint64_t counter) {
  NonceBytes nonce{};
  for (std::size_t i = 0; i < 4 && i < prefix.size(); ++i)
    nonce[i] = static_cast<std::uint8_t>(prefix[i]);
  for (std::size_t i = 0; i < 8; ++i)
    nonce[4 + i] = static_cast<std::uint8_t>(counter >> (56 - 8 * i));
  return nonce;
}

}  // namespace

Bytes qv1Nonce(std::string_view prefix, std::uint64_t counter) {
  const NonceBytes n = nonceBytes(prefix, counter);
  return Bytes(n.begin(), n.end());
}

Result<Bytes> qv1Seal(ByteView message, ByteView key, std::string_view prefix,
                      std::uint64_t counter) {
  if (message.size() > kMaxMessage) return Error{std::string(kQv1ErrFrameTooLong)};
  if (Status s = checkKey(key)) return *s;
  const std::size_t frameLen = (4 + message.size() + kBlock - 1) / kBlock * kBlock;
  // The frame is built in place in the output buffer and encrypted there.
  Bytes out(frameLen + kTagSize, 0);
  const auto len = static_cast<std::uint32_t>(message.size());
  out[0] = static_cast<std::uint8_t>(len >> 24);
  out[1] = static_cast<std::uint8_t>(len >> 16);
  out[2] = static_cast<std::uint8_t>(len >> 8);
  out[3] = static_cast<std::uint8_t>(len);
  std::copy(message.begin(), message.end(), out.begin() + 4);

  const NonceBytes nonce = nonceBytes(prefix, counter);
  CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  std::size_t done = 0;
  int fin = 0;
  if (!ctx || !aes256gcm() ||
      EVP_EncryptInit_ex2(ctx.get(), aes256gcm(), key.data(), nonce.data(), nullptr) != 1 ||
      !update(ctx.get(), out.data(), out.data(), frameLen, done) ||
      EVP_EncryptFinal_ex(ctx.get(), out.data() + done, &fin) != 1 ||
      done + static_cast<std::size_t>(fin) != frameLen ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, out.data() + frameLen) != 1) {
    wipe(out);
    return cipherError("encryption failed");
  }
  return out;
}

Result<Bytes> qv1Open(ByteView sealed, ByteView key, std::string_view prefix,
                      std::uint64_t counter) {
  if (Status s = checkKey(key)) return *s;
  if (sealed.size() < kTagSize) return decryptFailed();
  const std::size_t ctLen = sealed.size() - kTagSize;
  const NonceBytes nonce = nonceBytes(prefix, counter);
  Bytes plain(ctLen);
  // OpenSSL copies the expected tag; the pointer is not written through.
  void* tag = const_cast<std::uint8_t*>(sealed.data() + ctLen);
  CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  std::size_t done = 0;
  int fin = 0;
  if (!ctx || !aes256gcm() ||
      EVP_DecryptInit_ex2(ctx.get(), aes256gcm(), key.data(), nonce.data(), nullptr) != 1 ||
      !update(ctx.get(), plain.data(), sealed.data(), ctLen, done) ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), plain.data() + done, &fin) != 1) {
    ERR_clear_error();
    wipe(plain);
    return decryptFailed();
  }
  if (plain.size() < 4) {
    wipe(plain);
    return decryptFailed();
  }
  const std::uint64_t len = (std::uint64_t{plain[0]} << 24) | (std::uint64_t{plain[1]} << 16) |
                            (std::uint64_t{plain[2]} << 8) | plain[3];
  if (len > plain.size() - 4) {
    wipe(plain);
    return decryptFailed();
  }
  // The message is moved to the front of the same buffer; padding after it is not checked,
  // only the length field says where the message ends. The dropped tail is wiped first.
  std::memmove(plain.data(), plain.data() + 4, static_cast<std::size_t>(len));
  OPENSSL_cleanse(plain.data() + len, plain.size() - static_cast<std::size_t>(len));
  plain.resize(static_cast<std::size_t>(len));
  return plain;
}

Result<std::string> qv1SealCounted(ByteView message, ByteView key, std::string_view prefix,
                                   std::uint64_t& counter) {
  if (counter >= kQv1CounterLimit) return Error{std::string(kQv1ErrCounterExhausted)};
  Result<Bytes> sealed = qv1Seal(message, key, prefix, counter);
  if (!sealed) return sealed.error();
  ++counter;
  return base64Encode(sealed.value());
}

Result<Bytes> qv1OpenCounted(std::string_view line, ByteView key, std::string_view prefix,
                             std::uint64_t& counter) {
  if (counter >= kQv1CounterLimit) return Error{std::string(kQv1ErrCounterExhausted)};
  Result<Bytes> sealed = base64Decode(line);
  if (!sealed) return decryptFailed();
  Result<Bytes> message = qv1Open(sealed.value(), key, prefix, counter);
  if (!message) return message.error();
  ++counter;
  return message;
}

}  // namespace qv
