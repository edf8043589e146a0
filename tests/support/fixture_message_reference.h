// fixture_message_reference.h: the messages of a conversation read the
// plain way, to hold the library's faster reading to: the one message
// statement that groups the joined rows by message and orders them by date
// and ROWID in the database, one attachment query per message (tapback rows
// included), the rows read by the declared kind of each column, then
// messages::fold_reactions.  Slow on purpose: the union of both join tables
// is made for every conversation.
//
//   auto expected = qv::fixture::reference_list_messages(db, chat);
//   auto got = qv::messages::list_messages(db, chat);
//   EXPECT_EQ(qv::fixture::describe(*got), qv::fixture::describe(*expected));
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "qv/error.h"
#include "qv/messages.h"

namespace qv::fixture {

// The messages of `chat` as described above; an unreadable message row, or
// a statement that cannot be prepared, gives CoreError::Sqlite.
Result<std::vector<Message>> reference_list_messages(MessageDatabase& db, int64_t chat);

// Every field of every message (attachments, reactions and edit history
// included), one message a line, dates to the nanosecond: two lists are the
// same when their texts are.
std::string describe(const std::vector<Message>& messages);

// Compares list_messages with reference_list_messages for every chat of
// `db`'s chat list; gives the chats whose lists (or errors) differ, with the
// first differing line, and adds the number of messages compared to
// `compared`.
std::vector<std::string> differences_from_reference(MessageDatabase& db, int64_t& compared);

// Compares messages::list_recovered_messages with the reference: list_chats,
// and for each conversation with a message count of 1 or more its
// reference list kept where messages::is_recovered (an error when one of
// them cannot be listed).  Gives what differs, and adds the number of
// messages found to `finds`.
std::vector<std::string> recovered_differences_from_reference(MessageDatabase& db, int64_t& finds);

}  // namespace qv::fixture
