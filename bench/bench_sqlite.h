// bench_sqlite.h: the floors that read a backup's message database with
// the database library alone, on a connection of their own.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "qv/backup.h"

namespace qv::bench {

// The sms.db a plain backup stores, as a path; ends the program when there
// is none.
inline std::filesystem::path sms_path(const std::filesystem::path& folder) {
  auto backup = backup::open_backup(folder, std::nullopt);
  if (!backup) {
    std::fprintf(stderr, "%s\n", backup.error().describe().c_str());
    std::exit(1);
  }
  auto entry = backup::find_file(*backup, "HomeDomain", "Library/SMS/sms.db");
  if (!entry || !*entry) {
    std::fprintf(stderr, "no sms.db in %s\n", folder.c_str());
    std::exit(1);
  }
  return backup::resolve_file_path(*backup, (*entry)->file_id);
}

// The message columns a conversation's list reads.
#define QV_MESSAGE_COLUMNS                                                                                      \
  "m.ROWID, m.guid, m.text, m.handle_id, m.subject, m.date, m.date_read, m.date_delivered, m.is_from_me, "       \
  "m.is_delivered, m.is_read, m.is_sent, m.service, m.item_type, m.group_action_type, m.associated_message_type, " \
  "m.associated_message_guid, m.attributedBody, m.thread_originator_guid, m.date_edited, m.date_retracted, "     \
  "m.was_data_detected, m.is_audio_message, m.expressive_send_style_id, m.balloon_bundle_id, m.error, "          \
  "m.associated_message_emoji, m.message_summary_info"
inline constexpr const char* kEveryMessageRow = "SELECT " QV_MESSAGE_COLUMNS " FROM message m";
// The rows that can be edited, unsent or recently deleted messages: those
// with an edit history or unsent mark, an edit or retraction date, or a
// Recently Deleted row.
inline constexpr const char* kCandidateRows =
    "SELECT " QV_MESSAGE_COLUMNS " FROM message m WHERE m.message_summary_info IS NOT NULL OR m.date_edited != 0 "
    "OR m.date_retracted != 0 OR m.ROWID IN (SELECT message_id FROM chat_recoverable_message_join)";
inline constexpr const char* kChatRows =
    "SELECT " QV_MESSAGE_COLUMNS " FROM message m WHERE m.ROWID IN (SELECT message_id FROM chat_message_join "
    "WHERE chat_id = ?1 UNION SELECT message_id FROM chat_recoverable_message_join WHERE chat_id = ?1)";
#undef QV_MESSAGE_COLUMNS

// A new read-only connection stepping `sql` (bound to `chat` when it is
// not 0) and fetching every value of every row; gives the number of rows.
// Ends the program when the database or statement does not open.
inline int64_t read_rows(const std::filesystem::path& db_path, const char* sql, int64_t chat) {
  sqlite3* db = nullptr;
  const std::string uri = "file:" + db_path.string() + "?immutable=1&mode=ro";
  if (sqlite3_open_v2(uri.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr) != SQLITE_OK) {
    std::fprintf(stderr, "floor: cannot open %s\n", db_path.c_str());
    std::exit(1);
  }
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) != SQLITE_OK) {
    std::fprintf(stderr, "floor: %s\n", sqlite3_errmsg(db));
    std::exit(1);
  }
  if (chat != 0) sqlite3_bind_int64(st, 1, chat);
  int64_t rows = 0;
  uint64_t sink = 0;
  while (sqlite3_step(st) == SQLITE_ROW) {
    ++rows;
    const int n = sqlite3_column_count(st);
    for (int c = 0; c < n; ++c) {
      switch (sqlite3_column_type(st, c)) {
        case SQLITE_INTEGER: sink += static_cast<uint64_t>(sqlite3_column_int64(st, c)); break;
        case SQLITE_FLOAT: sink += static_cast<uint64_t>(sqlite3_column_double(st, c)); break;
        case SQLITE_TEXT:
          sink += reinterpret_cast<uintptr_t>(sqlite3_column_text(st, c));
          sink += static_cast<uint64_t>(sqlite3_column_bytes(st, c));
          break;
        case SQLITE_BLOB:
          sink += reinterpret_cast<uintptr_t>(sqlite3_column_blob(st, c));
          sink += static_cast<uint64_t>(sqlite3_column_bytes(st, c));
          break;
        default: break;
      }
    }
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  if (sink == 1) std::puts("");  // keeps the reads
  return rows;
}

}  // namespace qv::bench
