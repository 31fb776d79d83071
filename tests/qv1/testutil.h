// Small helpers shared by the secure-channel tests.
#pragma once

#include <filesystem>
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

// A published vector file, or nothing when the shared test data is not next to the checkout.
inline std::optional<nlohmann::json> testdata(const std::string& rel) {
  const std::string path = std::string(QV_TESTDATA_DIR) + "/" + rel;
  if (!std::filesystem::exists(path)) return std::nullopt;
  return nlohmann::json::parse(readFile(path));
}

#define QV_TESTDATA_OR_SKIP(var, rel)                                                       \
  auto var##_opt = ::qv::test::testdata(rel);                                               \
  if (!var##_opt) GTEST_SKIP() << "published vectors not found: " QV_TESTDATA_DIR "/" rel; \
  const nlohmann::json& var = *var##_opt

}  // namespace qv::test
