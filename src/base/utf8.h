// UTF-8 helpers. Invalid input is never an error: each byte that does not start a valid
// sequence reads as one U+FFFD, as the phone protocol and the stored files require.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace qv {

inline constexpr char32_t kReplacementChar = 0xFFFD;

// Decodes the code point at s[pos]; sets `len` to the bytes it used (1 for an invalid byte,
// which yields U+FFFD). Surrogates and overlong forms are invalid.
char32_t decodeRune(std::string_view s, std::size_t pos, std::size_t& len);

// All code points of s, invalid bytes as U+FFFD each.
std::vector<char32_t> decodeRunes(std::string_view s);

void appendRune(std::string& out, char32_t cp);
std::string encodeRune(char32_t cp);

// s with every invalid byte replaced by U+FFFD.
std::string sanitizeUtf8(std::string_view s);

bool isValidUtf8(std::string_view s);

}  // namespace qv
