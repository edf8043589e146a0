// qv/timestamp.h: an instant in UTC, to the nanosecond.
//
// Dates from a backup come in several epochs (Unix seconds in property
// lists, Apple seconds or nanoseconds in the message database, real Apple
// seconds in edit and call history).  A Timestamp is made only through the
// named factories below, which refuse instants outside the supported range
// (years -262144 to 262143) instead of wrapping.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>

namespace qv {

class Timestamp {
 public:
  // Seconds between 1970-01-01 and 2001-01-01, both UTC.
  static constexpr int64_t kAppleEpochUnixSeconds = 978307200;

  // REQUIRES: nanos < 1'000'000'000.  Absent when outside the range.
  static std::optional<Timestamp> from_unix(int64_t seconds, uint32_t nanos = 0);
  // A real number of seconds since 2001-01-01 (edit history, call history,
  // property-list dates): whole seconds are floor(x), the fraction is
  // truncated to nanoseconds.  Absent for NaN, infinities and out of range.
  static std::optional<Timestamp> from_apple_real(double apple_seconds);
  // A UTC calendar date-time.  Absent when the fields do not name a time.
  static std::optional<Timestamp> from_civil(int64_t year, unsigned month, unsigned day,
                                             unsigned hour = 0, unsigned minute = 0,
                                             unsigned second = 0, uint32_t nanos = 0);

  int64_t unix_seconds() const { return seconds_; }
  uint32_t nanos() const { return nanos_; }

  friend auto operator<=>(const Timestamp&, const Timestamp&) = default;
  friend bool operator==(const Timestamp&, const Timestamp&) = default;

 private:
  Timestamp(int64_t s, uint32_t n) : seconds_(s), nanos_(n) {}
  int64_t seconds_;
  uint32_t nanos_;
};

// Broken-down UTC or local time of a Timestamp.
struct CivilTime {
  int64_t year;
  unsigned month;   // 1..12
  unsigned day;     // 1..31
  unsigned hour, minute, second;
  unsigned weekday;  // 0 = Sunday
  unsigned yearday;  // 0..365
  int64_t utc_offset_seconds;  // 0 for UTC
};

CivilTime to_utc_civil(const Timestamp& t);

// strftime-style text of the instant in UTC.  Patterns are the program's
// own constants; glibc's extensions ("%-d", "%-I") are available.
std::string format_utc(const Timestamp& t, const char* pattern);
// The same in the computer's local time zone, with the offset in force at
// that instant.
std::string format_local(const Timestamp& t, const char* pattern);
// Either of the above for an optional date; the empty text when absent.
std::string format_utc(const std::optional<Timestamp>& t, const char* pattern);
std::string format_local(const std::optional<Timestamp>& t, const char* pattern);

}  // namespace qv
