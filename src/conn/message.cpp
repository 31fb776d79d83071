/*
 * Decodes one line of JSON into a Msg in a single forward pass. The parser walks the top-level
 * object, looks each key up in a table that maps names to record members, and stores the value or,
 * for an unknown key, skips it. A syntax error stops the pass at once, while a value of the wrong
 * kind only sets a flag and parsing goes on. Both end in the same error, so a partly filled record
 * is not returned.
 */
#include "conn/message.h"

#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <optional>

#include "base/utf8.h"

namespace qv {
namespace {

enum class Kind { Text, Int, Bool, Float };

// Just the member pointer that matches `kind` is set. parseFieldValue picks the pointer by kind
// without a null check, so the two must agree; the helpers below ensure that.
struct FieldDesc {
  std::string_view key;
  Kind kind;
  std::string Msg::*text = nullptr;
  std::int64_t Msg::*integer = nullptr;
  bool Msg::*boolean = nullptr;
  double Msg::*real = nullptr;
};

constexpr FieldDesc textField(std::string_view k, std::string Msg::*m) { return {k, Kind::Text, m, nullptr, nullptr, nullptr}; }
constexpr FieldDesc intField(std::string_view k, std::int64_t Msg::*m) { return {k, Kind::Int, nullptr, m, nullptr, nullptr}; }
constexpr FieldDesc boolField(std::string_view k, bool Msg::*m) { return {k, Kind::Bool, nullptr, nullptr, m, nullptr}; }
constexpr FieldDesc realField(std::string_view k, double Msg::*m) { return {k, Kind::Float, nullptr, nullptr, nullptr, m}; }

// Keys must be lower case, because findField compares them with a folded key. The array size must
// equal the number of entries: a spare slot would have an empty key and null member pointers, and
// a "" key in the input would match it.
const std::array<FieldDesc, 29> kFields = {{
    textField("t", &Msg::T),       textField("c", &Msg::C),     textField("k", &Msg::K),
    textField("s", &Msg::S),       intField("del", &Msg::Del),  intField("b", &Msg::B),
    boolField("down", &Msg::Down), intField("dx", &Msg::Dx),    intField("dy", &Msg::Dy),
    intField("d", &Msg::D),        intField("mods", &Msg::Mods), textField("u", &Msg::U),
    textField("name", &Msg::Name), intField("v", &Msg::V),      textField("m", &Msg::M),
    realField("x", &Msg::X),       realField("y", &Msg::Y),     textField("p", &Msg::P),
    realField("rf", &Msg::Rf),     intField("dim", &Msg::Dim),  textField("col", &Msg::Col),
    intField("qv", &Msg::QV),      textField("dev", &Msg::Dev), textField("spk", &Msg::SPK),
    textField("epk", &Msg::EPK),   textField("tag", &Msg::Tag), textField("n", &Msg::N),
    textField("mac", &Msg::MAC),   textField("plat", &Msg::Plat),
}};

// Case-insensitive key matching folds ASCII letters, and also the two non-ASCII characters
// whose case family contains an ASCII letter: KELVIN SIGN (k) and LATIN SMALL LETTER LONG S (s).
std::optional<std::string> foldKey(std::string_view key) {
  std::string out;
  out.reserve(key.size());
  for (std::size_t i = 0; i < key.size();) {
    const unsigned char c = static_cast<unsigned char>(key[i]);
    if (c < 0x80) {
      out.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c));
      ++i;
      continue;
    }
    std::size_t len;
    const char32_t cp = decodeRune(key, i, len);
    if (cp == 0x212A) out.push_back('k');
    else if (cp == 0x017F) out.push_back('s');
    else return std::nullopt;  // cannot match any field name
    i += len;
  }
  return out;
}

// The exact pass comes first, so a key in its usual spelling needs no folded copy. "DX" misses
// there, folds to "dx" and matches on the second pass. Null means an unknown key, whose value the
// caller skips.
const FieldDesc* findField(std::string_view key) {
  for (const auto& f : kFields) {
    if (f.key == key) return &f;
  }
  const auto folded = foldKey(key);
  if (!folded) return nullptr;
  for (const auto& f : kFields) {
    if (f.key == *folded) return &f;
  }
  return nullptr;
}

