/*
 * Converts between moments, calendar fields and RFC 3339 text, and between paired-device records
 * and JSON text. Formatting runs through civilOf, which applies the carried offset, and then the
 * datePart, clockPart and zonePart pieces; parsing goes back through daysFromCivil and subtracts
 * the offset. encodeDevices writes JSON by hand, while decodeDevices first passes the text through
 * tolerantJson, then the JSON parser, then parseRfc3339 for each date. The only shared state is
 * the replaceable wall clock and its mutex, used by currentTime and setWallClockForTest.
 */
#include "identity/registry.h"

#include <time.h>

#include <cstdio>
#include <mutex>
#include <nlohmann/json.hpp>
#include <utility>

#include "base/json.h"

namespace qv {
namespace {

// Proleptic Gregorian calendar <-> days since 1970-01-01 (valid far beyond years 0..9999).
std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, so a leap day falls at the year's end; January and February
  // belong to the year before. 1970-01-01 becomes year 1969, era 4, yoe 369, doy 306 and doe
  // 135080, and 4 * 146097 + 135080 - 719468 is 0.
  y -= m <= 2;
  // Division truncates toward zero, so negative years are shifted first to round down: -1 gives
  // era -1 and yoe 399, which keeps the unsigned value in 0..399.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

struct Civil {
  std::int64_t year;
  unsigned month, day, hour, minute, second;
};

std::int64_t floorDiv(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  // Steps down when truncation rounded a negative quotient up: -1 / 86400 is 0 with a remainder,
  // so the result is -1.
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

Civil civilOf(const dateTime& t) {
  // Adding the offset first makes every field below local time, the date included.
  const std::int64_t local = t.unixSeconds + t.offsetSeconds;
  const std::int64_t days = floorDiv(local, 86400);
  // With floored days this stays in 0..86399 before 1970 too: local -1 is day -1, second 86399, or
  // 23:59:59.
  const std::int64_t secs = local - days * 86400;
  const std::int64_t z = days + 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // Takes out the leap days so that the last day of a cycle stays in its year: doe 146096 gives
  // (146096 - 100 + 4 - 1) / 365 = 399, not 400.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  // Undoes the March-based year: mp 10 and 11 are January and February, which belong to the next
  // calendar year.
  const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2);
  return Civil{y, m, d, static_cast<unsigned>(secs / 3600), static_cast<unsigned>(secs / 60 % 60),
               static_cast<unsigned>(secs % 60)};
}

bool isLeap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

unsigned daysIn(unsigned month, std::int64_t year) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2 && isLeap(year)) return 29;
  // The month must be 1..12, or this reads outside the table; parseRfc3339 checks it before
  // calling.
  return kDays[month - 1];
}

std::string datePart(const Civil& c) {
  char buf[48];
  std::snprintf(buf, sizeof buf, "%04lld-%02u-%02u", static_cast<long long>(c.year), c.month,
                c.day);
  return buf;
}

std::string clockPart(const Civil& c) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02u:%02u:%02u", c.hour, c.minute, c.second);
  return buf;
}

// "Z" for a zero offset, else "+HH:MM" / "-HH:MM" (seconds of an offset are not written).
std::string zonePart(std::int32_t offset) {
  if (offset == 0) return "Z";
  char sign = '+';
  std::int64_t minutes = offset / 60;
  // The offset is tested as well because -59..-1 seconds divide to zero minutes and would lose
  // their sign. An offset of -5400 gives -90 minutes, then 90 with the sign kept apart: "-01:30".
  if (minutes < 0 || offset < 0) {
    sign = '-';
    minutes = -minutes;
  }
  char buf[16];
  std::snprintf(buf, sizeof buf, "%c%02lld:%02lld", sign, static_cast<long long>(minutes / 60),
                static_cast<long long>(minutes % 60));
  return buf;
}

std::mutex& wallClockMutex() {
  static std::mutex mu;
  return mu;
}

// Hold wallClockMutex while reading or replacing this function. Empty means the real clock.
std::function<wallInstant()>& wallClockOverride() {
  static std::function<wallInstant()> fn;
  return fn;
}

