// views/recovered.h: the Recovered page: edited, unsent and recently
// deleted messages across every conversation of the open backup.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "qv/messages.h"

namespace qv::app {
class App;
}

namespace qv::views::recovered {

// One find: the message with its conversation's title and ROWID.
struct RecoveredMessage {
  std::string chat_title;
  int64_t chat_id = 0;
  Message message;
};

// Per opened backup: the filter text and the scan result (absent until the
// page is first shown).
struct RecoveredState {
  std::string filter;
  std::optional<std::vector<RecoveredMessage>> items;
};

// The page inside its plain frame.
void show_recovered_page(app::App& app);

}  // namespace qv::views::recovered