// Counted from zero for each skipped value, so the outer message object is not included: 10000
// nested containers pass and the next one fails.
constexpr int kMaxDepth = 10000;

// pos_ is the shared cursor. Each parse method starts at it and leaves it just past what it
// consumed; a false return ends the whole parse, so callers need not restore it. An object serves
// for one run, since nothing resets its state.
class Parser {
 public:
  explicit Parser(std::string_view s) : s_(s) {}

  Result<Msg> run() {
    Msg msg;
    skipSpace();
    // A bare null is accepted and gives a Msg with its default values. Empty input fails, because
    // peek() then matches neither case.
    if (peekLiteral("null")) {
      pos_ += 4;
    } else if (peek() == '{') {
      if (!parseObject(msg)) return fail();
    } else {
      // Any other JSON value cannot fill the record; it is still checked for well-formedness
      // only to keep errors uniform.
      return fail();
    }
    skipSpace();
    // Anything but white space after the value fails the line, which also catches "nullx", as
    // peekLiteral does not check what follows the word.
    if (pos_ != s_.size() || typeError_) return fail();
    return msg;
  }

 private:
  static Error fail() { return Error{"qv: undecodable message"}; }

  // Returns NUL at the end of input. No grammar test accepts that character, so truncated input
  // fails like any unexpected character, without a separate bounds check.
  char peek() const { return pos_ < s_.size() ? s_[pos_] : '\0'; }
  bool atEnd() const { return pos_ >= s_.size(); }
  bool peekLiteral(std::string_view lit) const { return s_.substr(pos_, lit.size()) == lit; }

  void skipSpace() {
    while (pos_ < s_.size()) {
      const char c = s_[pos_];
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r') ++pos_;
      else break;
    }
  }

  bool parseObject(Msg& msg) {
    ++pos_;  // '{'
    skipSpace();
    if (peek() == '}') {
      ++pos_;
      return true;
    }
    // Each round reads one member. After a comma a new key must follow, so a trailing comma fails.
    // A repeated key overwrites the earlier value.
    while (true) {
      skipSpace();
      if (peek() != '"') return false;
      std::string key;
      if (!parseString(&key)) return false;
      skipSpace();
      if (peek() != ':') return false;
      ++pos_;
      skipSpace();
      const FieldDesc* field = findField(key);
      if (field == nullptr) {
        if (!skipValue()) return false;
      } else if (!parseFieldValue(msg, *field)) {
        return false;
      }
      skipSpace();
      if (peek() == ',') {
        ++pos_;
        continue;
      }
      if (peek() == '}') {
        ++pos_;
        return true;
      }
      return false;
    }
  }

