// gui_join_rows_bench: a conversation whose join rows mostly name no
// message, as a damaged or hostile backup may hold: what opening it and the
// Recovered page's scan of the backup cost in time and memory.  Target:
// the conversation opens in at most 2 s, and a process that opens it and
// scans the backup peaks at no more than 256 MiB.
//
//   build/rel/bench/gui/gui_join_rows_bench [--keep DIR] [--repeats N] [deleted rows] [live rows]
//                                           (default 2000000 0)
//
// The backup is the shared synthetic plain backup of fixture_scale.h (100
// conversations, 10,000 message rows, an address book naming them) whose
// first conversation also has that many Recently Deleted and live join rows
// naming ROWIDs no message has; it is written into a temporary folder, or
// kept in DIR with --keep.  Then, N times (default 3) each, a process of its
// own (the peak is the whole process's resident-set high-water mark, VmHWM)
// opens the backup as the program does (backup, address book, message
// database, chat list) and
//
//   open, scan   opens the conversation (messages::list_messages, as
//                App::select_conversation does), then runs the Recovered
//                page's scan (views::recovered::scan_recovered_messages)
//                while the conversation's messages are held;
//   scan, open   the same two the other way round.
//
// Each line gives the wall-clock time of each step with its CPU time (all
// threads), the resident size after opening the backup and the peak after
// each step; the summary the best times and the highest peak.  The
// conversation's list is checked against the messages the backup holds for
// it.  Build in Release.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "bench_util.h"
#include "fixture.h"
#include "fixture_scale.h"
#include "qv/addressbook.h"
#include "qv/backup.h"
#include "qv/messages.h"
#include "test_env.h"
#include "views/recovered.h"

namespace fs = std::filesystem;
using namespace qv;

