// export_bench: speed and peak memory of a conversation export, the
// operation a user waits for longest.
//
//   export_bench [message rows] [chats] [repeats]   (default 510000 2000 3)
//
// Builds the shared synthetic plain backup of fixture_scale.h (the same
// arguments give the same backup) with `message rows` rows over `chats`
// conversations and no attachments: one-to-one and group chats, own and
// received messages interleaved over two years, texts of 5 to 160 bytes in
// several scripts each with its attributedBody, one row in 50 a tapback
// (folded away, so 510000 rows list as about 500,000 messages), one in 100
// in Recently Deleted, one in 1000 edited, and an address book naming the
// conversations' numbers.  Then, for CSV alone and for text alone, runs
// export::export_conversations end to end (open the backup, read, filter,
// write) `repeats` times into a fresh folder and reports the fastest run as
// messages per second, wall clock and CPU time (user plus system; the
// figure to trust on a busy machine).  Memory is the resident-set
// high-water mark (VmHWM) over one export: the mark is reset through
// /proc/self/clear_refs just before the call.  TZ is left as the machine has it; set it to a zone with
// daylight saving (TZ=America/New_York) to measure the local-time path.
//
// A second pass splits one export's time between reading (list_messages of
// every conversation) and writing (the CSV and text writers on what was
// read), so a slow figure says which side it comes from.
//
// Build it in Release (or RelWithDebInfo): a debug build's figures say
// nothing.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "fixture.h"
#include "fixture_scale.h"
#include "export_internal.h"
#include "qv/backup.h"
#include "qv/export_.h"
#include "qv/messages.h"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace fs = std::filesystem;
using namespace qv;

namespace {

long status_kib(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field, 0) == 0) return std::strtol(line.c_str() + std::string_view(field).size(), nullptr, 10);
  }
  return -1;
}

// User plus system CPU seconds of this process so far.
double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

bool reset_peak() {
  std::ofstream out("/proc/self/clear_refs");
  out << "5";
  out.flush();
  return static_cast<bool>(out);
}