// Reads exactly n decimal digits and refuses when the text is too short. On failure `value` may
// hold a partial number.
bool digitsAt(std::string_view s, std::size_t pos, std::size_t n, unsigned& value) {
  if (pos + n > s.size()) return false;
  value = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    value = value * 10 + static_cast<unsigned>(s[i] - '0');
  }
  return true;
}

// Writes its own leading comma, so another member must come before it. `ok` is only ever cleared,
// so one failure survives later calls, and a failed date appends nothing.
void appendDateTimeMember(std::string& out, const char* key, const dateTime& t, bool& ok) {
  auto text = formatRfc3339(t);
  if (!text) {
    ok = false;
    return;
  }
  out += ",\"";
  out += key;
  out += "\":\"";
  out += *text;  // RFC 3339 text needs no escaping
  out += '"';
}

// Reads one optional text member: absent or null leaves `field` empty.
bool readText(const nlohmann::json& obj, const char* key, std::string& field) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  field = it->get_ref<const std::string&>();
  return true;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code unit of a "\uXXXX" escape starting at `at`, or -1.
long escapedUnit(std::string_view s, std::size_t at) {
  // The length test comes first because tolerantJson may pass a position past the end when it
  // looks for the second half of a pair.
  if (at + 6 > s.size() || s[at] != '\\' || s[at + 1] != 'u') return -1;
  long unit = 0;
  for (std::size_t k = at + 2; k < at + 6; ++k) {
    const int h = hexValue(s[k]);
    if (h < 0) return -1;
    unit = unit * 16 + h;
  }
  return unit;
}

// The length of a number that follows the JSON grammar, starting at `at`; 0 when none does.
std::size_t jsonNumberLength(std::string_view s, std::size_t at) {
  std::size_t i = at;
  if (i < s.size() && s[i] == '-') ++i;
  if (i >= s.size() || !isDigit(s[i])) return 0;
  // A leading zero ends the integer part. "012" is therefore seen as two numbers and becomes "00",
  // which the parser still refuses.
  if (s[i] == '0') {
    ++i;
  } else {
    while (i < s.size() && isDigit(s[i])) ++i;
  }
  if (i < s.size() && s[i] == '.') {
    if (++i >= s.size() || !isDigit(s[i])) return 0;
    while (i < s.size() && isDigit(s[i])) ++i;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (i >= s.size() || !isDigit(s[i])) return 0;
    while (i < s.size() && isDigit(s[i])) ++i;
  }
  return i - at;
}

// JSON text may hold numbers beyond any double (1e400) and escapes of lone surrogates
// ("\ud800"); both are valid JSON that the document parser refuses. The registry stores
// neither: no known field is a number, and a text field decodes a lone surrogate as U+FFFD.
// So every well-formed number becomes 0 and every lone surrogate escape U+FFFD before
// parsing; whatever does not follow the grammar is left alone for the parser to refuse.
std::string tolerantJson(std::string_view s) {
  std::string out;
  // Each replacement is as long as the text it stands for or shorter, so the output never outgrows
  // this.
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    const char c = s[i];
    // Strings are walked separately so that digits inside them are not rewritten as numbers.
    if (c == '"') {
      out += c;
      ++i;
      while (i < s.size() && s[i] != '"') {
        if (s[i] != '\\' || i + 1 >= s.size()) {
          out += s[i++];
          continue;
        }
        const long unit = escapedUnit(s, i);
        if (unit >= 0xD800 && unit <= 0xDBFF) {
          const long low = escapedUnit(s, i + 6);
          if (low >= 0xDC00 && low <= 0xDFFF) {
            out.append(s.substr(i, 12));
            i += 12;
          } else {
            out += "\\ufffd";
            i += 6;
          }
        } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
          out += "\\ufffd";
          i += 6;
        } else {
          // Both characters are taken at once so that an escaped quote does not end the string and
          // an escaped backslash before "ud800" is not read as the start of an escape.
          out.append(s.substr(i, 2));  // any other escape: the parser judges it
          i += 2;
        }
      }
      // An unterminated string gets no closing quote, so the parser refuses it.
      if (i < s.size()) out += s[i++];
    } else if (c == '-' || isDigit(c)) {
      const std::size_t n = jsonNumberLength(s, i);
      if (n == 0) {
        out += c;
        ++i;
      } else {
        out += '0';
        i += n;
      }
    } else {
      out += c;
      ++i;
    }
  }
  return out;
}

}  // namespace

