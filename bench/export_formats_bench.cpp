// export_formats_bench: how fast the HTML and the JSON export are.
//
//   export_formats_bench [messages] [chats] [repeats]   (default 500000 2000 3)
//
// Builds a synthetic plain backup (deterministic: the same arguments give
// the same sms.db) of `messages` messages spread evenly over `chats`
// conversations, without attachments: one-to-one chats and every fifth a
// group, iMessage and every third chat SMS, own and received messages over
// two years, texts of 10 to 160 bytes of which some hold markup characters,
// quotes and line breaks, a tapback on every 50th message and a subject on
// every 100th.  Then, for HTML alone and for JSON alone, `repeats` times
// into a fresh folder, best run reported as messages per second:
//   writers     the format's writers over every conversation, the messages
//               already read into memory (as the driver hands them over,
//               under the driver's local-time cache);
//   end to end  export::export_conversations: open the backup, read and
//               filter every conversation, write (reading included).
// TZ is left as the machine has it; TZ=America/New_York measures a zone with
// daylight saving.  Build in Release: a debug build's figures say nothing.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "export_internal.h"
#include "fixture.h"
#include "fixture_sms.h"
#include "qv/addressbook.h"
#include "qv/backup.h"
#include "qv/export_.h"
#include "qv/messages.h"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace fs = std::filesystem;
using namespace qv;
using Clock = std::chrono::steady_clock;

namespace {

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// SplitMix64: the same sequence everywhere.
struct Rng {
  uint64_t state;
  uint64_t next() {
    uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  uint64_t below(uint64_t n) { return next() % n; }
};

constexpr std::string_view kWords[] = {"see",    "you",   "at",     "the",   "station", "tomorrow", "okay",
                                       "thanks", "lunch", "coffee", "great", "running", "late",     "call",
                                       "me",     "when",  "home",   "photo", "dinner",  "weekend",  "R&D",
                                       "<3",     "it's",  "caf\xC3\xA9", "\xF0\x9F\x98\x80"};

std::string sentence(Rng& rng) {
  const size_t target = 10 + rng.below(150);
  std::string s;
  while (s.size() < target) {
    if (!s.empty()) s += rng.below(12) == 0 ? ", " : " ";
    s += kWords[rng.below(std::size(kWords))];
  }
  if (rng.below(20) == 0) s += " \"quoted\"";
  if (rng.below(25) == 0) s += "\nsecond line";
  return s;
}

fs::path build_backup(const fs::path& parent, int64_t total_messages, int64_t chats) {
  Rng rng{42};
  fixture::SmsDb sms;
  std::vector<int64_t> handles;
  for (int64_t i = 0; i < chats; ++i) handles.push_back(sms.add_handle(fmt::format("+1555{:07}", i)));
  const int64_t start = 700000000;           // 2023-03-08
  const int64_t span = 2 * 365 * 24 * 3600;  // two years
  int64_t made = 0;
  for (int64_t c = 0; c < chats; ++c) {
    fixture::SmsChatSpec spec;
    spec.identifier = fmt::format("chat{}", c);
    spec.participants = {handles[c]};
    const bool sms_chat = c % 3 == 1;
    if (sms_chat) spec.service_name = "SMS";
    if (c % 5 == 0) {
      spec.style = 43;
      spec.display_name = fmt::format("Group {} & friends", c);
      spec.participants.push_back(handles[(c + 1) % chats]);
      spec.participants.push_back(handles[(c + 2) % chats]);
    }
    const int64_t chat = sms.add_chat(spec);
    const int64_t here = total_messages / chats + (c < total_messages % chats ? 1 : 0);
    int64_t date = start + static_cast<int64_t>(rng.below(span / 2));
    for (int64_t i = 0; i < here; ++i, ++made) {
      date += 1 + static_cast<int64_t>(rng.below(span / 2 / std::max<int64_t>(here, 1)));
      fixture::SmsMessageSpec m;
      m.guid = fmt::format("M{}", made);
      m.text = sentence(rng);
      m.date = date * 1000000000;  // nanoseconds, as current devices store them
      m.is_from_me = rng.below(2) == 0;
      m.handle_id = m.is_from_me ? 0 : spec.participants[rng.below(spec.participants.size())];
      m.service = sms_chat ? "SMS" : "iMessage";
      m.is_sent = m.is_from_me;
      m.is_delivered = m.is_from_me;
      m.is_read = !m.is_from_me || rng.below(2) == 0;
      if (made % 100 == 0) m.subject = "Subject <with> markup";
      sms.add_message(chat, m);
      if (made % 50 == 0) {
        fixture::SmsMessageSpec t;
        t.date = (date + 1) * 1000000000;
        t.handle_id = handles[c];
        t.associated_message_guid = "p:0/" + *m.guid;
        t.associated_message_type = 2000;
        sms.add_message(chat, t);
      }
    }
  }
  fixture::BackupSpec spec;
  spec.device_name = "Bench iPhone";
  return fixture::write_sms_backup(parent, "bench-backup", sms, spec);
}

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
  const int64_t message_count = argc > 1 ? std::atoll(argv[1]) : 500000;
  const int64_t chat_count = argc > 2 ? std::atoll(argv[2]) : 2000;
  const int repeats = argc > 3 ? std::atoi(argv[3]) : 3;
  if (message_count <= 0 || chat_count <= 0 || repeats <= 0) {
    std::fprintf(stderr, "usage: export_formats_bench [messages] [chats] [repeats]\n");
    return 2;
  }
  const char* tz = std::getenv("TZ");
  std::printf("TZ=%s\n", tz ? tz : "(unset: the system zone)");

