// A real iOS 13 message database (no Recently Deleted table, none of the
// newer message columns, every message with an attributedBody), read
// through a backup made around it.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <map>

#include "fixture.h"
#include "qv/backup.h"
#include "qv/messages.h"
#include "qv/typedstream.h"
#include "test_env.h"

namespace fs = std::filesystem;
namespace messages = qv::messages;
namespace fixture = qv::fixture;

namespace {

// Checks the message reader on a real database by reading the same file two ways and comparing.
// direct_rows takes the expected values with plain SQL, while read_all puts the file's bytes into
// a fresh backup and lists it through qv::messages. Both sides meet on the pair of chat and
// message ROWID. The second test blanks the text column in a copy, yet still takes its expected
// texts from the untouched file.
const fs::path kRealSmsDb = fs::path(QV_REALDATA_DIR) / "magnet_ctf2020_smsdb" / "sms.db";

struct Row {
  int64_t chat = 0;
  std::optional<std::string> text;
  int64_t associated_type = 0;
  int64_t attachments = 0;
};

// Every (chat, message) pair of the file with the message's text column,
// read directly.  The file is opened as the program opens a backup's
// (immutable, read-only): a plain read-only open of a database in WAL mode
// would still create -wal and -shm files beside it in the shared folder.
std::map<std::pair<int64_t, int64_t>, Row> direct_rows(const fs::path& db_path) {
  std::map<std::pair<int64_t, int64_t>, Row> rows;
  auto connection = qv::backup::open_read_only(db_path);
  EXPECT_TRUE(connection) << connection.error().describe();
  // EXPECT only records the failure, and ASSERT cannot be used in a function that returns a value,
  // so the early return keeps handle() from being reached without a connection.
  if (!connection) return rows;
  sqlite3* db = connection->handle();
  sqlite3_stmt* st = nullptr;
  // The inner join drops join rows that name no message, and a message in two chats gives two
  // rows, which is why the map's key holds both ids.
  sqlite3_prepare_v2(db,
                     "SELECT j.chat_id, m.ROWID, m.text, m.associated_message_type, "
                     "(SELECT COUNT(*) FROM message_attachment_join a WHERE a.message_id = m.ROWID) "
                     "FROM chat_message_join j JOIN message m ON m.ROWID = j.message_id",
                     -1, &st, nullptr);
  while (sqlite3_step(st) == SQLITE_ROW) {
    Row r;
    r.chat = sqlite3_column_int64(st, 0);
    // A NULL column gives a null pointer, which a std::string cannot be assigned from, so such a
    // row keeps an empty optional.
    if (sqlite3_column_type(st, 2) == SQLITE_TEXT) {
      r.text = reinterpret_cast<const char*>(sqlite3_column_text(st, 2));
    }
    r.associated_type = sqlite3_column_int64(st, 3);
    r.attachments = sqlite3_column_int64(st, 4);
    rows[{r.chat, sqlite3_column_int64(st, 1)}] = r;
  }
  sqlite3_finalize(st);
  return rows;
}

class RealSmsDbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(kRealSmsDb)) GTEST_SKIP() << "real data not present: " << kRealSmsDb;
  }

  // The conversations and all their messages from a backup holding `bytes`.
  std::map<int64_t, std::vector<qv::Message>> read_all(const qv::Bytes& bytes, std::vector<qv::Chat>& chats) {
    fixture::TempDir tmp;
    fixture::BackupSpec spec;
    fixture::FileSpec file;
    file.domain = "HomeDomain";
    file.relative_path = "Library/SMS/sms.db";
    file.contents = bytes;
    spec.files.push_back(file);
    const fs::path folder = fixture::write_backup(tmp.path(), "backup", spec);
    const std::string before = fixture::folder_digest(folder);
    std::map<int64_t, std::vector<qv::Message>> all;
    {
      auto backup = qv::backup::open_backup(folder, std::nullopt);
      EXPECT_TRUE(backup);
      if (!backup) return all;
      auto db = messages::open_message_database(*backup, qv::AddressBook{});
      EXPECT_TRUE(db) << db.error().describe();
      if (!db) return all;
      EXPECT_FALSE(messages::table_exists(*db));
      auto list = messages::list_chats(*db);
      EXPECT_TRUE(list) << list.error().describe();
      if (!list) return all;
      chats = *list;
      for (const qv::Chat& chat : chats) {
        auto msgs = messages::list_messages(*db, chat.rowid);
        EXPECT_TRUE(msgs) << chat.rowid << ": " << msgs.error().describe();
        // A conversation that fails to list gets no entry, while one without messages gets an
        // empty list; all.at() in the caller throws for the first only.
        if (msgs) all[chat.rowid] = std::move(*msgs);
      }
    }
    // Compared after the block has closed the database and the backup, so a change made while
    // closing would show as well.
    EXPECT_EQ(fixture::folder_digest(folder), before);
    return all;
  }

  fixture::ScopedTempRoot temp_root_;
};

}  // namespace

