// The paired-phone records, the date-times they carry, and the "devices.json" text form.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace qv {

// 0001-01-01T00:00:00Z, the zero date-time a record gets when "pairedAt" is missing.
inline constexpr std::int64_t kZeroDateTimeUnix = -62135596800;

// A moment together with the UTC offset it is written with. A time read from the file keeps
// the offset it was stored with; a time taken from the clock carries the host's local offset.
struct dateTime {
  std::int64_t unixSeconds = kZeroDateTimeUnix;  // seconds since 1970-01-01T00:00:00Z
  std::int32_t nanos = 0;                        // 0 .. 999999999
  std::int32_t offsetSeconds = 0;                // east of UTC

  bool isZero() const { return unixSeconds == kZeroDateTimeUnix && nanos == 0; }
  bool operator==(const dateTime&) const = default;
};

// The moment given in Unix time, with the local zone's offset at that moment (TZ rules).
dateTime localTimeAt(std::int64_t unixSeconds, std::int32_t nanos = 0);

// The current wall-clock time in local time. Reads the wall clock seam below.
dateTime currentTime();

// A wall-clock reading: seconds since the Unix epoch and nanoseconds within the second.
struct wallInstant {
  std::int64_t seconds = 0;
  std::int32_t nanos = 0;
};
// Replaces the wall clock for tests; an empty function restores the real clock.
void setWallClockForTest(std::function<wallInstant()> clock);

// RFC 3339 with the carried offset ("Z" when it is zero) and a fraction of up to nine digits
// with trailing zeros dropped (none at all when zero). Fails for a local year outside 0..9999.
Result<std::string> formatRfc3339(const dateTime& t);
// Same, to the second (no fraction), e.g. "2026-03-01T14:05:09+01:00". Years outside
// 0..9999 print with as many digits as they need.
std::string formatRfc3339Seconds(const dateTime& t);
// The local calendar date in the carried offset: "YYYY-MM-DD".
std::string formatDate(const dateTime& t);
// Strict RFC 3339: "YYYY-MM-DDTHH:MM:SS", optional "." and digits, then "Z" or "+HH:MM" /
// "-HH:MM"; "T" and "Z" in either case; calendar, hour, minute and second ranges checked.
Result<dateTime> parseRfc3339(std::string_view text);

// One paired phone. Field names follow the stored keys: "dev", "spk", "name", "platform",
// "pairedAt", "lastSeen".
struct pairedDevice {
  std::string Dev;       // the phone's device id as sent when pairing; the registry's key
  std::string SPK;       // standard padded base64 of the phone's long-term key DER
  std::string Name;      // display name as sent when pairing
  std::string Platform;  // platform text as sent when pairing
  dateTime PairedAt;     // when the host accepted the pairing request
  std::optional<dateTime> LastSeen;  // last confirmed session; none until the first one

  bool operator==(const pairedDevice&) const = default;
};

// The file text of a registry: compact JSON array, keys in the stored order, HTML-safe
// escapes. `asNull` writes "null" for an empty registry (the state right after forgetting
// every phone). Fails only for a date-time whose local year is outside 0..9999.
Result<std::string> encodeDevices(const std::vector<pairedDevice>& devices, bool asNull = false);

// Reads a registry file text. Any JSON array of objects, or null; unknown keys ignored
// whatever valid JSON they hold, missing or null keys leave the field empty. Anything else (bad JSON, wrong types, a bad
// date-time) gives none: a partly read registry is never used.
std::optional<std::vector<pairedDevice>> decodeDevices(std::string_view text);

}  // namespace qv