  fixture::TempDir tmp;
  auto t0 = Clock::now();
  const fs::path backup = build_backup(tmp.path(), message_count, chat_count);
  std::printf("backup: %lld messages in %lld conversations, built in %.1f s\n", static_cast<long long>(message_count),
              static_cast<long long>(chat_count), seconds_since(t0));
  t0 = Clock::now();
  const Loaded loaded = load(backup);
  std::printf("read into memory: %llu messages in %.2f s\n", static_cast<unsigned long long>(loaded.total),
              seconds_since(t0));

  bool ok = true;
  for (const auto& [name, format] : {std::pair{"html", export_::ExportFormat::Html},
                                     std::pair{"json", export_::ExportFormat::Json}}) {
    double best_writers = 1e300, best_end_to_end = 1e300;
    uint64_t bytes = 0, exported = 0;
    for (int r = 0; r < repeats; ++r) {
      const fs::path out = tmp.path() / fmt::format("writers-{}-{}", name, r);
      const auto start = Clock::now();
      if (auto w = write_all(loaded, format, out); !w) {
        std::fprintf(stderr, "%s writers failed: %s\n", name, w.error().describe().c_str());
        return 1;
      }
      best_writers = std::min(best_writers, seconds_since(start));
      bytes = folder_bytes(out);
      fs::remove_all(out);

      export_::ExportOptions options;
      options.destination = tmp.path() / fmt::format("driver-{}-{}", name, r);
      options.formats = {format};
      options.include_attachments = false;
      const auto start2 = Clock::now();
      const auto summary = export_::export_conversations(backup, std::nullopt, options);
      if (!summary) {
        std::fprintf(stderr, "%s export failed: %s\n", name, summary.error().describe().c_str());
        return 1;
      }
      best_end_to_end = std::min(best_end_to_end, seconds_since(start2));
      exported = summary->messages;
      fs::remove_all(options.destination);
    }
    const double writers_rate = static_cast<double>(loaded.total) / best_writers;
    const double driver_rate = static_cast<double>(exported) / best_end_to_end;
    std::printf("%s: %.1f MB; writers best of %d %.3f s = %.0f messages/s; end to end %.3f s = %.0f messages/s "
                "(target 200000)\n",
                name, static_cast<double>(bytes) / 1e6, repeats, best_writers, writers_rate, best_end_to_end,
                driver_rate);
    if (exported != loaded.total) {
      std::fprintf(stderr, "%s: exported %llu messages, read %llu\n", name, static_cast<unsigned long long>(exported),
                   static_cast<unsigned long long>(loaded.total));
      ok = false;
    }
  }
  return ok ? 0 : 1;
}
