// JSON text the host writes: compact, keys in ascending byte order, and the HTML-safe
// escapes the phone app and the stored files expect.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <variant>

namespace qv {

// Appends s as a JSON string literal: \" \\ \b \f \n \r \t, other control characters as
// \u00XX (lower-case hex), "<" ">" "&" as \u003c \u003e \u0026, U+2028 and U+2029 as
// \u2028 \u2029, and every invalid UTF-8 byte as U+FFFD.
void appendJsonString(std::string& out, std::string_view s);
std::string jsonString(std::string_view s);

// One outgoing frame: text or integer members. std::map keeps the keys in byte order.
using FrameValue = std::variant<std::string, std::int64_t>;
using Frame = std::map<std::string, FrameValue>;

// Compact JSON text of a frame, members in ascending byte order of their keys.
std::string encodeFrame(const Frame& frame);

}  // namespace qv
