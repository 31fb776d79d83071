// Byte strings and their text codecs: standard padded base64 and lowercase hexadecimal.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace qv {

using Bytes = std::vector<std::uint8_t>;

inline Bytes toBytes(std::string_view s) { return Bytes(s.begin(), s.end()); }
inline std::string toString(const Bytes& b) { return std::string(b.begin(), b.end()); }

// Standard alphabet with "=" padding.
std::string base64Encode(const std::uint8_t* data, std::size_t len);
inline std::string base64Encode(const Bytes& b) { return base64Encode(b.data(), b.size()); }

// Outcome of a strict decode. On failure `bytes` holds what was decoded before the error
// and `error` reads "illegal base64 data at input byte N".
struct Base64Decoded {
  Bytes bytes;
  Status error;
};
Base64Decoded base64DecodeDetailed(std::string_view text);
Result<Bytes> base64Decode(std::string_view text);

std::string hexEncode(const std::uint8_t* data, std::size_t len);
inline std::string hexEncode(const Bytes& b) { return hexEncode(b.data(), b.size()); }
// Each pair of characters must read as a two-digit hexadecimal number (either case);
// an odd length or a bad pair fails with "encoding/hex: invalid byte" style text.
Result<Bytes> hexDecode(std::string_view text);

// Overwrites the bytes with zeros in a way the compiler cannot drop, then empties the vector.
void wipe(Bytes& b);
void wipe(std::string& s);

// A byte buffer that is wiped when it is dropped: key material and derived secrets.
class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(Bytes b) : b_(std::move(b)) {}
  SecretBytes(const SecretBytes& o) : b_(o.b_) {}
  SecretBytes(SecretBytes&& o) noexcept : b_(std::move(o.b_)) { o.b_.clear(); }
  SecretBytes& operator=(const SecretBytes& o) {
    if (this != &o) { wipe(b_); b_ = o.b_; }
    return *this;
  }
  SecretBytes& operator=(SecretBytes&& o) noexcept {
    if (this != &o) { wipe(b_); b_ = std::move(o.b_); o.b_.clear(); }
    return *this;
  }
  ~SecretBytes() { wipe(b_); }

  const Bytes& bytes() const { return b_; }
  Bytes& bytes() { return b_; }
  const std::uint8_t* data() const { return b_.data(); }
  std::size_t size() const { return b_.size(); }
  bool empty() const { return b_.empty(); }

 private:
  Bytes b_;
};

}  // namespace qv
