// bench_util.h: what the benchmarks measure with: wall-clock and CPU time,
// and the resident-set figures of /proc/self/status.
#pragma once

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>

#include "fixture_scale.h"

namespace qv::bench {

using Clock = std::chrono::steady_clock;

inline double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The shortest wall-clock time of `repeats` runs of `f`.
template <typename F>
double best_seconds(int repeats, F&& f) {
  double best = 1e300;
  for (int i = 0; i < repeats; ++i) {
    const auto t0 = Clock::now();
    f();
    best = std::min(best, seconds_since(t0));
  }
  return best;
}

// User plus system CPU seconds of this process so far.
inline double cpu_seconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// A line of /proc/self/status such as "VmHWM:" (the resident-set high-water
// mark) or "VmRSS:", in KiB; -1 when it is not there.
inline long status_kib(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field, 0) == 0) return std::strtol(line.c_str() + std::string_view(field).size(), nullptr, 10);
  }
  return -1;
}

// Resets VmHWM to the current resident size (through /proc/self/clear_refs);
// false when the kernel refused.
inline bool reset_peak() {
  std::ofstream out("/proc/self/clear_refs");
  out << "5";
  out.flush();
  return static_cast<bool>(out);
}

// The export benchmarks' shared plain backup: `rows` message rows over
// `chats` conversations, an address book naming them, no attachments.
// The same arguments give the same backup in every benchmark.
inline fixture::ScaleSpec export_scale_spec(int64_t rows, int64_t chats) {
  fixture::ScaleSpec spec;
  spec.conversations = chats;
  spec.messages = rows;
  spec.contacts = chats;
  spec.device_name = "Bench iPhone";
  return spec;
}

}  // namespace qv::bench