dateTime localTimeAt(std::int64_t unixSeconds, std::int32_t nanos) {
  dateTime t;
  t.unixSeconds = unixSeconds;
  t.nanos = nanos;
  const time_t when = static_cast<time_t>(unixSeconds);
  struct tm tm {};
  // The offset includes daylight saving at that moment. If the conversion fails, it stays 0 and
  // the time is written as UTC.
  if (localtime_r(&when, &tm) != nullptr) t.offsetSeconds = static_cast<std::int32_t>(tm.tm_gmtoff);
  return t;
}

dateTime currentTime() {
  std::function<wallInstant()> clock;
  {
    // The function is copied under the lock and called after it is released, so a clock that
    // itself calls setWallClockForTest does not deadlock.
    std::lock_guard lock(wallClockMutex());
    clock = wallClockOverride();
  }
  if (clock) {
    const wallInstant now = clock();
    return localTimeAt(now.seconds, now.nanos);
  }
  struct timespec ts {};
  clock_gettime(CLOCK_REALTIME, &ts);
  return localTimeAt(ts.tv_sec, static_cast<std::int32_t>(ts.tv_nsec));
}

void setWallClockForTest(std::function<wallInstant()> clock) {
  std::lock_guard lock(wallClockMutex());
  wallClockOverride() = std::move(clock);
}

Result<std::string> formatRfc3339(const dateTime& t) {
  const Civil c = civilOf(t);
  // The local year counts, not the UTC one: 9999-12-31T23:30:00Z carried at +01:00 falls in year
  // 10000 and fails.
  if (c.year < 0 || c.year > 9999) return Error{"year outside of range [0,9999]"};
  std::string out = datePart(c);
  out += 'T';
  out += clockPart(c);
  if (t.nanos != 0) {
    char frac[16];
    // Padding to nine digits keeps the place value: 50000000 becomes "050000000" and is written as
    // ".05".
    std::snprintf(frac, sizeof frac, "%09d", static_cast<int>(t.nanos));
    std::string digits = frac;
    while (!digits.empty() && digits.back() == '0') digits.pop_back();
    out += '.';
    out += digits;
  }
  out += zonePart(t.offsetSeconds);
  return out;
}

std::string formatRfc3339Seconds(const dateTime& t) {
  const Civil c = civilOf(t);
  return datePart(c) + "T" + clockPart(c) + zonePart(t.offsetSeconds);
}

std::string formatDate(const dateTime& t) { return datePart(civilOf(t)); }

Result<dateTime> parseRfc3339(std::string_view s) {
  const Error bad{"bad RFC 3339 date-time"};
  unsigned year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  // The size test precedes the direct indexing, which reaches up to s[16].
  if (!digitsAt(s, 0, 4, year) || s.size() < 19 || s[4] != '-' || !digitsAt(s, 5, 2, month) ||
      s[7] != '-' || !digitsAt(s, 8, 2, day) || (s[10] != 'T' && s[10] != 't') || !digitsAt(s, 11, 2, hour) ||
      s[13] != ':' || !digitsAt(s, 14, 2, minute) || s[16] != ':' ||
      !digitsAt(s, 17, 2, second)) {
    return bad;
  }
  // The month is checked before daysIn uses it as an index. A leap second written as 60 is
  // refused.
  if (month < 1 || month > 12 || day < 1 || day > daysIn(month, year) || hour > 23 ||
      minute > 59 || second > 59) {
    return bad;
  }
  std::size_t pos = 19;
  std::int32_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    std::size_t n = 0;
    // The first digit is worth 100000000 ns, so ".25" adds 200000000 and 50000000.
    std::int64_t scale = 100'000'000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Digits beyond nanoseconds are accepted and dropped.
      if (n < 9) nanos += static_cast<std::int32_t>((s[pos] - '0') * scale);
      scale /= 10;
      ++pos;
      ++n;
    }
    if (n == 0) return bad;
  }
  std::int32_t offset = 0;
  // The zone must be the whole remainder, so trailing text is refused, and so is a missing zone.
  const std::string_view zone = s.substr(pos);
  if (zone == "Z" || zone == "z") {
    offset = 0;
  } else {
    unsigned oh = 0, om = 0;
    if (zone.size() != 6 || (zone[0] != '+' && zone[0] != '-') || !digitsAt(zone, 1, 2, oh) ||
        zone[3] != ':' || !digitsAt(zone, 4, 2, om) || oh > 23 || om > 59) {
      return bad;
    }
    offset = static_cast<std::int32_t>((oh * 60 + om) * 60);
    if (zone[0] == '-') offset = -offset;
  }
  dateTime t;
  const std::int64_t local =
      daysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second;
  // The text gives local time, so the offset comes off: 1970-01-01T01:00:00+01:00 is 3600 - 3600 =
  // 0.
  t.unixSeconds = local - offset;
  t.nanos = nanos;
  t.offsetSeconds = offset;
  return t;
}