  bool parseFieldValue(Msg& msg, const FieldDesc& f) {
    // Null fits every kind and leaves the member as it was: the default, or the value of an
    // earlier duplicate key.
    if (peekLiteral("null")) {
      pos_ += 4;
      return true;
    }
    const char c = peek();
    switch (f.kind) {
      case Kind::Text:
        if (c == '"') {
          std::string v;
          if (!parseString(&v)) return false;
          msg.*(f.text) = std::move(v);
          return true;
        }
        break;
      case Kind::Bool:
        if (peekLiteral("true")) {
          pos_ += 4;
          msg.*(f.boolean) = true;
          return true;
        }
        if (peekLiteral("false")) {
          pos_ += 5;
          msg.*(f.boolean) = false;
          return true;
        }
        break;
      case Kind::Int:
        if (c == '-' || (c >= '0' && c <= '9')) {
          std::string_view num;
          bool isInteger = false;
          if (!parseNumber(num, isInteger)) return false;
          std::int64_t v = 0;
          const auto [ptr, ec] = std::from_chars(num.data(), num.data() + num.size(), v);
          // The number must be written as an integer and fit in 64 bits. 1.0 and 1e3 are type
          // errors although their values are whole, and so is 9223372036854775808, one past the
          // maximum.
          if (!isInteger || ec != std::errc() || ptr != num.data() + num.size()) {
            typeError_ = true;
          } else {
            msg.*(f.integer) = v;
          }
          return true;
        }
        break;
      case Kind::Float:
        if (c == '-' || (c >= '0' && c <= '9')) {
          std::string_view num;
          bool isInteger = false;
          if (!parseNumber(num, isInteger)) return false;
          // strtod needs a terminated string, and num is only a view into the line.
          const std::string text(num);
          errno = 0;
          const double v = std::strtod(text.c_str(), nullptr);
          // A number too large for a double, such as 1e999, becomes infinite and is a type error.
          // One too small, such as 1e-999, is accepted as zero or nearly zero.
          if (std::isinf(v)) {
            typeError_ = true;
          } else {
            msg.*(f.real) = v;
          }
          return true;
        }
        break;
    }
    // Well-formed but of the wrong kind: the line fails, after checking the rest of it.
    typeError_ = true;
    return skipValue();
  }

  // Skips one JSON value without recursion (nesting is bounded by kMaxDepth).
  bool skipValue() {
    // depth equals the size of containers_ whenever a value has just been completed. For
    // {"a":[1,2]} it goes to 1 and 2, stays at 2 across the comma, then drops to 1 at the bracket
    // and 0 at the brace, which ends the skip.
    int depth = 0;
    while (true) {
      skipSpace();
      const char c = peek();
      if (c == '{' || c == '[') {
        if (++depth > kMaxDepth) return false;
        ++pos_;
        skipSpace();
        // An empty container is complete at once and is not pushed. This is the one place where a
        // closer may stand instead of an element, so [1,] fails: after the comma a value is
        // required.
        if (peek() == (c == '{' ? '}' : ']')) {
          ++pos_;
          --depth;
        } else {
          containers_.push_back(c);
          if (c == '{' && !parseKeyColon()) return false;
          continue;
        }
      } else if (c == '"') {
        if (!parseString(nullptr)) return false;
      } else if (peekLiteral("true")) {
        pos_ += 4;
      } else if (peekLiteral("false")) {
        pos_ += 5;
      } else if (peekLiteral("null")) {
        pos_ += 4;
      } else if (c == '-' || (c >= '0' && c <= '9')) {
        std::string_view num;
        bool isInteger;
        if (!parseNumber(num, isInteger)) return false;
      } else {
        return false;
      }
      // After a complete value: close containers or move to the next element.
      while (depth > 0) {
        skipSpace();
        const char open = containers_.back();
        const char close = open == '{' ? '}' : ']';
        if (peek() == ',') {
          ++pos_;
          if (open == '{' && !parseKeyColon()) return false;
          // Leaves only the closing loop; the outer loop then reads the next element.
          break;
        }
        if (peek() == close) {
          ++pos_;
          containers_.pop_back();
          --depth;
          continue;
        }
        return false;
      }
      if (depth == 0) return true;
    }
  }

  bool parseKeyColon() {
    skipSpace();
    if (peek() != '"' || !parseString(nullptr)) return false;
    skipSpace();
    if (peek() != ':') return false;
    ++pos_;
    return true;
  }

  // Follows the JSON grammar, with isInteger telling how the number is written, not its value. A
  // leading zero ends the integer part: for 01 the view holds just "0", and the caller then fails
  // on the leftover 1.
  bool parseNumber(std::string_view& out, bool& isInteger) {
    const std::size_t start = pos_;
    isInteger = true;
    if (peek() == '-') ++pos_;
    if (peek() == '0') {
      ++pos_;
    } else if (peek() >= '1' && peek() <= '9') {
      while (peek() >= '0' && peek() <= '9') ++pos_;
    } else {
      return false;
    }
    if (peek() == '.') {
      isInteger = false;
      ++pos_;
      if (!(peek() >= '0' && peek() <= '9')) return false;
      while (peek() >= '0' && peek() <= '9') ++pos_;
    }
    if (peek() == 'e' || peek() == 'E') {
      isInteger = false;
      ++pos_;
      if (peek() == '+' || peek() == '-') ++pos_;
      if (!(peek() >= '0' && peek() <= '9')) return false;
      while (peek() >= '0' && peek() <= '9') ++pos_;
    }
    out = s_.substr(start, pos_ - start);
    return true;
  }

