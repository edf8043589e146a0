// messages::read_conversations: the lists it hands over are list_messages'
// own, in order, whatever the helper threads do; the first conversation
// that cannot be listed ends it with that error.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <thread>

#include "fixture.h"
#include "fixture_sms.h"
#include "qv/backup.h"
#include "qv/conversation_reader.h"
#include "qv/messages.h"
#include "test_env.h"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

namespace fs = std::filesystem;
namespace fixture = qv::fixture;
namespace messages = qv::messages;
using qv::Chat;
using qv::Message;

// Reduces a list to its rowids, in order, so that two lists can be compared without comparing
// whole messages.
std::vector<int64_t> rowids(const std::vector<Message>& list) {
  std::vector<int64_t> out;
  for (const Message& m : list) out.push_back(m.rowid);
  return out;
}

// Each test calls open() first, which leaves the database in db_ and the conversations, as
// list_chats orders them, in chats_.
class ReadConversations : public ::testing::Test {
 protected:
  // Forty conversations of 1 to 40 messages, interleaved in the table;
  // `broken`: the conversation at that position has an unreadable row.
  void open(std::optional<size_t> broken = std::nullopt) {
    fixture::SmsDb sms;
    std::vector<int64_t> chats;
    for (int c = 0; c < 40; ++c) chats.push_back(sms.add_chat({.identifier = fmt::format("+1555{:07}", c)}));
    for (int round = 0; round < 40; ++round) {
      // Starting at round gives conversation c the rounds 0 to c, so c + 1 messages: one for
      // conversation 0 and 40 for conversation 39.
      for (int c = round; c < 40; ++c) {
        // With c below 40, round * 40 + c differs for each message, so no two dates are equal.
        const int64_t m = sms.add_message(
            chats[static_cast<size_t>(c)],
            {.text = fmt::format("message {} of {}", round, c), .date = 700000000 + round * 40 + c});
        // Round 0 is the one round in which each conversation gets a message, so any position from
        // 0 to 39 can be broken.
        if (broken && static_cast<size_t>(c) == *broken && round == 0) {
          sms.exec(fmt::format("UPDATE message SET date = 1.5 WHERE ROWID = {}", m));
        }
      }
    }
    const fs::path folder = fixture::write_sms_backup(tmp_.path(), "backup", sms);
    auto backup = qv::backup::open_backup(folder, std::nullopt);
    ASSERT_TRUE(backup);
    backup_.emplace(std::move(*backup));
    auto db = messages::open_message_database(*backup_, qv::AddressBook{});
    ASSERT_TRUE(db);
    db_.emplace(std::move(*db));
    auto listed = messages::list_chats(*db_);
    ASSERT_TRUE(listed);
    chats_ = std::move(*listed);
  }

  // Members are destroyed in reverse order: the database goes before the backup, and the temporary
  // folders go last.
  fixture::ScopedTempRoot temp_;
  fixture::TempDir tmp_;
  std::optional<qv::backup::Backup> backup_;
  std::optional<qv::MessageDatabase> db_;
  std::vector<Chat> chats_;
};

TEST_F(ReadConversations, HandsOverEachListInOrderAsListMessagesGivesIt) {
  open();
  // A failed ASSERT inside open() leaves just that function, so this also stops the test when the
  // setup did not finish.
  ASSERT_EQ(chats_.size(), 40u);
  std::vector<size_t> order;
  std::vector<std::vector<int64_t>> seen;
  const std::thread::id caller = std::this_thread::get_id();
  auto r = messages::read_conversations(*db_, chats_, {}, [&](size_t i, std::vector<Message>& list) {
    // Helper threads may do the reading, but the callback must run on the calling thread. That is
    // why order and seen need no lock.
    EXPECT_EQ(std::this_thread::get_id(), caller);
    order.push_back(i);
    seen.push_back(rowids(list));
  });
  ASSERT_TRUE(r) << r.error().describe();
  ASSERT_EQ(order.size(), 40u);
  for (size_t i = 0; i < 40; ++i) {
    EXPECT_EQ(order[i], i);
    // The direct call is the reference: the same rowids in the same order.
    auto direct = messages::list_messages(*db_, chats_[i].rowid);
    ASSERT_TRUE(direct);
    EXPECT_EQ(seen[i], rowids(*direct)) << "conversation " << i;
  }
}

TEST_F(ReadConversations, TheFilterRunsBeforeTheCallerSeesAList) {
  open();
  size_t total = 0;
  auto r = messages::read_conversations(
      *db_, chats_,
      [](std::vector<Message>& list) {
        std::erase_if(list, [](const Message& m) { return !m.text || !m.text->starts_with("message 0 "); });
      },
      [&](size_t, std::vector<Message>& list) {
        // One message per conversation starts with "message 0 ", so the filter must already have
        // cut each list to one, 40 in total.
        EXPECT_EQ(list.size(), 1u);
        total += list.size();
      });
  ASSERT_TRUE(r);
  EXPECT_EQ(total, 40u);
}

TEST_F(ReadConversations, TheFirstListThatFailsEndsIt) {
  open(25);
  // The broken conversation's place in the chat list.
  size_t broken = chats_.size();
  // The position in chats_ is list_chats' choice, so the conversation is found by its identifier:
  // 25 padded to seven digits after "+1555".
  for (size_t i = 0; i < chats_.size(); ++i) {
    if (chats_[i].identifier == "+15550000025") broken = i;
  }
  ASSERT_LT(broken, chats_.size());
  std::vector<size_t> order;
  auto r = messages::read_conversations(*db_, chats_, {}, [&](size_t i, std::vector<Message>&) { order.push_back(i); });
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(qv::CoreError::Kind::Sqlite)) << r.error().describe();
  // Lists 0 to broken - 1 are still handed over, and nothing from the broken one onwards, even if
  // a helper has read further ahead.
  EXPECT_EQ(order.size(), broken);
  // The error is passed on unchanged, as list_messages itself reports it.
  EXPECT_EQ(r.error().describe(), messages::list_messages(*db_, chats_[broken].rowid).error().describe());
}

TEST_F(ReadConversations, NoConversationsIsNoWork) {
  open();
  bool called = false;
  // An empty list succeeds without a single call of the callback.
  EXPECT_TRUE(messages::read_conversations(*db_, {}, {}, [&](size_t, std::vector<Message>&) { called = true; }));
  EXPECT_FALSE(called);
}

}  // namespace
