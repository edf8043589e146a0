// The small texts every export format shares: status, group events,
// reactions, service names and the two date forms.
#include <array>

#include "export_internal.h"
#include "platform/platform.h"
#include "qv/export_.h"

namespace qv {

// Turns enum values, message fields and dates into the short strings that appear in exports. The
// local date path is the involved one: while a LocalTimeScope is open on a thread,
// append_local_time asks that scope's LocalOffsetCache for the UTC offset and does the calendar
// arithmetic itself. It falls back to the strftime-style formatter when no scope is open, when the
// offset is not uniform across the hour, or when the year is not four digits. The cache learns
// offsets hour by hour and promotes a UTC day once its 24 hours agree, so later dates of that day
// need one lookup.
std::string_view label(Service service) {
  switch (service) {
    case Service::IMessage: return "iMessage";
    case Service::Sms: return "SMS";
    case Service::Rcs: return "RCS";
    case Service::Other: break;
  }
  return "Other";
}

namespace export_ {
namespace {

// Both patterns must give the same layout as append_civil_time, because dates of one export may
// take either route.
constexpr const char* kLocalPattern = "%Y-%m-%d %H:%M:%S";
constexpr const char* kUtcPattern = "%Y-%m-%dT%H:%M:%SZ";

// Points into the innermost open LocalTimeScope of this thread and owns nothing; null means no
// scope is open.
thread_local detail::LocalOffsetCache* t_active_cache = nullptr;

// Division in C++ truncates toward zero, which would put times just before 1970 into the wrong
// hour: -1 / 3600 is 0, but second -1 belongs to hour -1, which this returns.
int64_t floor_div(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// The date-time as the strftime patterns write it, for years they write as
// four digits; false (nothing appended) for any other year.
bool append_civil(std::string& out, const CivilTime& c, char separator) {
  if (c.year < 1000 || c.year > 9999) return false;
  detail::append_civil_time(out, c, separator);
  return true;
}

// Whether `tm` (from the C library for `unix_seconds`) is what our own
// calendar arithmetic gives for that instant shifted by tm_gmtoff.
bool arithmetic_agrees(int64_t unix_seconds, const std::tm& tm) {
  const auto shifted = Timestamp::from_unix(unix_seconds + tm.tm_gmtoff);
  if (!shifted) return false;
  const CivilTime c = to_utc_civil(*shifted);
  return c.year == static_cast<int64_t>(tm.tm_year) + 1900 && c.month == static_cast<unsigned>(tm.tm_mon + 1) &&
         c.day == static_cast<unsigned>(tm.tm_mday) && c.hour == static_cast<unsigned>(tm.tm_hour) &&
         c.minute == static_cast<unsigned>(tm.tm_min) && c.second == static_cast<unsigned>(tm.tm_sec);
}

// Compares only the first and last second of the hour, for example 3600 and 7199 for hour 1. If
// their offsets differ, or the calendar arithmetic disagrees with the C library at either end, the
// hour has no single usable offset and the result is nullopt.
std::optional<int64_t> examine_hour(int64_t hour) {
  const int64_t first = hour * 3600;
  const int64_t last = first + 3599;
  const auto a = platform::local_time(first);
  const auto b = platform::local_time(last);
  if (!a || !b || a->tm_gmtoff != b->tm_gmtoff) return std::nullopt;
  if (!arithmetic_agrees(first, *a) || !arithmetic_agrees(last, *b)) return std::nullopt;
  return a->tm_gmtoff;
}

}  // namespace

namespace detail {

LocalOffsetCache::LocalOffsetCache() : slots_(new Slot[kSlots]), days_(new Slot[kDaySlots]) {
  // INT64_MIN names no hour or day a Timestamp can have, so every slot
  // starts empty.
  for (size_t i = 0; i < kSlots; ++i) slots_[i] = Slot{INT64_MIN, kMixed};
  for (size_t i = 0; i < kDaySlots; ++i) days_[i] = Slot{INT64_MIN, kMixed};
}

// Tests the key as well as the offset, since another hour with the same low bits may have taken
// the slot. One missing or differing hour is enough to refuse the day.
bool LocalOffsetCache::whole_day_cached(int64_t day, int32_t offset) const {
  for (int64_t hour = day * 24; hour < day * 24 + 24; ++hour) {
    const Slot& slot = slots_[static_cast<uint64_t>(hour) & (kSlots - 1)];
    if (slot.key != hour || slot.offset != offset) return false;
  }
  return true;
}

std::optional<int64_t> LocalOffsetCache::offset_for(int64_t unix_seconds) {
  const int64_t day = floor_div(unix_seconds, 86400);
  Slot& day_slot = days_[static_cast<uint64_t>(day) & (kDaySlots - 1)];
  // Day slots are filled only from a uniform offset, so a matching key never yields kMixed.
  if (day_slot.key == day) return day_slot.offset;

  const int64_t hour = floor_div(unix_seconds, 3600);
  Slot& slot = slots_[static_cast<uint64_t>(hour) & (kSlots - 1)];
  // A different hour in this slot is simply overwritten. A kMixed outcome is stored too, so such
  // an hour is not examined again while it keeps its slot.
  if (slot.key != hour) {
    ++hours_examined_;
    const auto offset = examine_hour(hour);
    // Real offsets are within a day; anything else is not cached.
    slot = Slot{hour, offset && *offset > -86400 && *offset < 86400 ? static_cast<int32_t>(*offset) : kMixed};
  }
  if (slot.offset == kMixed) return std::nullopt;
  // Needs kMixed ruled out first; otherwise 24 mixed hours would count as a uniform day.
  if (whole_day_cached(day, slot.offset)) day_slot = Slot{day, slot.offset};
  return slot.offset;
}

// Scopes nest: each remembers the pointer it replaced and puts it back, so they must end in
// reverse order on the thread that opened them.
LocalTimeScope::LocalTimeScope() : previous_(t_active_cache) { t_active_cache = &cache_; }
LocalTimeScope::~LocalTimeScope() { t_active_cache = previous_; }

bool local_time_cache_active() { return t_active_cache != nullptr; }

void append_local_time(std::string& out, const std::optional<Timestamp>& date) {
  if (!date) return;
  if (t_active_cache != nullptr) {
    if (const auto offset = t_active_cache->offset_for(date->unix_seconds())) {
      // Adding the offset and reading the sum as UTC gives local wall time: instant 0 with offset
      // 3600 becomes 1970-01-01 01:00:00.
      if (const auto shifted = Timestamp::from_unix(date->unix_seconds() + *offset)) {
        if (append_civil(out, to_utc_civil(*shifted), ' ')) return;
      }
    }
  }
  out += format_local(*date, kLocalPattern);
}

void append_utc_time(std::string& out, const std::optional<Timestamp>& date) {
  if (!date) return;
  if (append_civil(out, to_utc_civil(*date), 'T')) {
    out.push_back('Z');
    return;
  }
  out += format_utc(*date, kUtcPattern);
}

// Fills exactly 19 characters, so the year must fit four digits; 2024 is written as the pairs 20
// and 24.
void append_civil_time(std::string& out, const CivilTime& c, char separator) {
  const auto y = static_cast<unsigned>(c.year);
  char text[19];
  const auto two = [&](size_t at, unsigned v) {
    text[at] = static_cast<char>('0' + v / 10 % 10);
    text[at + 1] = static_cast<char>('0' + v % 10);
  };
  two(0, y / 100);
  two(2, y % 100);
  text[4] = '-';
  two(5, c.month);
  text[7] = '-';
  two(8, c.day);
  text[10] = separator;
  two(11, c.hour);
  text[13] = ':';
  two(14, c.minute);
  text[16] = ':';
  two(17, c.second);
  out.append(text, sizeof text);
}

// Digits come out lowest first, so the buffer is filled from its end. The do-while makes zero
// print as "0", and 24 bytes hold the longest value with its sign.
void append_decimal(std::string& out, int64_t value) {
  char buf[24];
  char* end = buf + sizeof buf;
  char* p = end;
  // Work in unsigned so the most negative value has a magnitude.
  uint64_t magnitude = value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
  do {
    *--p = static_cast<char>('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude != 0);
  if (value < 0) *--p = '-';
  out.append(p, static_cast<size_t>(end - p));
}

}  // namespace detail

std::string_view format_extension(ExportFormat format) {
  switch (format) {
    case ExportFormat::Html: return "html";
    case ExportFormat::Text: return "txt";
    case ExportFormat::Csv: return "csv";
    case ExportFormat::Json: return "json";
  }
  return "txt";
}

// The first match wins, so order matters: a delivered message with an error shows "Failed".
// Outgoing messages with no flag set get an empty label.
std::string_view status_label(const Message& message) {
  if (message.error != 0) return "Failed";
  if (message.date_retracted) return "Unsent";
  if (message.is_from_me && message.is_read) return "Read";
  if (message.is_from_me && message.is_delivered) return "Delivered";
  if (message.is_sent) return "Sent";
  if (message.is_from_me) return "";
  return "Received";
}

// Returns nullopt for item types and group actions without a wording here, so callers can tell
// them from events.
std::optional<std::string> describe_group_event(const Message& message, std::string_view me_label) {
  std::string_view what;
  switch (message.item_type) {
    case 1:
      if (message.group_action_type == 0) what = " added a participant";
      else if (message.group_action_type == 1) what = " removed a participant";
      else return std::nullopt;
      break;
    case 2: what = " named the conversation"; break;
    case 3: what = " left the conversation"; break;
    case 4: what = " shared a location"; break;
    default: return std::nullopt;
  }
  std::string text = messages::sender_label(message, me_label);
  text += what;
  return text;
}

// Expects rows oldest first and a valid index. For add, remove, add by one sender with one kind,
// only the last row stands.
bool reaction_stands(std::span<const Reaction> reactions, size_t index) {
  const Reaction& r = reactions[index];
  if (r.removed) return false;
  // Taking a tapback back adds a removal row and leaves the original row in
  // place; what stands must not show what was taken back.
  for (size_t j = index + 1; j < reactions.size(); ++j) {
    const Reaction& later = reactions[j];
    if (later.removed && later.kind == r.kind && later.sender == r.sender) return false;
  }
  return true;
}

std::string format_reactions(std::span<const Reaction> reactions) {
  std::string out;
  for (size_t i = 0; i < reactions.size(); ++i) {
    if (!reaction_stands(reactions, i)) continue;
    const Reaction& r = reactions[i];
    // Tests the output rather than the index, because skipped reactions would otherwise leave a
    // leading separator.
    if (!out.empty()) out += "; ";
    out += r.sender;
    out += ' ';
    if (r.kind == "emoji" && r.emoji) out += *r.emoji;
    else out += r.kind;
  }
  return out;
}

std::string format_local_time(const std::optional<Timestamp>& date) {
  std::string out;
  detail::append_local_time(out, date);
  return out;
}

std::string format_utc_time(const std::optional<Timestamp>& date) {
  std::string out;
  detail::append_utc_time(out, date);
  return out;
}

// The view refers to static storage, so it stays valid after the return.
std::string_view text_rule() {
  static constexpr std::string_view kRule = "========================================================================";
  static_assert(kRule.size() == 72);
  return kRule;
}

}  // namespace export_
}  // namespace qv
