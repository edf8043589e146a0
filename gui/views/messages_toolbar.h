// views/messages_toolbar.h: the row under the open conversation: the
// export window for it or for all, its attachments copied into a folder,
// printing, the search in the conversation and the number of its messages.
#pragma once

#include <span>

#include "qv/messages.h"

namespace qv::app {
class App;
}

namespace qv::views::messages {

// The buttons, the search field bound to App::message_query and the count,
// in the current row.
void show_conversation_toolbar(app::App& app);

// "{} messages": every loaded message, whatever the search hides.
void show_message_count(std::span<const Message> messages);

// "Export attachments": asks for a folder, then copies the file of every
// attachment of every loaded message into it (one copy per backup file,
// named as messages::export_attachment_file names it, never replacing a
// file) and reports the copied and missing counts in the status line.  A
// copy that cannot be written stops it with "Export failed: {}" in red.  A
// cancelled picker, or no loaded backup or chosen conversation, changes
// nothing.  Runs inside the frame of the click.
void export_chat_attachments(app::App& app);

}  // namespace qv::views::messages
