/*
 * Writes flat JSON objects. encodeFrame walks the frame in its own iteration order and sends keys
 * and string values through appendJsonString, which appends to the caller's buffer; other values
 * are written as decimal integers. ASCII is escaped byte by byte, and longer sequences are decoded
 * first so that malformed input still gives valid UTF-8.
 */
#include "base/json.h"

#include "base/utf8.h"

namespace qv {

void appendJsonString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (std::size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '<': case '>': case '&':
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
          break;
        default:
          if (c < 0x20) {
            out += "\\u00";
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0xF]);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    std::size_t len;
    const char32_t cp = decodeRune(s, i, len);
    // A length of 1 marks an undecodable byte, since a genuine U+FFFD takes three bytes. Each such
    // byte is replaced by U+FFFD, and the loop moves on by one.
    if (cp == kReplacementChar && len == 1) {
      out += "\xEF\xBF\xBD";
    } else if (cp == 0x2028) {
      // The two Unicode line separators are legal in JSON, but older JavaScript does not accept
      // them inside string literals.
      out += "\\u2028";
    } else if (cp == 0x2029) {
      out += "\\u2029";
    } else {
      out.append(s.substr(i, len));
    }
    i += len;
  }
  out.push_back('"');
}

std::string jsonString(std::string_view s) {
  std::string out;
  appendJsonString(out, s);
  return out;
}

std::string encodeFrame(const Frame& frame) {
  std::string out = "{";
  bool first = true;
  for (const auto& [key, value] : frame) {
    if (!first) out.push_back(',');
    first = false;
    appendJsonString(out, key);
    out.push_back(':');
    if (const auto* s = std::get_if<std::string>(&value)) {
      appendJsonString(out, *s);
    } else {
      out += std::to_string(std::get<std::int64_t>(value));
    }
  }
  out.push_back('}');
  return out;
}

}  // namespace qv