// Reads every conversation once and runs both writers on it, timing the two
// sides apart.
bool split_times(const fs::path& backup_folder, const fs::path& out) {
  using clock = std::chrono::steady_clock;
  auto backup = backup::open_backup(backup_folder, std::nullopt);
  if (!backup) return false;
  auto db = messages::open_message_database(*backup, AddressBook{});
  if (!db) return false;
  auto chats = messages::list_chats(*db);
  if (!chats) return false;
  double read_s = 0, csv_s = 0, text_s = 0;
  uint64_t count = 0;
  const export_::AttachmentLinks links;
  const Timestamp now = *Timestamp::from_unix(1700000000);
  export_::detail::LocalTimeScope local_times;  // as the driver does for one export
  for (const Chat& chat : *chats) {
    auto t = clock::now();
    auto msgs = messages::list_messages(*db, chat.rowid);
    read_s += std::chrono::duration<double>(clock::now() - t).count();
    if (!msgs) return false;
    count += msgs->size();
    const export_::ChatExport view{chat, *msgs, links, "Me", "Bench iPhone", now};
    t = clock::now();
    if (!export_::write_csv(view, out / "messages.csv")) return false;
    csv_s += std::chrono::duration<double>(clock::now() - t).count();
    t = clock::now();
    if (!export_::write_text(view, out / "messages.txt")) return false;
    text_s += std::chrono::duration<double>(clock::now() - t).count();
  }
  std::printf("split: read %.3f s (%.0f messages/s), csv writer %.3f s (%.0f/s), text writer %.3f s (%.0f/s)\n",
              read_s, static_cast<double>(count) / read_s, csv_s, static_cast<double>(count) / csv_s, text_s,
              static_cast<double>(count) / text_s);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const int64_t rows = argc > 1 ? std::atoll(argv[1]) : 510000;
  const int64_t chats = argc > 2 ? std::atoll(argv[2]) : 2000;
  const int repeats = argc > 3 ? std::atoi(argv[3]) : 3;
  if (rows <= 0 || chats <= 0 || repeats <= 0) {
    std::fprintf(stderr, "usage: export_bench [message rows] [chats] [repeats]\n");
    return 2;
  }

  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  fixture::TempDir tmp;
  const auto t0 = std::chrono::steady_clock::now();
  fixture::ScaleSpec spec;
  spec.conversations = chats;
  spec.messages = rows;
  spec.contacts = chats;
  spec.device_name = "Bench iPhone";
  const fixture::ScaleBackup made = fixture::write_scale_backup(tmp.path(), spec);
  const fs::path backup = made.folder;
  const int64_t messages = made.listed_messages;
  const double build_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::printf("backup: %lld message rows (%lld tapbacks, %lld recently deleted, %lld edited) in %lld conversations, "
              "%lld messages listed, sms.db %.1f MB, built in %.1f s\n",
              static_cast<long long>(made.message_rows), static_cast<long long>(made.tapbacks),
              static_cast<long long>(made.deleted_messages), static_cast<long long>(made.edited_messages),
              static_cast<long long>(chats), static_cast<long long>(messages),
              static_cast<double>(made.sms_db_bytes) / 1e6, build_s);
  std::error_code ec;
  const char* tz = std::getenv("TZ");
  std::printf("TZ=%s\n", tz ? tz : "(unset: the system zone)");

  bool ok = true;
  for (const auto& [name, format] : {std::pair{"csv", export_::ExportFormat::Csv},
                                     std::pair{"text", export_::ExportFormat::Text}}) {
    double best = 1e300, best_cpu = 1e300;
    long peak_kib = 0, base_kib = 0;
    uint64_t written = 0, bytes = 0;
    for (int r = 0; r < repeats; ++r) {
      const fs::path out = tmp.path() / fmt::format("out-{}-{}", name, r);
      export_::ExportOptions options;
      options.destination = out;
      options.formats = {format};
      options.include_attachments = false;
      const bool reset = reset_peak();
      const long rss_before = status_kib("VmRSS:");
      const double cpu_start = cpu_seconds();
      const auto start = std::chrono::steady_clock::now();
      const auto summary = export_::export_conversations(backup, std::nullopt, options);
      const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      const double cpu = cpu_seconds() - cpu_start;
      const long hwm = status_kib("VmHWM:");
      if (!summary) {
        std::fprintf(stderr, "%s export failed: %s\n", name, summary.error().describe().c_str());
        return 1;
      }
      written = summary->messages;
      bytes = 0;
      for (const auto& f : summary->files) bytes += fs::file_size(f, ec);
      if (secs < best) best = secs;
      if (cpu < best_cpu) best_cpu = cpu;
      if (reset && hwm > peak_kib) {
        peak_kib = hwm;
        base_kib = rss_before;
      }
      fs::remove_all(out, ec);
    }
    const double rate = static_cast<double>(written) / best;
    std::printf("%-4s: %llu messages, %.1f MB written, best of %d: %.3f s = %.0f messages/s (CPU %.3f s = %.0f/s); "
                "peak RSS %.1f MB (%.1f MB at start)\n",
                name, static_cast<unsigned long long>(written), static_cast<double>(bytes) / 1e6, repeats, best, rate,
                best_cpu, static_cast<double>(written) / best_cpu, static_cast<double>(peak_kib) / 1024.0,
                static_cast<double>(base_kib) / 1024.0);
    if (written != static_cast<uint64_t>(messages)) {
      std::fprintf(stderr, "%s: wrote %llu messages, expected %lld\n", name, static_cast<unsigned long long>(written),
                   static_cast<long long>(messages));
      ok = false;
    }
  }
  if (!split_times(backup, tmp.path())) {
    std::fprintf(stderr, "split pass failed\n");
    ok = false;
  }
  return ok ? 0 : 1;
}
