#include "qv/conversation_reader.h"

#include "export_read_ahead.h"

namespace qv::messages {

Result<void> read_conversations(MessageDatabase& db, std::span<const Chat> chats, const ListFilter& filter,
                                const std::function<void(size_t, std::vector<Message>&)>& take) {
  export_::detail::ReadAhead reader(db, chats, filter);
  for (size_t i = 0; i < chats.size(); ++i) {
    auto listed = reader.take(i);
    if (!listed) return fail(listed.error());
    take(i, *listed);
  }
  return {};
}

}  // namespace qv::messages
