// phone_bench: the speed of opening, reading and exporting a phone's worth
// of data, each figure beside a floor measured in the same run on the same
// files.
//
//   phone_bench [--keep DIR] [--repeats N] [open] [list] [scan] [export]
//
// With no part named, all four run.  The backup is bench::phone_spec()
// (2,000 conversations, 500,000 message rows with one conversation of
// 100,000, 20,000 attachments with files, 260,003 stored files), written
// into a temporary folder first (about 45 s), or kept in DIR with --keep and
// written there only the first time.  Every figure is the best of N runs
// (default 5), wall clock, with the CPU time (user plus system) of that
// process beside it; the file system's cache is warm (the backup was just
// written or read).
//
//   open    backup::open_backup of the plain backup, against `du -sb` of its
//           folder.  Target: at most 0.5 x.  Also backup::discover_backups
//           over the folder's parent, which measures every backup's size
//           for the Backups page.
//   list    the first messages::list_messages call on a newly opened
//           database, for the largest conversation, against a new
//           connection reading that conversation's message rows in ROWID
//           order, every value of the columns the list reads fetched.  Target: at most 2 x.
//   scan    the Recovered page's scan on a newly opened database (its
//           conversations listed, as opening a backup does):
//           messages::list_recovered_messages (the chat list, and the
//           edited, unsent and recently deleted messages of every
//           conversation with a message count of 1 or more), against a new connection reading the candidate
//           rows (those with message_summary_info, an edit or retraction
//           date, or a Recently Deleted row), every value of the columns a
//           list reads fetched.  Target: at most 2 x, and under 0.5 s.
//   export  export::export_conversations of every conversation into a new
//           folder, one format at a time, without and with attachments
//           copied, each in a process of its own whose peak resident size
//           (VmHWM) is the memory figure.  Floor: a new connection reading
//           every message row (the columns a list reads), plus copying the
//           export's own output (its files, attachments included) to a new
//           folder.  Target: at most 2 x, peak under 256 MiB.
//
// Build in Release.  The machine is shared: pin it (taskset) and prefer the
// CPU figures when it is busy.
#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench_sqlite.h"
#include "bench_util.h"
#include "qv/addressbook.h"
#include "qv/backup.h"
#include "qv/export_.h"
#include "qv/messages.h"

namespace fs = std::filesystem;
using namespace qv;
using bench::Best;
using bench::Clock;
using bench::kCandidateRows;
using bench::kChatRows;
using bench::kEveryMessageRow;
using bench::read_rows;
using bench::sms_path;
using bench::cpu_seconds;
using bench::seconds_since;

