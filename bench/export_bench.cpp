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
// figure to trust on a busy machine).  Each format is measured in a fresh
// process of this program, and memory is that process's resident-set
// high-water mark (VmHWM) over all its exports.  TZ is left as the machine has it; set it to a zone with
// daylight saving (TZ=America/New_York) to measure the local-time path.
//
// A third process splits one export's time between reading (list_messages of
// every conversation) and writing (the CSV, text and JSON writers on what
// was read), so a slow figure says which side it comes from.
//
// Build it in Release (or RelWithDebInfo): a debug build's figures say
// nothing.
#include <cstdio>
#include <cstdlib>
#include <string>

#include <fmt/format.h>

#include "bench_util.h"
#include "fixture.h"
#include "fixture_scale.h"
#include "export_internal.h"
#include "qv/backup.h"
#include "qv/export_.h"
#include "qv/messages.h"

namespace fs = std::filesystem;
using namespace qv;
using bench::Clock;
using bench::cpu_seconds;
using bench::seconds_since;
using bench::status_kib;

namespace {

// Reads every conversation once and runs the writers on it, timing the
// reading and each writer apart: CSV as the driver runs it (messages.csv
// and the same rows into all-messages.csv), text and JSON.  Each
// conversation's files are new, as in a real export (rewriting one file
// over and over measures the file system's handling of truncated files
// instead), and the folder is removed at the end.
bool split_times(const fs::path& backup_folder, const fs::path& out_root) {
  auto backup = backup::open_backup(backup_folder, std::nullopt);
  if (!backup) return false;
  auto db = messages::open_message_database(*backup, AddressBook{});
  if (!db) return false;
  auto chats = messages::list_chats(*db);
  if (!chats) return false;
  const fs::path out = out_root / "split";
  std::error_code ec;
  fs::remove_all(out, ec);
  fs::create_directories(out, ec);
  auto all = export_::CsvWriter::create(out / "all-messages.csv");
  if (!all || !all->write_record(export_::csv_header())) return false;
  double read_s = 0, csv_s = 0, text_s = 0, json_s = 0;
  uint64_t count = 0;
  const export_::AttachmentLinks links;
  const Timestamp now = *Timestamp::from_unix(1700000000);
  export_::detail::LocalTimeScope local_times;  // as the driver does for one export
  for (const Chat& chat : *chats) {
    auto t = Clock::now();
    auto msgs = messages::list_messages(*db, chat.rowid);
    read_s += seconds_since(t);
    if (!msgs) return false;
    count += msgs->size();
    const export_::ChatExport view{chat, *msgs, links, "Me", "Bench iPhone", now};
    const std::string name = std::to_string(chat.rowid);
    t = Clock::now();
    if (!export_::detail::write_csv_rows(view, *export_::detail::file_target(out / (name + ".csv"), true), &*all)) return false;
    csv_s += seconds_since(t);
    t = Clock::now();
    if (!export_::write_text(view, out / (name + ".txt"))) return false;
    text_s += seconds_since(t);
    t = Clock::now();
    if (!export_::write_json(view, out / (name + ".json"))) return false;
    json_s += seconds_since(t);
  }
  const auto t = Clock::now();
  if (!all->close()) return false;
  csv_s += seconds_since(t);
  const double n = static_cast<double>(count);
  std::printf("split: read %.3f s (%.0f messages/s); writers: csv with all-messages.csv %.3f s (%.0f/s), "
              "text %.3f s (%.0f/s), json %.3f s (%.0f/s)\n",
              read_s, n / read_s, csv_s, n / csv_s, text_s, n / text_s, json_s, n / json_s);
  fs::remove_all(out, ec);
  return true;
}

// One format measured in this process: `repeats` exports, the fastest
// counted; the peak is this process's whole high-water mark.
bool measure(const fs::path& backup, const std::string& name, int repeats, uint64_t expected) {
  const export_::ExportFormat format = name == "csv" ? export_::ExportFormat::Csv : export_::ExportFormat::Text;
  double best = 1e300, best_cpu = 1e300;
  uint64_t written = 0, bytes = 0;
  std::error_code ec;
  const fs::path scratch = backup.parent_path() / ("out-" + name);
  for (int r = 0; r < repeats; ++r) {
    export_::ExportOptions options;
    options.destination = scratch;
    options.formats = {format};
    options.include_attachments = false;
    const double cpu_start = cpu_seconds();
    const auto start = Clock::now();
    const auto summary = export_::export_conversations(backup, std::nullopt, options);
    const double secs = seconds_since(start);
    const double cpu = cpu_seconds() - cpu_start;
    if (!summary) {
      std::fprintf(stderr, "%s export failed: %s\n", name.c_str(), summary.error().describe().c_str());
      return false;
    }
    written = summary->messages;
    bytes = 0;
    for (const auto& f : summary->files) bytes += fs::file_size(f, ec);
    best = std::min(best, secs);
    best_cpu = std::min(best_cpu, cpu);
    fs::remove_all(scratch, ec);
  }
  std::printf("%-4s: %llu messages, %.1f MB written, best of %d: %.3f s = %.0f messages/s (CPU %.3f s = %.0f/s); "
              "peak RSS of the process %.1f MB\n",
              name.c_str(), static_cast<unsigned long long>(written), static_cast<double>(bytes) / 1e6, repeats, best,
              static_cast<double>(written) / best, best_cpu, static_cast<double>(written) / best_cpu,
              static_cast<double>(status_kib("VmHWM:")) / 1024.0);
  if (written != expected) {
    std::fprintf(stderr, "%s: wrote %llu messages, expected %llu\n", name.c_str(),
                 static_cast<unsigned long long>(written), static_cast<unsigned long long>(expected));
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  if (argc == 6 && std::string_view(argv[1]) == "--measure") {
    const fs::path backup = argv[2];
    const std::string what = argv[3];
    if (what == "split") return split_times(backup, backup.parent_path()) ? 0 : 1;
    return measure(backup, what, std::atoi(argv[4]), std::strtoull(argv[5], nullptr, 10)) ? 0 : 1;
  }
  const int64_t rows = argc > 1 ? std::atoll(argv[1]) : 510000;
  const int64_t chats = argc > 2 ? std::atoll(argv[2]) : 2000;
  const int repeats = argc > 3 ? std::atoi(argv[3]) : 3;
  if (rows <= 0 || chats <= 0 || repeats <= 0) {
    std::fprintf(stderr, "usage: export_bench [message rows] [chats] [repeats]\n");
    return 2;
  }

  fixture::TempDir tmp;
  const auto t0 = Clock::now();
  const fixture::ScaleBackup made = fixture::write_scale_backup(tmp.path(), bench::export_scale_spec(rows, chats));
  const double build_s = seconds_since(t0);
  std::printf("backup: %lld message rows (%lld tapbacks, %lld recently deleted, %lld edited) in %lld conversations, "
              "%lld messages listed, sms.db %.1f MB, built in %.1f s\n",
              static_cast<long long>(made.message_rows), static_cast<long long>(made.tapbacks),
              static_cast<long long>(made.deleted_messages), static_cast<long long>(made.edited_messages),
              static_cast<long long>(chats), static_cast<long long>(made.listed_messages),
              static_cast<double>(made.sms_db_bytes) / 1e6, build_s);
  const char* tz = std::getenv("TZ");
  std::printf("TZ=%s\n", tz ? tz : "(unset: the system zone)");

  bool ok = true;
  for (const char* what : {"csv", "text", "split"}) {
    const int rc = bench::run_self({"--measure", made.folder.string(), what, std::to_string(repeats),
                              std::to_string(made.listed_messages)});
    if (rc != 0) {
      std::fprintf(stderr, "%s pass failed (%d)\n", what, rc);
      ok = false;
    }
  }
  return ok ? 0 : 1;
}
