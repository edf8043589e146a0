// bench_util.h: what the benchmarks measure with: wall-clock and CPU time,
// and the resident-set figures of /proc/self/status.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fixture.h"
#include "fixture_scale.h"

extern char** environ;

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

// The best (shortest) wall-clock and CPU time of several runs.
struct Best {
  double wall = 1e300;
  double cpu = 1e300;
  void add(double w, double c) {
    wall = std::min(wall, w);
    cpu = std::min(cpu, c);
  }
  // Runs `f` once and adds its times; the CPU time is this process's, or
  // with `who` RUSAGE_CHILDREN that of the programs it ran and waited for.
  template <typename F>
  void run(F&& f, int who = RUSAGE_SELF);
};

// User plus system CPU seconds of this process so far, or of its children
// that ended and were waited for.
inline double cpu_seconds(int who = RUSAGE_SELF) {
  rusage u{};
  ::getrusage(who, &u);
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

template <typename F>
void Best::run(F&& f, int who) {
  const double c = cpu_seconds(who);
  const auto start = Clock::now();
  f();
  add(seconds_since(start), cpu_seconds(who) - c);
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

// Runs `program` with `args` and waits for it; its standard output goes to
// /dev/null when `quiet`.  Gives its exit status, -1 when it did not run or
// did not end normally.
inline int run_program(const std::string& program, const std::vector<std::string>& args, bool quiet = false) {
  std::vector<std::string> all = {program};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (quiet) posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Runs this program again with `args`, so that a figure comes from a
// process that did nothing else (building a backup leaves a large heap
// behind, and the peak memory is the whole process's).
inline int run_self(const std::vector<std::string>& args) { return run_program("/proc/self/exe", args); }

// The phone's worth of data the speed targets are measured on: 2,000
// conversations holding 500,000 message rows, one of them 100,000 rows
// (about 98,000 messages once tapbacks are folded), 20,000 attachments with
// their files, 2,000 contacts, 5,000 calls and 240,000 further files in
// other domains: 260,003 stored files, about 1.5 GB.
inline fixture::ScaleSpec phone_spec() {
  fixture::ScaleSpec spec;
  spec.messages_per_conversation = fixture::rows_with_largest(2000, 500000, 100000);
  spec.attachments = 20000;
  spec.contacts = 2000;
  spec.calls = 5000;
  spec.catalogue_files = 240000;
  spec.device_name = "Phone iPhone";
  return spec;
}

// The options the phone-sized benchmarks share: --keep DIR, --repeats N;
// the other arguments in order.  Nothing when an option lacks its value.
struct BenchArgs {
  std::optional<std::filesystem::path> keep;
  int repeats = 5;
  std::vector<std::string> rest;
};
inline std::optional<BenchArgs> parse_bench_args(int argc, char** argv) {
  BenchArgs args;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--keep" || arg == "--repeats") {
      if (i + 1 >= argc) return std::nullopt;
      if (arg == "--keep") args.keep = argv[++i];
      else args.repeats = std::max(1, std::atoi(argv[++i]));
    } else {
      args.rest.emplace_back(arg);
    }
  }
  return args;
}

// A backup to measure on: written into a temporary folder that goes with
// this object, or, with `keep`, kept in that folder across runs and written
// there only when it is not there yet (about 45 s); a mark file beside it
// says it was written whole, and holds its first conversation.
class BenchBackup {
 public:
  BenchBackup(const fixture::ScaleSpec& spec, const std::optional<std::filesystem::path>& keep) {
    const std::filesystem::path parent = keep ? *keep : tmp_.emplace().path();
    folder_ = parent / fixture::scale_folder_name(spec);
    const std::filesystem::path mark = parent / (fixture::scale_folder_name(spec) + ".complete");
    std::error_code ec;
    if (!keep || !std::filesystem::exists(mark, ec)) {
      std::filesystem::remove(mark, ec);
      const auto start = Clock::now();
      const fixture::ScaleBackup made = fixture::write_scale_backup(parent, spec);
      std::ofstream(mark) << made.chats.front() << ' ' << made.listed_per_chat.front() << '\n';
      std::printf("backup written in %.1f s: %s, sms.db %.1f MB\n", seconds_since(start), folder_.c_str(),
                  static_cast<double>(made.sms_db_bytes) / 1e6);
    }
    std::ifstream(mark) >> first_chat_ >> first_chat_listed_;
  }
  const std::filesystem::path& folder() const { return folder_; }
  // The first conversation written and the messages it lists; 0 when a
  // kept backup's mark does not say.
  int64_t first_chat() const { return first_chat_; }
  int64_t first_chat_listed() const { return first_chat_listed_; }

 private:
  std::optional<fixture::TempDir> tmp_;
  std::filesystem::path folder_;
  int64_t first_chat_ = 0;
  int64_t first_chat_listed_ = 0;
};

}  // namespace qv::bench
