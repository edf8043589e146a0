// attachment_naming_bench: how the export of one conversation's attachments
// grows with their number when many of them share a name.
//
//   attachment_naming_bench [count...] [--names N] [--file-bytes N] [--repeats N]
//       (default: 5000 20000 100000, 1000 names, 4096 bytes, 1 repeat)
//
// For each count, builds a plain backup (fixture_scale.h) holding one
// conversation of that many messages, each with one attachment of its own
// stored file, the files named with N names ("IMG_{i % N}.JPG"): from the
// second file of a name on, the name is taken and the copy goes beside it.
// Then exports that conversation in the text format with its attachments
// (export::export_conversations, as the export worker runs it) into a fresh
// folder, `repeats` times, and prints the fastest run: wall clock, CPU time
// of the process, and microseconds per attachment, also against the first
// count.  When naming takes the same time for every attachment, the time
// per attachment stays flat as the count grows; when each taken name walks
// what was named before, it grows with the count.
//
// Build it in Release.  The machine may be shared: the load average is
// printed at the start and the end.
#include <cstdio>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "bench_util.h"
#include "fixture.h"
#include "fixture_scale.h"
#include "qv/export_.h"

namespace fs = std::filesystem;
using namespace qv;

namespace {

int usage() {
  std::fprintf(stderr,
               "usage: attachment_naming_bench [count...] [--names N] [--file-bytes N] [--repeats N]\n");
  return 2;
}

std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return fmt::format("{} {} {}", a, b, c);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<int64_t> counts;
  int64_t names = 1000;
  int64_t file_bytes = 4096;
  int repeats = 1;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    const auto value = [&]() -> int64_t {
      if (i + 1 >= argc) return -1;
      return std::strtoll(argv[++i], nullptr, 10);
    };
    if (arg == "--names") names = value();
    else if (arg == "--file-bytes") file_bytes = value();
    else if (arg == "--repeats") repeats = static_cast<int>(value());
    else counts.push_back(std::strtoll(argv[i], nullptr, 10));
    if (names <= 0 || file_bytes < 0 || repeats <= 0 || (!counts.empty() && counts.back() <= 0)) return usage();
  }
  if (counts.empty()) counts = {5000, 20000, 100000};

  fmt::print("one conversation, N attachments over {} names, {} bytes each; text format; best of {}\n", names,
             file_bytes, repeats);
  fmt::print("load at start: {}\n", load_average());
  fmt::print("{:>8} {:>10} {:>10} {:>14} {:>10}\n", "N", "wall s", "cpu s", "us/attachment", "vs first");
  double first_per = 0;
  for (const int64_t count : counts) {
    fixture::TempDir tmp;
    fixture::ScaleSpec spec;
    spec.conversations = 1;
    spec.messages = count;
    spec.attachments = count;
    spec.attachment_names = names;
    spec.file_bytes = file_bytes;
    spec.tapback_every = 0;  // every row a message of its own, each with its attachment
    spec.deleted_every = 0;
    spec.edited_every = 0;
    const fixture::ScaleBackup made = fixture::write_scale_backup(tmp.path(), spec);

    export_::ExportOptions options;
    options.formats = {export_::ExportFormat::Text};
    options.include_attachments = true;
    options.skip_empty_chats = true;
    bench::Best best;
    uint64_t linked = 0;
    for (int r = 0; r < repeats; ++r) {
      options.destination = tmp / fmt::format("out{}", r);
      bool ok = true;
      best.run([&] {
        auto summary = export_::export_conversations(made.folder, std::nullopt, options);
        ok = summary.has_value();
        if (ok) linked = summary->attachments;
      });
      if (!ok) {
        std::fprintf(stderr, "export failed\n");
        return 1;
      }
      fs::remove_all(options.destination);
    }
    if (linked != static_cast<uint64_t>(count)) {
      std::fprintf(stderr, "%llu of %lld attachments copied\n", static_cast<unsigned long long>(linked),
                   static_cast<long long>(count));
      return 1;
    }
    const double per = best.wall / static_cast<double>(count) * 1e6;
    if (first_per == 0) first_per = per;
    fmt::print("{:>8} {:>10.2f} {:>10.2f} {:>14.1f} {:>9.2f}x\n", count, best.wall, best.cpu, per, per / first_per);
    std::fflush(stdout);
  }
  fmt::print("load at end: {}\n", load_average());
  return 0;
}
