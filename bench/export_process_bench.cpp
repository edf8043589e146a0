// export_process_bench: one export as the program's export worker runs it,
// in a process of its own, so that it can be timed from outside, start-up
// and all (bench/export_ratio.sh does that, beside its floor).
//
//   export_process_bench <backup folder> <csv|text|html|json>... <destination>
//       [--password TEXT] [--no-attachments]
//
// Every conversation is exported, attachments included unless told not to,
// empty ones skipped, with the formats named, in the order the export window
// gives them (HTML, text, CSV, JSON) whatever order they are named in.  As
// in the program, an ExportJob runs on a worker thread of its own while this
// thread takes its events off the channel.  Printed at the end: the
// summary, the wall-clock time from the start of main, and the CPU time of
// the worker thread (the export's critical path; its read-ahead helpers run
// beside it) and of the whole process: on a busy machine the CPU figures
// move less than the wall clock.  Exit status 0 on success, 1 when the
// export failed, 2 on bad usage.
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench_util.h"
#include "qv/export_.h"

namespace fs = std::filesystem;
using namespace qv;
using bench::cpu_seconds;

namespace {

int usage() {
  std::fprintf(stderr,
               "usage: export_process_bench <backup folder> <csv|text|html|json>... <destination> "
               "[--password TEXT] [--no-attachments]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  const auto start = bench::Clock::now();
  std::vector<std::string_view> positional;
  std::optional<std::string> password;
  bool attachments = true;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--no-attachments") {
      attachments = false;
    } else if (arg == "--password") {
      if (++i >= argc) return usage();
      password = argv[i];
    } else {
      positional.push_back(arg);
    }
  }
  if (positional.size() < 3) return usage();

  bool chosen[4] = {};
  for (size_t i = 1; i + 1 < positional.size(); ++i) {
    const std::string_view name = positional[i];
    if (name == "html") chosen[0] = true;
    else if (name == "text") chosen[1] = true;
    else if (name == "csv") chosen[2] = true;
    else if (name == "json") chosen[3] = true;
    else return usage();
  }
  export_::ExportOptions options;
  constexpr export_::ExportFormat kOrder[] = {export_::ExportFormat::Html, export_::ExportFormat::Text,
                                              export_::ExportFormat::Csv, export_::ExportFormat::Json};
  for (size_t i = 0; i < 4; ++i) {
    if (chosen[i]) options.formats.push_back(kOrder[i]);
  }
  options.destination = fs::path(positional.back());
  options.include_attachments = attachments;
  options.skip_empty_chats = true;

  auto [sender, receiver] = export_::make_export_channel();
  export_::ExportJob job{std::move(sender), fs::path(positional.front()), std::move(options), std::move(password)};
  double worker_cpu = 0;
  std::thread worker([job = std::move(job), &worker_cpu]() mutable {
    std::move(job).run();
    worker_cpu = cpu_seconds(RUSAGE_THREAD);
  });

  std::optional<std::expected<export_::ExportSummary, std::string>> outcome;
  uint64_t progress_events = 0;
  while (auto event = receiver.receive()) {
    if (std::holds_alternative<export_::ExportEvent::Progress>(event->value)) {
      ++progress_events;
    } else {
      outcome = std::move(std::get<export_::ExportEvent::Finished>(event->value).outcome);
    }
  }
  worker.join();

  if (!outcome) {
    std::fprintf(stderr, "export_process_bench: the job ended without a result\n");
    return 1;
  }
  if (!*outcome) {
    std::fprintf(stderr, "export_process_bench: export failed: %s\n", outcome->error().c_str());
    return 1;
  }
  const export_::ExportSummary& s = **outcome;
  const double wall = bench::seconds_since(start);
  fmt::print("{} progress events; {} chats, {} messages, {} attachments, {} missing, {} files\n", progress_events,
             s.chats, s.messages, s.attachments, s.missing_attachments, s.files.size());
  fmt::print("wall {:.3f} s; CPU: worker thread {:.3f} s, process {:.3f} s\n", wall, worker_cpu,
             cpu_seconds(RUSAGE_SELF));
  return 0;
}
