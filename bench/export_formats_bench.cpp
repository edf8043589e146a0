// export_formats_bench: how fast the HTML and the JSON export are.
//
//   export_formats_bench [message rows] [chats] [repeats]   (default 510000 2000 3)
//
// Builds the shared synthetic plain backup of fixture_scale.h, as
// export_bench does (the same arguments give the same backup): `message
// rows` rows over `chats` conversations and no attachments, one row in 50 a
// tapback (folded away, so 510000 rows list as about 500,000 messages), one
// in 100 in Recently Deleted, one in 1000 edited, texts in several scripts,
// and an address book naming the conversations' numbers.  Then, for HTML
// alone and for JSON alone, `repeats` times into a fresh folder, the best
// run reported as messages per second, wall clock and CPU time (user plus
// system; the figure to trust on a busy machine):
//   writers     the format's writers over every conversation, the messages
//               already read into memory (as the driver hands them over,
//               under the driver's local-time cache);
//   end to end  export::export_conversations: open the backup, read and
//               filter every conversation, write (reading included).
// TZ is left as the machine has it; TZ=America/New_York measures a zone with
// daylight saving.  Build in Release: a debug build's figures say nothing.
#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench_util.h"
#include "export_internal.h"
#include "fixture.h"
#include "fixture_scale.h"
#include "qv/addressbook.h"
#include "qv/backup.h"
#include "qv/export_.h"
#include "qv/messages.h"

namespace fs = std::filesystem;
using namespace qv;
using bench::Best;
using bench::Clock;
using bench::cpu_seconds;
using bench::seconds_since;

namespace {

struct Loaded {
  std::vector<Chat> chats;
  std::vector<std::vector<Message>> messages;  // per chat
  std::string device_name;
  uint64_t total = 0;
};

Loaded load(const fs::path& backup_folder) {
  auto backup = backup::open_backup(backup_folder, std::nullopt);
  if (!backup) throw std::runtime_error(backup.error().describe());
  auto db = messages::open_message_database(*backup, AddressBook{});
  if (!db) throw std::runtime_error(db.error().describe());
  auto chats = messages::list_chats(*db);
  if (!chats) throw std::runtime_error(chats.error().describe());
  Loaded loaded;
  loaded.device_name = backup->info.device_name;
  loaded.chats = std::move(*chats);
  for (const Chat& c : loaded.chats) {
    auto list = messages::list_messages(*db, c.rowid);
    if (!list) throw std::runtime_error(list.error().describe());
    loaded.total += list->size();
    loaded.messages.push_back(std::move(*list));
  }
  return loaded;
}

uint64_t folder_bytes(const fs::path& folder) {
  uint64_t bytes = 0;
  for (const auto& e : fs::recursive_directory_iterator(folder)) {
    if (e.is_regular_file()) bytes += e.file_size();
  }
  return bytes;
}

// The format's writers over every loaded conversation into `out`.
Result<void> write_all(const Loaded& loaded, export_::ExportFormat format, const fs::path& out) {
  export_::detail::LocalTimeScope local_times;
  const Timestamp now = *Timestamp::from_unix(1710000000);
  const export_::AttachmentLinks no_links;
  std::error_code ec;
  fs::create_directories(out, ec);
  for (size_t i = 0; i < loaded.chats.size(); ++i) {
    const export_::ChatExport view{loaded.chats[i], loaded.messages[i], no_links, "Me", loaded.device_name, now};
    const fs::path folder = out / export_::chat_folder_name(loaded.chats[i]);
    auto r = format == export_::ExportFormat::Html ? export_::write_chat_html(folder / "messages.html", view)
                                                   : export_::write_json(view, folder / "messages.json");
    if (!r) return r;
  }
  if (format == export_::ExportFormat::Html) return export_::write_index_html(out / "index.html", loaded.chats, loaded.device_name);
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  // The program's first database open turns the database library's
  // allocation counting off, which only works before the library's first
  // use; here the fixture builder uses it first, so turn it off now.
  sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
  const int64_t rows = argc > 1 ? std::atoll(argv[1]) : 510000;
  const int64_t chat_count = argc > 2 ? std::atoll(argv[2]) : 2000;
  const int repeats = argc > 3 ? std::atoi(argv[3]) : 3;
  if (rows <= 0 || chat_count <= 0 || repeats <= 0) {
    std::fprintf(stderr, "usage: export_formats_bench [message rows] [chats] [repeats]\n");
    return 2;
  }
  const char* tz = std::getenv("TZ");
  std::printf("TZ=%s\n", tz ? tz : "(unset: the system zone)");

  fixture::TempDir tmp;
  auto t0 = Clock::now();
  const fixture::ScaleBackup made =
      fixture::write_scale_backup(tmp.path(), bench::export_scale_spec(rows, chat_count));
  std::printf("backup: %lld message rows in %lld conversations (%lld listed messages), built in %.1f s\n",
              static_cast<long long>(made.message_rows), static_cast<long long>(chat_count),
              static_cast<long long>(made.listed_messages), seconds_since(t0));
  t0 = Clock::now();
  const Loaded loaded = load(made.folder);
  std::printf("read into memory: %llu messages in %.2f s\n", static_cast<unsigned long long>(loaded.total),
              seconds_since(t0));

  bool ok = true;
  for (const auto& [name, format] : {std::pair{"html", export_::ExportFormat::Html},
                                     std::pair{"json", export_::ExportFormat::Json}}) {
    Best writers, end_to_end;
    uint64_t bytes = 0, exported = 0;
    for (int r = 0; r < repeats; ++r) {
      const fs::path out = tmp.path() / fmt::format("writers-{}-{}", name, r);
      auto start = Clock::now();
      double cpu = cpu_seconds();
      if (auto w = write_all(loaded, format, out); !w) {
        std::fprintf(stderr, "%s writers failed: %s\n", name, w.error().describe().c_str());
        return 1;
      }
      writers.add(seconds_since(start), cpu_seconds() - cpu);
      bytes = folder_bytes(out);
      fs::remove_all(out);

      export_::ExportOptions options;
      options.destination = tmp.path() / fmt::format("driver-{}-{}", name, r);
      options.formats = {format};
      options.include_attachments = false;
      start = Clock::now();
      cpu = cpu_seconds();
      const auto summary = export_::export_conversations(made.folder, std::nullopt, options);
      if (!summary) {
        std::fprintf(stderr, "%s export failed: %s\n", name, summary.error().describe().c_str());
        return 1;
      }
      end_to_end.add(seconds_since(start), cpu_seconds() - cpu);
      exported = summary->messages;
      fs::remove_all(options.destination);
    }
    const double n = static_cast<double>(loaded.total);
    std::printf("%s: %.1f MB, best of %d (target 200000 messages/s)\n", name, static_cast<double>(bytes) / 1e6,
                repeats);
    std::printf("  writers     %.3f s wall = %.0f messages/s; %.3f s CPU = %.0f messages/s\n", writers.wall,
                n / writers.wall, writers.cpu, n / writers.cpu);
    std::printf("  end to end  %.3f s wall = %.0f messages/s; %.3f s CPU = %.0f messages/s\n", end_to_end.wall,
                n / end_to_end.wall, end_to_end.cpu, n / end_to_end.cpu);
    if (exported != loaded.total) {
      std::fprintf(stderr, "%s: exported %llu messages, read %llu\n", name, static_cast<unsigned long long>(exported),
                   static_cast<unsigned long long>(loaded.total));
      ok = false;
    }
  }
  return ok ? 0 : 1;
}