TEST_F(RealSmsDbTest, EveryConversationAndMessageReads) {
  const auto rows = direct_rows(kRealSmsDb);
  std::vector<qv::Chat> chats;
  const auto all = read_all(fixture::read_bytes(kRealSmsDb), chats);
  ASSERT_EQ(chats.size(), 7u);
  size_t listed = 0, tapbacks = 0;
  for (const auto& [key, row] : rows) {
    // Tapbacks are counted apart because the lists leave them out: 2001 and 3001 count here, 0
    // does not.
    if (row.associated_type >= 2000 && row.associated_type <= 3999) ++tapbacks;
  }
  for (const qv::Chat& chat : chats) {
    EXPECT_FALSE(chat.guid.empty());
    EXPECT_EQ(chat.deleted_count, 0);
    EXPECT_TRUE(chat.last_message_date);
    EXPECT_FALSE(messages::chat_title(chat).empty());
    int64_t live = 0;
    // Adds one for each pair of this chat, tapbacks included, so message_count has to include them
    // too.
    for (const auto& [key, row] : rows) live += key.first == chat.rowid;
    EXPECT_EQ(chat.message_count, live);
    for (const qv::Message& m : all.at(chat.rowid)) {
      ++listed;
      // Throws if a message is listed under a chat that the file does not join it to.
      const Row& row = rows.at({chat.rowid, m.rowid});
      EXPECT_FALSE(m.text_from_attributed_body);
      const std::string expected = messages::clean_text(row.text.value_or(""));
      EXPECT_EQ(m.text.value_or(""), expected) << m.rowid;
      EXPECT_EQ(static_cast<int64_t>(m.attachments.size()), row.attachments) << m.rowid;
      EXPECT_TRUE(m.date);
      EXPECT_FALSE(m.deleted_date);
      EXPECT_FALSE(m.date_edited);
    }
  }
  // Each pair is either listed or a tapback, so one lost message would make the sum 104 instead of
  // 105.
  EXPECT_EQ(listed + tapbacks, rows.size());
  EXPECT_EQ(rows.size(), 105u);
}

TEST_F(RealSmsDbTest, TextsComeFromAttributedBodyWhenTheColumnIsEmpty) {
  const auto rows = direct_rows(kRealSmsDb);
  fixture::TempDir tmp;
  const fs::path copy = tmp / "sms.db";
  fs::copy_file(kRealSmsDb, copy);
  // copy_file carries the permissions over, so a copy of a read-only original could not be updated
  // without this.
  fs::permissions(copy, fs::perms::owner_read | fs::perms::owner_write);
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(copy.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, "UPDATE message SET text = NULL", nullptr, nullptr, nullptr), SQLITE_OK);
  // In WAL mode the update may still sit in the -wal file; closing the last connection moves it
  // into sms.db, the only file read below.
  sqlite3_close(db);

  std::vector<qv::Chat> chats;
  const auto all = read_all(fixture::read_bytes(copy), chats);
  ASSERT_EQ(chats.size(), 7u);
  size_t compared = 0;
  for (const auto& [chat, list] : all) {
    for (const qv::Message& m : list) {
      const Row& row = rows.at({chat, m.rowid});
      const std::string expected = messages::clean_text(row.text.value_or(""));
      EXPECT_EQ(m.text.value_or(""), expected) << m.rowid;
      EXPECT_TRUE(m.text_from_attributed_body) << m.rowid;
      ++compared;
    }
  }
  // Keeps the test from passing on empty lists, where the loop would compare nothing.
  EXPECT_GT(compared, 90u);
}
