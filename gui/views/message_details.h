// views/message_details.h: the right-side panel of the Messages page, with
// everything known about the message clicked in the conversation.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "qv/messages.h"

namespace qv::app {
class App;
}

namespace qv::views::messages {

// One key and its value, as widgets::detail_row draws them.
struct DetailRow {
  std::string key;
  std::string value;
  bool operator==(const DetailRow&) const = default;
};

// The panel's rows for `message`, top to bottom, with the rows whose value
// is empty left out (they are not drawn).  The last row is always "Message
// id"; the attachments block stands just before it.  Dates are in local
// time.
std::vector<DetailRow> detail_rows(const Message& message);

// "Message details" with the close button at its right.
void show_details_title_bar(std::optional<int64_t>& details_message);
// "close": clears `details_message`, which closes the panel from the next
// frame.
void show_details_close_button(std::optional<int64_t>& details_message);

// One attachment line: its name (cut with an ellipsis), "Save", and "View"
// for a picture.
void show_details_attachment(const Attachment& attachment, app::App& app);

// "Save": when the attachment's file is in the loaded backup, asks where
// to save it (proposing its name made a safe file name) and writes the file there exactly as the backup holds it
// (decrypted), replacing a file that is there; the status line says how it
// went.  Not in the backup: the status line says so and nothing is asked.
// A cancelled dialog changes nothing.  The file is streamed, never held
// whole in memory.
void save_attachment(app::App& app, const Attachment& attachment);

}  // namespace qv::views::messages