Result<std::string> encodeDevices(const std::vector<pairedDevice>& devices, bool asNull) {
  if (devices.empty()) return std::string(asNull ? "null" : "[]");
  std::string out = "[";
  bool ok = true;
  for (std::size_t i = 0; i < devices.size(); ++i) {
    const pairedDevice& d = devices[i];
    if (i > 0) out += ',';
    out += "{\"dev\":";
    appendJsonString(out, d.Dev);
    out += ",\"spk\":";
    appendJsonString(out, d.SPK);
    out += ",\"name\":";
    appendJsonString(out, d.Name);
    out += ",\"platform\":";
    appendJsonString(out, d.Platform);
    appendDateTimeMember(out, "pairedAt", d.PairedAt, ok);
    if (d.LastSeen) appendDateTimeMember(out, "lastSeen", *d.LastSeen, ok);
    // Returns before the text is finished, so a caller never gets a list with a date missing.
    if (!ok) return Error{"year outside of range [0,9999]"};
    out += '}';
  }
  out += ']';
  return out;
}

std::optional<std::vector<pairedDevice>> decodeDevices(std::string_view text) {
  try {
    const nlohmann::json doc =
        nlohmann::json::parse(tolerantJson(text), nullptr, /*allow_exceptions=*/false);
    // With exceptions turned off, bad syntax arrives as a discarded value.
    if (doc.is_discarded()) return std::nullopt;
    std::vector<pairedDevice> out;
    // Null is a valid empty registry, distinct from the nullopt given for unreadable text.
    if (doc.is_null()) return out;
    if (!doc.is_array()) return std::nullopt;
    out.reserve(doc.size());
    for (const auto& item : doc) {
      if (!item.is_object()) return std::nullopt;
      pairedDevice d;
      if (!readText(item, "dev", d.Dev) || !readText(item, "spk", d.SPK) ||
          !readText(item, "name", d.Name) || !readText(item, "platform", d.Platform)) {
        return std::nullopt;
      }
      std::string when;
      if (!readText(item, "pairedAt", when)) return std::nullopt;
      // readText also succeeds for an absent or null member, which keeps the zero date-time. An
      // empty string is present, so it goes to parseRfc3339 and fails the whole text. contains
      // must run first because indexing a const object needs an existing key.
      if (item.contains("pairedAt") && !item["pairedAt"].is_null()) {
        auto t = parseRfc3339(when);
        if (!t) return std::nullopt;
        d.PairedAt = *t;
      }
      when.clear();
      if (!readText(item, "lastSeen", when)) return std::nullopt;
      if (item.contains("lastSeen") && !item["lastSeen"].is_null()) {
        auto t = parseRfc3339(when);
        if (!t) return std::nullopt;
        d.LastSeen = *t;
      }
      // Records are kept in file order, with no check for an empty or repeated "dev".
      out.push_back(std::move(d));
    }
    return out;
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace qv
