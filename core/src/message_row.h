// message_row.h: one row of the message statements (result columns 0 to 27,
// see messages_list.cpp) read by the declared kind of each value, and what
// a conversation's list makes of its rows: the message, the tapback a row
// makes on another, and the order of the list.  Every reader of messages
// goes through these, so that each reads a row exactly alike.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "qv/messages.h"
#include "qv/unicode.h"

namespace qv::messages::detail {

// The select list of result columns 0 to 27 of `db`'s message table (the
// optional columns as their fallbacks where it lacks them) and a NULL in
// place of column 28, the latest delete date; "SELECT " included, FROM not.
std::string message_columns_sql(const MessageDatabase& db);

// A message's attachments: ?1 the message's ROWID.
extern const char* const kAttachmentSql;

// Reads one row by the declared kind of each column, asking the library
// for each value once (a value of the connection's own thread, read before
// the statement moves on).  The first column that does not read is
// remembered for the error text.
class RowReader {
 public:
  explicit RowReader(sqlite3_stmt* st) : st_(st) {}

  int64_t required_int(int col) {
    sqlite3_value* v = sqlite3_column_value(st_, col);
    if (sqlite3_value_type(v) == SQLITE_INTEGER) return sqlite3_value_int64(v);
    mark(col);
    return 0;
  }
  std::string_view required_text(int col) {
    sqlite3_value* v = sqlite3_column_value(st_, col);
    if (sqlite3_value_type(v) == SQLITE_TEXT) {
      if (auto t = valid_text(v)) return *t;
    }
    mark(col);
    return {};
  }
  std::optional<int64_t> opt_int(int col) {
    sqlite3_value* v = sqlite3_column_value(st_, col);
    switch (sqlite3_value_type(v)) {
      case SQLITE_NULL: return std::nullopt;
      case SQLITE_INTEGER: return sqlite3_value_int64(v);
      default: mark(col); return std::nullopt;
    }
  }
  std::optional<std::string_view> opt_text(int col) {
    sqlite3_value* v = sqlite3_column_value(st_, col);
    switch (sqlite3_value_type(v)) {
      case SQLITE_NULL: return std::nullopt;
      case SQLITE_TEXT:
        if (auto t = valid_text(v)) return t;
        [[fallthrough]];
      default: mark(col); return std::nullopt;
    }
  }
  std::optional<std::string> opt_string(int col) {
    if (auto v = opt_text(col)) return std::string(*v);
    return std::nullopt;
  }
  std::optional<std::span<const uint8_t>> opt_blob(int col) {
    sqlite3_value* v = sqlite3_column_value(st_, col);
    const int type = sqlite3_value_type(v);
    if (type == SQLITE_NULL) return std::nullopt;
    if (type != SQLITE_BLOB) {
      mark(col);
      return std::nullopt;
    }
    const auto* p = static_cast<const uint8_t*>(sqlite3_value_blob(v));
    const int n = sqlite3_value_bytes(v);
    if (p == nullptr || n <= 0) return std::span<const uint8_t>();
    return std::span<const uint8_t>(p, static_cast<size_t>(n));
  }
  bool flag(int col) { return opt_int(col).value_or(0) != 0; }

  bool ok() const { return bad_column_ < 0; }
  int bad_column() const { return bad_column_; }

 private:
  // The text of a TEXT value when it is valid UTF-8.
  static std::optional<std::string_view> valid_text(sqlite3_value* value) {
    const auto* p = reinterpret_cast<const char*>(sqlite3_value_text(value));
    const int n = sqlite3_value_bytes(value);
    const std::string_view v = p == nullptr ? std::string_view() : std::string_view(p, static_cast<size_t>(n));
    if (!unicode::is_valid_utf8(v)) return std::nullopt;
    return v;
  }
  void mark(int col) {
    if (bad_column_ < 0) bad_column_ = col;
  }
  sqlite3_stmt* st_;
  int bad_column_ = -1;
};

// The values of one message row.  Texts and blobs are views into the
// statement's row, valid until it moves on; dates are raw Apple time.
struct MessageRow {
  int64_t rowid = 0;
  std::string_view guid;
  std::optional<std::string_view> text;
  int64_t handle_id = 0;  // NULL read as 0
  std::optional<std::string_view> subject;
  std::optional<int64_t> date;
  std::optional<int64_t> date_read;
  std::optional<int64_t> date_delivered;
  bool is_from_me = false;
  bool is_delivered = false;
  bool is_read = false;
  bool is_sent = false;
  std::optional<std::string_view> service;
  int64_t item_type = 0;
  int64_t group_action_type = 0;
  int64_t associated_message_type = 0;
  std::optional<std::string_view> associated_message_guid;
  std::optional<std::span<const uint8_t>> attributed_body;
  std::optional<std::string_view> thread_originator_guid;
  std::optional<int64_t> date_edited;
  std::optional<int64_t> date_retracted;
  bool was_data_detected = false;
  bool is_audio_message = false;
  std::optional<std::string_view> expressive_send_style_id;
  std::optional<std::string_view> balloon_bundle_id;
  int64_t error = 0;
  std::optional<std::string_view> associated_message_emoji;
  std::optional<std::span<const uint8_t>> message_summary_info;
};

// Reads the row `st` stands on into `row`.  False, with the first column
// that does not read in `bad_column`, when a value is not of its kind (a
// text that is not valid UTF-8, a NULL guid, a real number in an integer
// column, ...): such a row fails a conversation's list.
bool read_message_row_values(sqlite3_stmt* st, MessageRow& row, int& bad_column);

// Rows of this associated_message_type are tapbacks: never messages of a
// list, but reactions on the message they name.
inline bool is_tapback(int64_t type) { return type >= 2000 && type <= 3999; }

// Every field of `row`'s message that needs no blob: all but the text, the
// edit history and unsent mark (fill_content), the attachments, reactions
// and delete date.  The sender comes from `handles`.
void fill_fields(const MessageRow& row, const std::unordered_map<int64_t, Handle>& handles, int64_t chat, Message& m);
// The text (the text column, else the attributedBody's string, cleaned)
// and the edit history and unsent mark of message_summary_info.
void fill_content(const MessageRow& row, Message& m);
// fill_content with the edit history already read from `row`.
void fill_content(const MessageRow& row, EditHistory history, Message& m);

// Where a row goes in a conversation: by date, an undated row first, then
// by ROWID.  ROWIDs are unique within one list, so no two keys are equal.
struct RowOrder {
  std::optional<int64_t> date;
  int64_t rowid = 0;

  friend bool operator<(const RowOrder& a, const RowOrder& b) {
    if (a.date != b.date) return !a.date || (b.date && *a.date < *b.date);
    return a.rowid < b.rowid;
  }
};

// The guid a tapback's associated_message_guid names: "p:0/GUID", "bp:GUID"
// and "p:1/bp:GUID" all name GUID.
std::string_view target_guid(std::string_view associated);

// A tapback row waiting for the message it names.
struct PendingReaction {
  std::string target;
  Reaction reaction;
};

// The reaction a tapback row makes; `tapback` has an associated guid.
PendingReaction pending_reaction(const Message& tapback, std::optional<std::string> emoji);
// The reaction the tapback row `row` makes, its sender from `handles`;
// `row` has an associated guid.
PendingReaction pending_reaction(const MessageRow& row, const std::unordered_map<int64_t, Handle>& handles);

// Gives each pending reaction, in order, to the message whose guid it
// names; of two messages with one guid the later one gets it.  Reactions
// naming no message of the list are dropped.
void attach_reactions(std::vector<Message>& messages, std::vector<PendingReaction>& pending);

}  // namespace qv::messages::detail
