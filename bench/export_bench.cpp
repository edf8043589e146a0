// export_bench: speed and peak memory of a conversation export, the
// operation a user waits for longest.
//
//   export_bench [messages] [chats] [repeats]   (default 500000 2000 3)
//
// Builds a synthetic plain backup (deterministic: the same arguments give
// the same sms.db) of `messages` messages spread evenly over `chats`
// conversations, without attachments: one-to-one and group chats, own and
// received messages over two years, texts of 10 to 160 bytes of which some
// hold commas, quotes and line breaks, a tapback on every 50th message and a
// subject on every 100th.  Then, for CSV alone and for text alone, runs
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
#include "fixture_sms.h"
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

// A small deterministic generator (SplitMix64).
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

constexpr std::string_view kWords[] = {"see",    "you",  "at",     "the",   "station", "tomorrow", "okay",
                                       "thanks", "lunch", "coffee", "great", "running", "late",     "call",
                                       "me",     "when", "home",   "photo", "dinner",  "weekend"};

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
  const int64_t start = 700000000;               // 2023-03-08
  const int64_t span = 2 * 365 * 24 * 3600;      // two years
  int64_t made = 0;
  for (int64_t c = 0; c < chats; ++c) {
    fixture::SmsChatSpec spec;
    spec.identifier = fmt::format("chat{}", c);
    spec.participants = {handles[c]};
    if (c % 5 == 0) {
      spec.style = 43;
      spec.display_name = fmt::format("Group {}", c);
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
      m.date = date * 1000000000;  // nanoseconds, as current devices store
      m.is_from_me = rng.below(2) == 0;
      m.handle_id = m.is_from_me ? 0 : spec.participants[rng.below(spec.participants.size())];
      m.is_sent = m.is_from_me;
      m.is_delivered = m.is_from_me;
      m.is_read = !m.is_from_me || rng.below(2) == 0;
      if (made % 100 == 0) m.subject = "Subject, with a comma";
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

fs::path sms_db_path(const fs::path& backup) {
  const std::string id = fixture::file_id_for("HomeDomain", "Library/SMS/sms.db");
  return backup / id.substr(0, 2) / id;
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
  const int64_t messages = argc > 1 ? std::atoll(argv[1]) : 500000;
  const int64_t chats = argc > 2 ? std::atoll(argv[2]) : 2000;
  const int repeats = argc > 3 ? std::atoi(argv[3]) : 3;
  if (messages <= 0 || chats <= 0 || repeats <= 0) {
    std::fprintf(stderr, "usage: export_bench [messages] [chats] [repeats]\n");
    return 2;
  }

  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  fixture::TempDir tmp;
  const auto t0 = std::chrono::steady_clock::now();
  const fs::path backup = build_backup(tmp.path(), messages, chats);
  const double build_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::error_code ec;
  std::printf("backup: %lld messages in %lld conversations, sms.db %.1f MB, built in %.1f s\n",
              static_cast<long long>(messages), static_cast<long long>(chats),
              static_cast<double>(fs::file_size(sms_db_path(backup), ec)) / 1e6,
              build_s);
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
