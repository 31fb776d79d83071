// Small helpers shared by the secure-channel tests.
#pragma once

#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/bytes.h"

namespace qv::test {

inline Bytes hex(std::string_view h) {
  Result<Bytes> r = hexDecode(h);
  EXPECT_TRUE(r.ok()) << "bad hex in test data: " << h;
  return r ? r.value() : Bytes{};
}

inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The published vectors (RFC 5869, Wycheproof) as extracted into the project's test data,
// by their file name in the published set, e.g. "wycheproof/hkdf_sha256_test.json".
inline const nlohmann::json& publishedVectors(const std::string& rel) {
  static const nlohmann::json all = nlohmann::json::parse(readFile(QV_PUBLISHED_VECTORS));
  return all.at(rel);
}

}  // namespace qv::test
