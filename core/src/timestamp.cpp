/*
 * Converts between Unix seconds with nanoseconds, calendar fields and strftime text.
 * from_apple_real and from_civil both end in from_unix, which refuses seconds outside the years
 * -262144 to 262143 and nanos of a whole second or more. The formatters go the other way:
 * to_utc_civil splits the seconds into fields, to_tm copies them into a std::tm and strftime_text
 * renders it, while local text takes its std::tm from the platform layer.
 */
#include "qv/timestamp.h"

#include <cmath>
#include <ctime>

#include "platform/platform.h"

namespace qv {
namespace {

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's
// days_from_civil), valid far beyond our range.
constexpr int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
  // January and February count as the end of the year before, so a leap day comes last and the
  // month formula needs no leap case. 1970-01-01 becomes year 1969: era 4, yoe 369, doy 306, doe
  // 135080, and 4 * 146097 + 135080 - 719468 = 0.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

constexpr int64_t kMinSeconds = days_from_civil(-262144, 1, 1) * 86400;
constexpr int64_t kMaxSeconds = days_from_civil(262143, 12, 31) * 86400 + 86399;

bool is_leap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// Plain division truncates toward zero; stepping down on a remainder with differing signs makes
// floor_div(-1, 86400) -1, not 0.
int64_t floor_div(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

std::tm to_tm(const CivilTime& c) {
  std::tm tm{};
  tm.tm_year = static_cast<int>(c.year - 1900);
  tm.tm_mon = static_cast<int>(c.month) - 1;
  tm.tm_mday = static_cast<int>(c.day);
  tm.tm_hour = static_cast<int>(c.hour);
  tm.tm_min = static_cast<int>(c.minute);
  tm.tm_sec = static_cast<int>(c.second);
  tm.tm_wday = static_cast<int>(c.weekday);
  tm.tm_yday = static_cast<int>(c.yearday);
  tm.tm_isdst = 0;
  tm.tm_gmtoff = c.utc_offset_seconds;
  return tm;
}

std::string strftime_text(const std::tm& tm, const char* pattern) {
  char buf[256];
  // strftime returns 0 when the text and its terminator do not fit, so a result too long for buf
  // comes back empty, not cut.
  const size_t n = std::strftime(buf, sizeof buf, pattern, &tm);
  return std::string(buf, n);
}

}  // namespace

std::optional<Timestamp> Timestamp::from_unix(int64_t seconds, uint32_t nanos) {
  if (nanos >= 1'000'000'000u || seconds < kMinSeconds || seconds > kMaxSeconds) return std::nullopt;
  return Timestamp(seconds, nanos);
}

std::optional<Timestamp> Timestamp::from_apple_real(double apple_seconds) {
  if (!std::isfinite(apple_seconds)) return std::nullopt;
  const double x = apple_seconds + static_cast<double>(kAppleEpochUnixSeconds);
  // Floor, not truncation, so that nanos counts forward from the second before 1970 too: x = -1.25
  // gives -2 s and 750000000 ns.
  const double whole = std::floor(x);
  // Outside this window the value cannot be in range anyway; checking first
  // keeps the conversion to an integer defined.
  if (whole < static_cast<double>(kMinSeconds) || whole > static_cast<double>(kMaxSeconds)) return std::nullopt;
  double frac_ns = (x - whole) * 1e9;
  uint32_t nanos = static_cast<uint32_t>(frac_ns);
  // from_unix refuses a full second of nanos, so a product that rounded up to one would lose the
  // whole time.
  if (nanos >= 1'000'000'000u) nanos = 999'999'999u;
  return from_unix(static_cast<int64_t>(whole), nanos);
}

std::optional<Timestamp> Timestamp::from_civil(int64_t year, unsigned month, unsigned day, unsigned hour,
                                               unsigned minute, unsigned second, uint32_t nanos) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The month must be checked before it indexes kDays.
  if (year < -262144 || year > 262143 || month < 1 || month > 12 || day < 1) return std::nullopt;
  const unsigned dim = kDays[month - 1] + (month == 2 && is_leap(year) ? 1 : 0);
  // A second of 60 is refused, so leap seconds have no Timestamp.
  if (day > dim || hour > 23 || minute > 59 || second > 59) return std::nullopt;
  const int64_t s = days_from_civil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second;
  return from_unix(s, nanos);
}

CivilTime to_utc_civil(const Timestamp& t) {
  const int64_t days = floor_div(t.unix_seconds(), 86400);
  // In 0..86399 even before 1970: -1 s is day -1 with 86399 s, hence 23:59:59 on 1969-12-31.
  const int64_t secs = t.unix_seconds() - days * 86400;
  // civil_from_days
  const int64_t z = days + 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t y0 = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // mp counts months from March = 0, so 10 and 11 are January and February, which belong to the
  // next calendar year; y adds it back.
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  const int64_t y = y0 + (m <= 2);
  CivilTime c{};
  c.year = y;
  c.month = m;
  c.day = d;
  c.hour = static_cast<unsigned>(secs / 3600);
  c.minute = static_cast<unsigned>((secs % 3600) / 60);
  c.second = static_cast<unsigned>(secs % 60);
  // A floored remainder by 7 with Sunday = 0: day 0 gives 4, day -5 gives 7 - 1 = 6, a Saturday.
  c.weekday = static_cast<unsigned>(floor_div(days + 4, 7) * -7 + days + 4);  // 1970-01-01 was a Thursday
  c.yearday = static_cast<unsigned>(days - days_from_civil(y, 1, 1));
  c.utc_offset_seconds = 0;
  return c;
}

std::string format_utc(const Timestamp& t, const char* pattern) {
  std::tm tm = to_tm(to_utc_civil(t));
  tm.tm_zone = "UTC";
  return strftime_text(tm, pattern);
}

std::string format_local(const Timestamp& t, const char* pattern) {
  const auto tm = platform::local_time(t.unix_seconds());
  // Without a local time the text is in UTC, not empty.
  if (!tm) return format_utc(t, pattern);
  return strftime_text(*tm, pattern);
}

std::string format_utc(const std::optional<Timestamp>& t, const char* pattern) {
  return t ? format_utc(*t, pattern) : std::string();
}

std::string format_local(const std::optional<Timestamp>& t, const char* pattern) {
  return t ? format_local(*t, pattern) : std::string();
}

}  // namespace qv