namespace {

constexpr double kMiB = 1024.0;  // status_kib gives KiB

// One measured process: opens the backup at `folder`, then the
// conversation `chat` and the scan in the order `mode` names.  Writes one
// line into `out`: "open <s> <cpu> scan <s> <cpu> rss <MiB> peaks <MiB> <MiB>
// listed <n> finds <n>".
int child(const std::string& mode, const fs::path& folder, int64_t chat, const fs::path& out) {
  auto backup = backup::open_backup(folder, std::nullopt);
  if (!backup) return 1;
  auto book = addressbook::load_address_book(*backup);
  auto db = messages::open_message_database(*backup, book ? std::move(*book) : AddressBook{});
  if (!db) return 1;
  auto chats = messages::list_chats(*db);
  if (!chats) return 1;
  const long rss = bench::status_kib("VmRSS:");

  std::vector<Message> listed;
  std::vector<views::recovered::RecoveredMessage> finds;
  bool list_failed = false;
  const auto open = [&] {
    auto list = messages::list_messages(*db, chat);
    list_failed = !list;
    listed = list ? std::move(*list) : std::vector<Message>{};
  };
  const auto scan = [&] { finds = views::recovered::scan_recovered_messages(*db); };
  bench::Best opened, scanned;  // one run each
  long first_peak = 0;
  if (mode == "open-scan") {
    opened.run(open);
    first_peak = bench::status_kib("VmHWM:");
    scanned.run(scan);
  } else {
    scanned.run(scan);
    first_peak = bench::status_kib("VmHWM:");
    opened.run(open);
  }
  const long peak = bench::status_kib("VmHWM:");
  std::FILE* f = std::fopen(out.c_str(), "w");
  if (f == nullptr) return 1;
  std::fprintf(f, "open %.3f %.3f scan %.3f %.3f rss %.1f peaks %.1f %.1f listed %zu%s finds %zu\n", opened.wall,
              opened.cpu, scanned.wall, scanned.cpu, static_cast<double>(rss) / kMiB,
              static_cast<double>(first_peak) / kMiB, static_cast<double>(peak) / kMiB, listed.size(),
              list_failed ? " (failed)" : "", finds.size());
  return std::fclose(f) == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  if (argc == 6 && std::string_view(argv[1]) == "--child") {
    return child(argv[2], argv[3], std::atoll(argv[4]), argv[5]);
  }
  const auto args = bench::parse_bench_args(argc, argv);
  if (!args || args->rest.size() > 2) {
    std::fprintf(stderr, "usage: gui_join_rows_bench [--keep DIR] [--repeats N] [deleted rows] [live rows]\n");
    return 2;
  }
  fixture::ScaleSpec spec = bench::export_scale_spec(10000, 100);
  spec.missing_deleted_rows = args->rest.size() > 0 ? std::atoll(args->rest[0].c_str()) : 2000000;
  spec.missing_live_rows = args->rest.size() > 1 ? std::atoll(args->rest[1].c_str()) : 0;

  fixture::ScopedTempRoot temp_root;
  const bench::BenchBackup made(spec, args->keep);
  const fs::path& folder = made.folder();
  const long long chat = made.first_chat(), expected = made.first_chat_listed();
  if (chat == 0) {
    std::fprintf(stderr, "no backup at %s\n", folder.c_str());
    return 1;
  }
  std::printf("conversation %lld: %lld messages, %lld Recently Deleted and %lld live join rows naming no message\n",
              chat, expected, static_cast<long long>(spec.missing_deleted_rows),
              static_cast<long long>(spec.missing_live_rows));

  bool all_listed = true;
  for (const std::string mode : {"open-scan", "scan-open"}) {
    double best_open = 1e300, best_scan = 1e300, highest = 0;
    for (int r = 0; r < args->repeats; ++r) {
      // The child's figures come back through a file.
      const fs::path out = folder.parent_path() / "join_rows_bench.figures";
      std::error_code ec;
      fs::remove(out, ec);
      const int status = bench::run_self({"--child", mode, folder.string(), std::to_string(chat), out.string()});
      char line[512] = {};
      std::FILE* in = std::fopen(out.c_str(), "r");
      const bool read = in != nullptr && std::fgets(line, sizeof line, in) != nullptr;
      if (in != nullptr) std::fclose(in);
      if (status != 0 || !read) {
        std::fprintf(stderr, "%s: the measuring process failed (%d)\n", mode.c_str(), status);
        return 1;
      }
      double open = 0, open_cpu = 0, scan = 0, scan_cpu = 0, rss = 0, peak1 = 0, peak2 = 0;
      size_t listed = 0;
      if (std::sscanf(line, "open %lf %lf scan %lf %lf rss %lf peaks %lf %lf listed %zu", &open, &open_cpu, &scan,
                      &scan_cpu, &rss, &peak1, &peak2, &listed) != 8) {
        std::fprintf(stderr, "%s: unexpected line: %s", mode.c_str(), line);
        return 1;
      }
      std::printf("  %-9s open %6.3f s (CPU %6.3f s)  scan %6.3f s (CPU %6.3f s)  RSS after opening the backup "
                  "%6.1f MiB, peak after %s %6.1f MiB, after both %6.1f MiB  listed %zu\n",
                  mode.c_str(), open, open_cpu, scan, scan_cpu, rss, mode == "open-scan" ? "open" : "scan", peak1,
                  peak2, listed);
      all_listed = all_listed && static_cast<long long>(listed) == expected;
      best_open = std::min(best_open, open);
      best_scan = std::min(best_scan, scan);
      highest = std::max(highest, peak2);
    }
    std::printf("%-9s best open %.3f s (target <= 2 s), best scan %.3f s, highest peak %.1f MiB (target <= 256 MiB): "
                "%s\n",
                mode.c_str(), best_open, best_scan, highest,
                best_open <= 2.0 && highest <= 256.0 ? "ok" : "OVER");
  }
  std::printf("the conversation lists exactly its %lld messages: %s\n", expected, all_listed ? "yes" : "NO");
  return all_listed ? 0 : 1;
}
