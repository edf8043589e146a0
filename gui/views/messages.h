// views/messages.h: the Messages page: the conversation list, the open
// conversation, its toolbar and the message details panel.
#pragma once

namespace qv::app {
class App;
}

namespace qv::views::messages {

// The page's panels: the list on the left, the toolbar below the rest, the
// details on the right while a message is chosen for them, the
// conversation in the middle.
void show_messages_page(app::App& app);
void show_conversation_list(app::App& app);
void show_toolbar_panel(app::App& app);
void show_message_details(app::App& app);
void show_conversation(app::App& app);

}  // namespace qv::views::messages