  static int hexVal(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  // Reads exactly four hex digits, so "00e9" gives 0xE9. The cursor and `out` change only on
  // success.
  bool parseHex4(char32_t& out) {
    if (pos_ + 4 > s_.size()) return false;
    char32_t v = 0;
    for (int i = 0; i < 4; ++i) {
      const int h = hexVal(s_[pos_ + i]);
      if (h < 0) return false;
      v = v << 4 | static_cast<char32_t>(h);
    }
    pos_ += 4;
    out = v;
    return true;
  }

  // Parses a string at pos_ (a '"'); appends its value to *out when out is set.
  bool parseString(std::string* out) {
    ++pos_;
    while (true) {
      if (atEnd()) return false;
      const unsigned char c = static_cast<unsigned char>(s_[pos_]);
      if (c == '"') {
        ++pos_;
        return true;
      }
      // Raw control characters, a tab or line feed included, must be escaped inside a string.
      if (c < 0x20) return false;
      if (c == '\\') {
        ++pos_;
        if (atEnd()) return false;
        const char e = s_[pos_++];
        char simple = 0;
        switch (e) {
          case '"': simple = '"'; break;
          case '\\': simple = '\\'; break;
          case '/': simple = '/'; break;
          case 'b': simple = '\b'; break;
          case 'f': simple = '\f'; break;
          case 'n': simple = '\n'; break;
          case 'r': simple = '\r'; break;
          case 't': simple = '\t'; break;
          case 'u': {
            char32_t cp;
            if (!parseHex4(cp)) return false;
            if (cp >= 0xD800 && cp < 0xDC00) {
              // A high surrogate pairs only with an escaped low surrogate that follows.
              char32_t lo = 0;
              const std::size_t save = pos_;
              if (s_.substr(pos_, 2) == "\\u") {
                pos_ += 2;
                if (!parseHex4(lo)) return false;
                if (lo >= 0xDC00 && lo < 0xE000) {
                  cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
                } else {
                  cp = kReplacementChar;
                  pos_ = save;  // the second escape is read on its own
                }
              } else {
                cp = kReplacementChar;
              }
            } else if (cp >= 0xDC00 && cp < 0xE000) {
              cp = kReplacementChar;
            }
            if (out) appendRune(*out, cp);
            // Continues the outer while loop, passing over the push of `simple`, which is still
            // zero here.
            continue;
          }
          default:
            return false;
        }
        if (out) out->push_back(simple);
        continue;
      }
      if (c < 0x80) {
        if (out) out->push_back(static_cast<char>(c));
        ++pos_;
        continue;
      }
      std::size_t len;
      const char32_t cp = decodeRune(s_, pos_, len);
      if (out) {
        // A length of 1 marks a malformed byte, which is replaced. A replacement character
        // properly encoded in the input takes three bytes and is copied like other text.
        if (cp == kReplacementChar && len == 1) appendRune(*out, kReplacementChar);
        else out->append(s_.substr(pos_, len));
      }
      pos_ += len;
    }
  }

  std::string_view s_;
  std::size_t pos_ = 0;
  // Once set it stays set, so later good fields cannot rescue the line.
  bool typeError_ = false;
  // The open brackets of the value being skipped, innermost last. A successful skip leaves it
  // empty for the next one.
  std::string containers_;
};

}  // namespace

// The parser views `line` only during this call; the text in the result is copied into the
// record's own strings.
Result<Msg> decodeMessage(std::string_view line) { return Parser(line).run(); }

}  // namespace qv
