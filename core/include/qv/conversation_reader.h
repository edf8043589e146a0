// qv/conversation_reader.h: reading the messages of many conversations in
// turn, for callers that look at every conversation of a backup once.
//
// Listing a conversation costs far more than looking at what it holds, so
// the message database's helpers list the next conversations while
// the caller looks at the current one.  The caller still sees each list in
// order, exactly as messages::list_messages gives it.
#pragma once

#include <cstddef>
#include <functional>
#include <span>
#include <vector>

#include "qv/error.h"
#include "qv/messages.h"

namespace qv::messages {

// Runs before the caller sees a conversation: may drop or change messages.
using ListFilter = std::function<void(std::vector<Message>&)>;

// Lists the messages of chats[0], chats[1], ... and hands each list (after
// `filter`, when given) to `take` with its position, in order, on the
// caller's thread.  Stops at the first conversation that cannot be listed
// and gives list_messages' error; `take` has then seen only the lists before
// it.  `db` and `chats` are only read.
[[nodiscard]] Result<void> read_conversations(MessageDatabase& db, std::span<const Chat> chats,
                                              const ListFilter& filter,
                                              const std::function<void(size_t, std::vector<Message>&)>& take);

}  // namespace qv::messages
