// The Messages page's details panel: every field of the message clicked in
// the conversation.
#include "app/app.h"
#include "views/messages.h"

namespace qv::views::messages {

void show_message_details(app::App&) {}

}  // namespace qv::views::messages
