#include "qv/conversation_reader.h"

#include "message_reading.h"

namespace qv::messages {

Result<void> read_conversations(MessageDatabase& db, std::span<const Chat> chats, const ListFilter& filter,
                                const std::function<void(size_t, std::vector<Message>&)>& take) {
  // Asked for in this order from the first: the database's helpers read the
  // next ones ahead while the caller looks at the current one.
  detail::expect_reads(db, chats, true);
  for (size_t i = 0; i < chats.size(); ++i) {
    auto listed = list_messages(db, chats[i].rowid);
    if (!listed) return fail(listed.error());
    if (filter) filter(*listed);
    take(i, *listed);
  }
  return {};
}

}  // namespace qv::messages
