#include "app/export_worker.h"

#include <pthread.h>

#include <array>
#include <cstring>
#include <memory>
#include <set>

#include "platform/platform.h"
#include "qv/unicode.h"

namespace qv::app {
namespace {

constexpr size_t kWorkerStack = 2u * 1024u * 1024u;

// The UTC offset in force at a Unix instant, or nothing.
std::optional<int64_t> offset_at(int64_t unix_seconds) {
  const auto tm = platform::local_time(unix_seconds);
  if (!tm) return std::nullopt;
  return static_cast<int64_t>(tm->tm_gmtoff);
}

// The one instant whose local wall-clock time is `wall` (the wall-clock
// fields read as if they were UTC), or nothing when the clock skips it or
// shows it twice.  The candidates are the wall time less each offset in
// force within a day of it; a candidate counts when that offset is the one
// in force at the candidate itself.
std::optional<int64_t> unique_local_instant(int64_t wall) {
  std::set<int64_t> offsets;
  for (int64_t probe : {wall - 86400, wall, wall + 86400}) {
    if (auto off = offset_at(probe)) offsets.insert(*off);
  }
  std::set<int64_t> instants;
  for (int64_t off : offsets) {
    const int64_t candidate = wall - off;
    if (offset_at(candidate) == off) instants.insert(candidate);
  }
  if (instants.size() != 1) return std::nullopt;
  return *instants.begin();
}

bool parse_digits(std::string_view s, int64_t& out) {
  if (s.empty()) return false;
  out = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    out = out * 10 + (c - '0');
  }
  return true;
}

void* worker_entry(void* arg) {
  std::unique_ptr<export_::ExportJob> job(static_cast<export_::ExportJob*>(arg));
  // The job reports its own failures on its channel; nothing that still
  // escapes may end the program from this thread.
  try {
    export_thread_main(std::move(*job));
  } catch (...) {
  }
  return nullptr;
}

}  // namespace

std::optional<Timestamp> parse_date_bound(std::string_view text, bool end) {
  const std::string_view t = unicode::trim(text);
  // Year, month and day in decimal digits, joined by "-", and nothing else.
  // As strftime's %Y, %m and %d read them: a year of at most four digits,
  // a month and day of one or two.
  const size_t first = t.find('-');
  const size_t second = first == std::string_view::npos ? first : t.find('-', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  const std::string_view y = t.substr(0, first);
  const std::string_view m = t.substr(first + 1, second - first - 1);
  const std::string_view d = t.substr(second + 1);
  int64_t year = 0, month = 0, day = 0;
  if (y.size() > 4 || m.size() > 2 || d.size() > 2 || !parse_digits(y, year) || !parse_digits(m, month) ||
      !parse_digits(d, day)) {
    return std::nullopt;
  }
  // from_civil refuses the 30th of February and the like.
  const auto wall = Timestamp::from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day),
                                          end ? 23 : 0, end ? 59 : 0, end ? 59 : 0);
  if (!wall) return std::nullopt;
  const auto instant = unique_local_instant(wall->unix_seconds());
  if (!instant) return std::nullopt;
  // Message dates carry fractions of a second: the end bound is the last
  // nanosecond of the local day, so 23:59:59.4 still belongs to it.
  return Timestamp::from_unix(*instant, end ? 999'999'999u : 0u);
}

void export_thread_main(export_::ExportJob job) { std::move(job).run(); }

std::optional<std::string> start_export_worker(export_::ExportJob job) {
  auto owned = std::make_unique<export_::ExportJob>(std::move(job));
  pthread_attr_t attr;
  if (int rc = pthread_attr_init(&attr); rc != 0) return std::string(std::strerror(rc));
  pthread_attr_setstacksize(&attr, kWorkerStack);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  const int rc = pthread_create(&thread, &attr, worker_entry, owned.get());
  pthread_attr_destroy(&attr);
  if (rc != 0) return std::string(std::strerror(rc));
  owned.release();  // the thread owns it now
  return std::nullopt;
}

}  // namespace qv::app
