// views/messages.h: the Messages page: the conversation list, the open
// conversation, its toolbar and the message details panel.
//
// The list (messages.cpp) and the conversation pane (conversation.cpp) are
// drawn anew every frame from App; what they keep between frames is only
// what spares them work (MessagesState): the chats' search texts, the
// filtered list, and the pane's measured layout.  None of it is ever shown
// stale: each piece names the inputs it was made from and is made again
// when one of them changes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "qv/messages.h"
#include "views/conversation.h"

namespace qv::app {
class App;
}

namespace qv::views::messages {

// The page's panels: the list on the left, the toolbar below the rest, the
// details on the right while a message is chosen for them, the
// conversation in the middle.  In a window too narrow for all four with a
// readable conversation, the details take the list's column instead.
void show_messages_page(app::App& app);
void show_conversation_list(app::App& app);
void show_toolbar_panel(app::App& app);
void show_message_details(app::App& app);
void show_conversation(app::App& app);

// ---- The conversation list --------------------------------------------------

// The list's search text as the chats are compared with it.
struct ListQuery {
  std::string normalized;   // White_Space trimmed, then Unicode lower-cased
  std::string digits;       // the ASCII digits 0-9 of `normalized`, in order
  bool phone_like = false;  // digits, and no character but those and " ()-+."
};
ListQuery normalize_list_query(std::string_view query);

// One listed chat, as its row shows it.
struct ConversationRow {
  std::string title;      // messages::chat_title, whole
  std::string date_text;  // last message date, local, "%b %-d, %Y"; "" without one
  int64_t rowid = 0;
  int64_t message_count = 0;
  bool is_group = false;
  Service service = Service::Other;
  int64_t deleted_count = 0;
};

// The row of `chat` when the query lists it, else nothing.  A chat without
// messages is never listed.  A phone-like query looks for its digits among
// the digits of each participant's address and of the chat identifier;
// any other query for itself in the lower-cased title, identifier, display
// name, participant addresses and contact names.
std::optional<ConversationRow> filter_conversation(const Chat& chat, std::string_view normalized_query,
                                                   bool phone_like, std::string_view query_digits);

// A chat's texts as the search compares them, made once per chat list so
// the list is filtered without lower-casing every chat at every keystroke.
struct ChatSearchKey {
  std::string title;                 // messages::chat_title
  std::vector<std::string> lowered;  // title, identifier, display name, then per participant id and name
  std::vector<std::string> digits;   // ASCII digits of each participant id, then of the identifier
};
ChatSearchKey chat_search_key(const Chat& chat);
// Whether `query` lists the chat `key` was made from (which has
// `message_count` messages): the rule of filter_conversation.
bool chat_listed(const ChatSearchKey& key, int64_t message_count, const ListQuery& query);

// The row of a listed chat whose title is already known.
ConversationRow conversation_row(const Chat& chat, std::string title);

// The title as the row's first line shows it: whole up to 26 characters,
// else its first 25 and "…".
std::string cut_title(std::string_view title);
// "{n} msgs  {service}"; the service is "" for Service::Other.
std::string conversation_subline(const ConversationRow& row);

// What the list keeps between frames.
struct ConversationListState {
  // Made from: the chat list at `chats` holding `chat_count` chats.
  const Chat* chats = nullptr;
  size_t chat_count = 0;
  std::vector<ChatSearchKey> keys;  // one per chat, in list order
  // Made from: `query` as typed, over `keys`.
  std::optional<std::string> query;
  std::vector<size_t> listed;  // indexes into the chat list
};

// ---- The conversation pane --------------------------------------------------

// Whether the pane shows `message` for the search text `lowered_query`
// (lower-cased, not trimmed): every message for "", else those whose text,
// sender label (own messages: "you") or sender address holds it.
bool filter_message(const Message& message, std::string_view lowered_query);

// The glyphs of the reactions that stand (export_::reaction_stands), in
// order: a heart, thumbs up or down, tears of joy, "‼", "?", an emoji
// reaction's emoji, else the kind itself.
std::vector<std::string> format_reactions(std::span<const Reaction> reactions);

// The grey line under a bubble: reactions, status (own messages), time,
// "(edited)", "(unsent)".
std::string message_footer(const Message& message);

// "Tuesday, March 14, 2023" in local time; "" without a date.
std::string day_text(const std::optional<Timestamp>& date);

// ---- Kept in App ------------------------------------------------------------

// Dropped whenever a backup is opened; the pane's part whenever another
// conversation is loaded.
struct MessagesState {
  ConversationListState list;
  ConversationPane pane;
};

}  // namespace qv::views::messages
