// The public-key parser: only a well-formed P-256 SubjectPublicKeyInfo is accepted, and what
// it accepts encodes back to exactly the same 91 bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "qv1/qv1.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto key = qv::qv1ParsePublic(qv::ByteView(data, size));
  if (!key) return 0;
  if (size != 91) std::abort();
  auto der = qv::qv1MarshalPublic(*key);
  if (!der || *der != qv::Bytes(data, data + size)) std::abort();
  return 0;
}