namespace {

constexpr double kMiB = 1024.0 * 1024.0;

// One figure beside its floor; with a target ratio, whether it is met.
void report(const std::string& what, const Best& b, const std::string& floor_name, const Best& floor,
            std::optional<double> target_ratio) {
  const double ratio = b.wall / floor.wall;
  fmt::print("{:<34} {:7.3f} s (CPU {:7.3f} s)   floor {:<28} {:7.3f} s (CPU {:7.3f} s)   ratio {:5.2f}", what, b.wall,
             b.cpu, floor_name, floor.wall, floor.cpu, ratio);
  if (target_ratio) fmt::print(" (target <= {:.1f}) {}", *target_ratio, ratio <= *target_ratio ? "ok" : "OVER");
  fmt::print("\n");
}

[[noreturn]] void die(const std::string& what) {
  fmt::print(stderr, "phone_bench: {}\n", what);
  std::exit(1);
}

struct Opened {
  backup::Backup backup;
  MessageDatabase db;
};

Opened open_all(const fs::path& folder) {
  auto backup = backup::open_backup(folder, std::nullopt);
  if (!backup) die(backup.error().describe());
  auto book = addressbook::load_address_book(*backup);
  auto db = messages::open_message_database(*backup, book ? std::move(*book) : AddressBook{});
  if (!db) die(db.error().describe());
  return Opened{std::move(*backup), std::move(*db)};
}

// ---- open -------------------------------------------------------------------

void bench_open(const fs::path& folder, int repeats) {
  Best du, open, discover;
  for (int r = 0; r < repeats; ++r) {
    du.run([&] {
      if (bench::run_program("du", {"-sb", folder.string()}, true) != 0) die("du failed");
    }, RUSAGE_CHILDREN);
    open.run([&] {
      if (!backup::open_backup(folder, std::nullopt)) die("open_backup failed");
    });
    discover.run([&] {
      if (backup::discover_backups({folder.parent_path()}).empty()) die("discover_backups found nothing");
    });
  }
  report("open_backup", open, "du -sb", du, 0.5);
  report("discover_backups (sizes)", discover, "du -sb", du, std::nullopt);
}

// ---- list -------------------------------------------------------------------

void bench_list(const fs::path& folder, int repeats) {
  const fs::path sms = sms_path(folder);
  int64_t largest = 0, count = 0;
  {
    Opened o = open_all(folder);
    auto chats = messages::list_chats(o.db);
    if (!chats) die(chats.error().describe());
    for (const Chat& c : *chats) {
      if (c.message_count > count) count = c.message_count, largest = c.rowid;
    }
  }
  Best first, second, floor;
  size_t listed = 0;
  int64_t rows = 0;
  for (int r = 0; r < repeats; ++r) {
    Opened o = open_all(folder);
    first.run([&] {
      auto list = messages::list_messages(o.db, largest);
      if (!list) die(list.error().describe());
      listed = list->size();
    });
    second.run([&] {
      if (!messages::list_messages(o.db, largest)) die("list_messages failed");
    });
    floor.run([&] { rows = read_rows(sms, kChatRows, largest); });
  }
  fmt::print("largest conversation: {} rows, {} messages listed\n", rows, listed);
  report("list_messages, first call", first, "its rows in ROWID order", floor, 2.0);
  report("list_messages, second call", second, "its rows in ROWID order", floor, 2.0);
}

// ---- scan -------------------------------------------------------------------

void bench_scan(const fs::path& folder, int repeats) {
  const fs::path sms = sms_path(folder);
  Best scan, floor;
  uint64_t finds = 0;
  int64_t candidates = 0;
  for (int r = 0; r < repeats; ++r) {
    Opened o = open_all(folder);
    // Opening a backup lists its conversations; the page scans after.
    if (!messages::list_chats(o.db)) die("list_chats failed");
    scan.run([&] {
      auto found = messages::list_recovered_messages(o.db);
      if (!found) die(found.error().describe());
      finds = 0;
      for (const auto& list : found->messages) finds += list.size();
    });
    floor.run([&] { candidates = read_rows(sms, kCandidateRows, 0); });
  }
  report("recovered scan", scan, "candidate rows", floor, 2.0);
  fmt::print("{:<34} {} finds of {} candidate rows; target under 0.5 s: {}\n", "", finds, candidates,
             scan.wall < 0.5 ? "ok" : "OVER");
}

// ---- export -----------------------------------------------------------------

uint64_t folder_bytes(const fs::path& folder) {
  uint64_t bytes = 0;
  for (const auto& e : fs::recursive_directory_iterator(folder)) {
    if (e.is_regular_file()) bytes += e.file_size();
  }
  return bytes;
}

// Copies every file under `from` to the same place under `to`.
void copy_tree(const fs::path& from, const fs::path& to) {
  for (const auto& e : fs::recursive_directory_iterator(from)) {
    const fs::path target = to / fs::relative(e.path(), from);
    if (e.is_directory()) {
      fs::create_directories(target);
    } else {
      fs::create_directories(target.parent_path());
      fs::copy_file(e.path(), target);
    }
  }
}

const std::vector<std::pair<std::string, export_::ExportFormat>> kFormats = {
    {"csv", export_::ExportFormat::Csv},
    {"text", export_::ExportFormat::Text},
    {"html", export_::ExportFormat::Html},
    {"json", export_::ExportFormat::Json},
};

// One format measured in this process (a child of the main one): prints
// the export's figures, the output copy's part of the floor and the peak.
int measure_export(const fs::path& folder, const std::string& name, bool attachments, int repeats,
                   double read_floor, double read_floor_cpu) {
  export_::ExportFormat format{};
  for (const auto& [n, f] : kFormats) {
    if (n == name) format = f;
  }
  const fs::path out = folder.parent_path() / fmt::format("phone-bench-out-{}", ::getpid());
  const fs::path copy = folder.parent_path() / fmt::format("phone-bench-copy-{}", ::getpid());
  Best exported, copied;
  uint64_t messages = 0, copied_attachments = 0, bytes = 0;
  for (int r = 0; r < repeats; ++r) {
    std::error_code ec;
    fs::remove_all(out, ec);
    export_::ExportOptions options;
    options.destination = out;
    options.formats = {format};
    options.include_attachments = attachments;
    exported.run([&] {
      auto summary = export_::export_conversations(folder, std::nullopt, options);
      if (!summary) die(summary.error().describe());
      messages = summary->messages;
      copied_attachments = summary->attachments;
    });
    bytes = folder_bytes(out);
    fs::remove_all(copy, ec);
    copied.run([&] { copy_tree(out, copy); });
    fs::remove_all(copy, ec);
  }
  const double peak = static_cast<double>(bench::status_kib("VmHWM:")) * 1024.0;
  std::error_code ec;
  fs::remove_all(out, ec);
  Best floor;
  floor.wall = read_floor + copied.wall;
  floor.cpu = read_floor_cpu + copied.cpu;
  fmt::print("{} {}: {} messages, {} attachments copied, {:.1f} MB written: {:.0f} messages/s; output copy {:.3f} s\n",
             name, attachments ? "with attachments" : "", messages, copied_attachments, static_cast<double>(bytes) / 1e6,
             static_cast<double>(messages) / exported.wall, copied.wall);
  report(fmt::format("export {}{}", name, attachments ? " + attachments" : ""), exported,
         "rows + output copy", floor, 2.0);
  fmt::print("{:<34} peak RSS {:.1f} MiB (target < 256 MiB) {}\n", "", peak / kMiB, peak < 256 * kMiB ? "ok" : "OVER");
  return 0;
}

void bench_export(const fs::path& folder, int repeats) {
  const fs::path sms = sms_path(folder);
  Best rows;
  for (int r = 0; r < repeats; ++r) rows.run([&] { read_rows(sms, kEveryMessageRow, 0); });
  fmt::print("floor, every message row read: {:.3f} s (CPU {:.3f} s)\n", rows.wall, rows.cpu);
  for (bool attachments : {false, true}) {
    for (const auto& [name, format] : kFormats) {
      const int rc = bench::run_self({"--measure-export", folder.string(), name, attachments ? "1" : "0",
                                      std::to_string(repeats), std::to_string(rows.wall), std::to_string(rows.cpu)});
      if (rc != 0) die(fmt::format("{} export pass failed ({})", name, rc));
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  if (argc == 8 && std::string_view(argv[1]) == "--measure-export") {
    return measure_export(argv[2], argv[3], std::string_view(argv[4]) == "1", std::atoi(argv[5]),
                          std::atof(argv[6]), std::atof(argv[7]));
  }
  const auto args = bench::parse_bench_args(argc, argv);
  std::set<std::string> parts;
  for (const std::string& part : args ? args->rest : std::vector<std::string>{"?"}) {
    if (part != "open" && part != "list" && part != "scan" && part != "export") {
      std::fprintf(stderr, "usage: phone_bench [--keep DIR] [--repeats N] [open] [list] [scan] [export]\n");
      return 2;
    }
    parts.insert(part);
  }
  const int repeats = args->repeats;
  const std::optional<fs::path>& keep = args->keep;
  if (parts.empty()) parts = {"open", "list", "scan", "export"};
  // The fixture builder is the database library's first user here; the
  // program turns allocation counting off at its first open, so do it now.
  sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
  const bench::BenchBackup made(bench::phone_spec(), keep);
  const char* tz = std::getenv("TZ");
  fmt::print("backup {}; TZ={}; best of {}\n", made.folder().string(), tz ? tz : "(system zone)", repeats);
  if (parts.contains("open")) bench_open(made.folder(), repeats);
  if (parts.contains("list")) bench_list(made.folder(), repeats);
  if (parts.contains("scan")) bench_scan(made.folder(), repeats);
  if (parts.contains("export")) bench_export(made.folder(), repeats);
  return 0;
}
