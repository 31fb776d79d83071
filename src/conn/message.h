// The message record every received line decodes into, whatever its type.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace qv {

struct Msg {
  std::string T;
  std::string C;
  std::string K;
  std::string S;
  std::int64_t Del = 0;
  std::int64_t B = 0;
  bool Down = false;
  std::int64_t Dx = 0;
  std::int64_t Dy = 0;
  std::int64_t D = 0;
  std::int64_t Mods = 0;
  std::string U;
  std::string Name;
  std::int64_t V = 0;
  std::string M;
  double X = 0;
  double Y = 0;
  std::string P;
  double Rf = 0;
  std::int64_t Dim = 0;
  std::string Col;
  std::int64_t QV = 0;
  std::string Dev;
  std::string SPK;
  std::string EPK;
  std::string Tag;
  std::string N;
  std::string MAC;
  std::string Plat;
};

// Decodes one line (one JSON object, or null, surrounded by nothing but white space).
// Keys match fields exactly first, then regardless of letter case; a later duplicate wins;
// null leaves a field as it is; a value of the wrong kind fails the whole line; invalid
// UTF-8 inside strings reads as U+FFFD. Never throws.
Result<Msg> decodeMessage(std::string_view line);

}  // namespace qv
