// views/recovered.h: the Recovered page: edited, unsent and recently
// deleted messages across every conversation of the open backup.
//
// The page scans every conversation once per opened backup (inside the
// frame that first shows it), keeps the finds newest first, and each frame
// counts, filters and draws them from that list.  A frame lays out only the
// cards in view: their heights are measured once per list width and kept,
// with the lower-cased texts the filter looks in, beside the list.
#pragma once

#include <imgui.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qv/messages.h"
#include "views/list_cache.h"
#include "widgets/text.h"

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

// What a card keeps beside its find: the lower-cased texts the filter looks
// in (filter_texts) and its height at RecoveredState::card_width (negative:
// not measured yet).
struct CardCache {
  std::vector<std::string> lowered;
  float height = -1.0f;
};

// Per opened backup: the filter text and the scan result (absent until the
// page is first shown).
struct RecoveredState {
  std::string filter;
  std::optional<std::vector<RecoveredMessage>> items;
  ListCache<CardCache> cards;
  float card_width = -1.0f;
};

// The one kind a find is shown as: the first that applies of deleted,
// edited, unsent.
enum class RecoveredKind { Deleted, Edited, Unsent };

RecoveredKind recovered_kind(const Message& message);
// "Deleted", "Edited", "Unsent".
std::string_view kind_word(RecoveredKind kind);
ImU32 kind_colour(RecoveredKind kind);

// The counts line's numbers over all finds; a find can count in several.
struct RecoveredCounts {
  size_t deleted = 0;
  size_t edited = 0;
  size_t unsent = 0;
};
RecoveredCounts count_finds(const std::vector<RecoveredMessage>& items);
// "{} deleted  •  {} edited  •  {} unsent".
std::string counts_text(const RecoveredCounts& counts);

// Every message of every conversation with messages that
// messages::is_recovered, sorted by sort_by_date; the empty list when the
// chat list or any conversation cannot be read.
std::vector<RecoveredMessage> scan_recovered_messages(MessageDatabase& db);

// Newest first, undated last; equal dates keep their order.
void sort_by_date(std::vector<RecoveredMessage>& items);

// The texts a filter looks in, lower-cased: the chat title, the sender
// label (own messages "me"), the text when present and every earlier
// version's text.
std::vector<std::string> filter_texts(const RecoveredMessage& find);
// Whether the find is shown for `lowered_filter` (lower-cased, not
// trimmed; empty shows everything).
bool filter_recovered(const RecoveredMessage& find, std::string_view lowered_filter);

// recovered-messages.csv of these finds, in their order.
std::string recovered_csv(const std::vector<RecoveredMessage>& items);

// The page inside its plain frame: scans first when the list is absent.
void show_recovered_page(app::App& app);
// The filter field, the counts line and the CSV button, in one row.
void show_recovered_toolbar(app::App& app);
// Asks for a folder, writes recovered-messages.csv there and reports in
// App::status.
void export_recovered_csv(app::App& app);
// One find as a card as wide as the available width, `height` high (from
// card_height); gives whether it was clicked.
bool show_recovered_row(const RecoveredMessage& find, float height);
// The card's first row, from `pos` (screen), `width` wide.
void show_recovered_row_header(ImDrawList* list, const RecoveredMessage& find, ImVec2 pos, float width);
// One line of a card below its header.
struct CardLine {
  std::string text;
  widgets::TextStyle style;
  ImU32 colour;
};
// The lines of a find's card below its header, top to bottom.
std::vector<CardLine> card_lines(const RecoveredMessage& find);
// The height of a find's card at `width`.
float card_height(const RecoveredMessage& find, float width);

}  // namespace qv::views::recovered
