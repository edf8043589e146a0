// list_messages_bench: how long reading a large message database takes.
//
//   1. messages::list_messages on one conversation of 100,000 messages
//      (each with text and attributedBody, 1 in 50 a tapback) with 20,000
//      attachments.  Target: under 1 s.
//   2. messages::list_chats over 2,000 conversations holding 500,000
//      messages (1 in 100 in Recently Deleted).  Target: under 300 ms.
//
// Both databases are built with the fixture builder (device schema and
// device indexes) into a plain backup in a temporary folder, once without
// and once with sqlite_stat1 (a device's database carries one).  Each figure
// is the median of 5 calls on an opened database after one warm-up call;
// the first (cold statement cache) call is printed too.  Run a Release build:
//
//   build/bench/list_messages_bench
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "fixture.h"
#include "fixture_blobs.h"
#include "fixture_sms.h"
#include "qv/messages.h"
#include "test_env.h"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace fs = std::filesystem;
namespace fixture = qv::fixture;
namespace messages = qv::messages;
using Clock = std::chrono::steady_clock;

namespace {

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

template <typename F>
void measure(const char* what, double target_ms, F&& call) {
  std::vector<double> runs;
  for (int i = 0; i < 6; ++i) {
    const auto start = Clock::now();
    call();
    runs.push_back(ms_since(start));
  }
  const double first = runs.front();
  std::vector<double> warm(runs.begin() + 1, runs.end());
  std::sort(warm.begin(), warm.end());
  const double median = warm[warm.size() / 2];
  fmt::print("  {:<44} first {:8.1f} ms   median {:8.1f} ms   target {:6.0f} ms   {}\n", what, first, median,
             target_ms, median < target_ms ? "ok" : "OVER");
  std::fflush(stdout);
}

// The backup at `folder` and its message database; nothing (said why)
// when either does not open.
struct Opened {
  qv::backup::Backup backup;
  std::optional<qv::MessageDatabase> db;
};
std::optional<Opened> open(const fs::path& folder) {
  auto backup = qv::backup::open_backup(folder, std::nullopt);
  if (!backup) {
    fmt::print("open failed: {}\n", backup.error().describe());
    return std::nullopt;
  }
  Opened opened{std::move(*backup), std::nullopt};
  auto db = messages::open_message_database(opened.backup, qv::AddressBook{});
  if (!db) {
    fmt::print("open failed: {}\n", db.error().describe());
    return std::nullopt;
  }
  opened.db.emplace(std::move(*db));
  return opened;
}

void one_big_conversation(bool analyze) {
  const auto build_start = Clock::now();
  fixture::SmsDb sms({.analyze = analyze});
  const int64_t ann = sms.add_handle("+15550100001");
  const int64_t chat = sms.add_chat({.identifier = "+15550100001", .participants = {ann}});
  const int64_t other = sms.add_chat({.identifier = "+15550100002"});
  int64_t attachments = 0;
  for (int i = 0; i < 100000; ++i) {
    const bool from_me = i % 3 == 0;
    const int64_t date = 600000000000000000 + static_cast<int64_t>(i) * 60000000000;
    if (i % 50 == 49) {
      sms.add_message(chat, {.date = date, .is_from_me = from_me, .handle_id = from_me ? 0 : ann,
                             .associated_message_guid = fmt::format("p:0/MSG-{}", i - 1),
                             .associated_message_type = 2000 + i % 6});
      continue;
    }
    const std::string text = fmt::format("Message number {} with a few words of text", i);
    const int64_t m = sms.add_message(chat, {.guid = fmt::format("MSG-{}", i), .text = text, .date = date,
                                             .is_from_me = from_me, .handle_id = from_me ? 0 : ann,
                                             .attributed_body = fixture::attributed_body(text),
                                             .is_delivered = true, .is_read = true, .is_sent = from_me});
    if (i % 5 == 0 && attachments < 20000) {
      sms.add_attachment(m, {.filename = fmt::format("~/Library/SMS/Attachments/{:02x}/{:02x}/G{}/IMG_{}.HEIC",
                                                     i % 256, (i / 256) % 256, i, i),
                             .mime_type = "image/heic", .uti = "public.heic", .total_bytes = 1000000 + i});
      ++attachments;
    }
  }
  // Some traffic in another conversation, interleaved in the tables.
  for (int i = 0; i < 5000; ++i) sms.add_message(other, {.text = "elsewhere", .date = 600000000000000000 + i});
  fixture::TempDir tmp;
  const fs::path folder = fixture::write_sms_backup(tmp.path(), "backup", sms);
  fmt::print("  built 105,000 messages, {} attachments in {:.1f} s\n", attachments, ms_since(build_start) / 1000);

  auto opened = open(folder);
  if (!opened) return;
  auto& db = opened->db;
  size_t count = 0;
  measure("list_messages, 100,000 messages", 1000, [&] {
    auto list = messages::list_messages(*db, chat);
    count = list ? list->size() : 0;
  });
  fmt::print("  ({} messages after folding tapbacks)\n", count);
  measure("  of which 100,000 attachment queries alone", 1000, [&] {
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db->connection.handle(),
                       "SELECT a.ROWID, a.guid, a.filename, a.mime_type, a.uti, a.total_bytes, a.transfer_name, "
                       "a.is_sticker FROM attachment a JOIN message_attachment_join j ON j.attachment_id = a.ROWID "
                       "WHERE j.message_id = ?1 ORDER BY a.ROWID",
                       -1, &st, nullptr);
    for (int64_t m = 1; m <= 100000; ++m) {
      sqlite3_bind_int64(st, 1, m);
      while (sqlite3_step(st) == SQLITE_ROW) {
      }
      sqlite3_reset(st);
    }
    sqlite3_finalize(st);
  });
}

void many_conversations(bool analyze) {
  const auto build_start = Clock::now();
  fixture::SmsDb sms({.analyze = analyze});
  std::vector<int64_t> handles, chats;
  for (int c = 0; c < 2000; ++c) {
    handles.push_back(sms.add_handle(fmt::format("+1555{:07}", c)));
    chats.push_back(sms.add_chat({.identifier = fmt::format("+1555{:07}", c), .participants = {handles.back()}}));
  }
  // Messages arrive interleaved across conversations, as they do on a device.
  for (int i = 0; i < 500000; ++i) {
    const size_t c = static_cast<size_t>((int64_t{i} * 7919) % 2000);
    const int64_t date = 600000000000000000 + static_cast<int64_t>(i) * 1000000000;
    const fixture::SmsMessageSpec spec{.text = "short text", .date = date, .handle_id = handles[c]};
    if (i % 100 == 0) sms.add_deleted_message(chats[c], spec, date + 1000);
    else sms.add_message(chats[c], spec);
  }
  fixture::TempDir tmp;
  const fs::path folder = fixture::write_sms_backup(tmp.path(), "backup", sms);
  fmt::print("  built 2,000 conversations, 500,000 messages in {:.1f} s\n", ms_since(build_start) / 1000);

  auto opened = open(folder);
  if (!opened) return;
  auto& db = opened->db;
  size_t count = 0;
  measure("list_chats, 2,000 chats / 500,000 messages", 300, [&] {
    auto list = messages::list_chats(*db);
    count = list ? list->size() : 0;
  });
  fmt::print("  ({} conversations)\n", count);
}

}  // namespace

// Arguments: "messages" or "chats" runs only that half.
int main(int argc, char** argv) {
  const std::string only = argc > 1 ? argv[1] : "";
  fixture::ScopedTempRoot temp_root;
  for (bool analyze : {false, true}) {
    fmt::print("{}\n", analyze ? "with sqlite_stat1 (ANALYZE):" : "without sqlite_stat1:");
    std::fflush(stdout);
    if (only != "chats") one_big_conversation(analyze);
    if (only != "messages") many_conversations(analyze);
  }
  return 0;
}
