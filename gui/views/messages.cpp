// The Messages page's frame and its conversation list: a search field, the
// number of conversations listed, and one row per listed conversation, of
// which only those in view are laid out.
#include "views/messages.h"

#include <imgui_internal.h>

#include <fmt/format.h>

#include <algorithm>
#include <cfloat>
#include <cmath>

#include "app/app.h"
#include "qv/unicode.h"
#include "widgets/widgets.h"

namespace qv::views::messages {
namespace {

using widgets::TextStyle;

// Widths are in ImGui units; this one and the next also enter the narrow-window test in
// show_messages_page.
constexpr float kListWidth = 300.0f;
constexpr float kDetailsWidth = 320.0f;
constexpr widgets::Margins kDetailsMargins{12, 12, 10, 10};
// The narrowest conversation pane (its margins included) whose bubbles
// still hold a few words a line.
constexpr float kPaneMinWidth = 360.0f;
// Every row has this same height, which lets show_conversation_rows find the rows in view by
// dividing the scroll offset instead of measuring each one.
constexpr float kRowHeight = 56.0f;
constexpr float kRowMarginX = 8.0f;
constexpr float kRowRounding = 8.0f;
constexpr float kAvatarSize = 36.0f;
// Counted in code points, not bytes; see cut_title.
constexpr size_t kTitleCharacters = 26;
constexpr float kSmall = 12.0f;
constexpr float kBody = 15.0f;

// Compares the range directly, so the bytes of multi-byte UTF-8 characters, negative where char is
// signed, are simply no digits.
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

std::string ascii_digits(std::string_view text) {
  std::string digits;
  for (char c : text) {
    if (is_ascii_digit(c)) digits.push_back(c);
  }
  return digits;
}

// Service::Other gives an empty view, so the subline then names no service.
std::string_view row_service_name(Service service) {
  return service == Service::Other ? std::string_view() : label(service);
}

// Edits `query` in place. The width -FLT_MIN makes ImGui stretch the field to the right edge.
void show_conversation_search(std::string& query) {
  widgets::input_text("##conversation-search", &query, -FLT_MIN, 0, "Name, phone number or email");
}

// Brings the search texts and the listed chats up to date.
void update_list(ConversationListState& list, const std::vector<Chat>& chats, const std::string& query) {
  // The chat list is recognised by its address and count, not its contents. The reset also empties
  // `list.query`, so the comparison below fails even for an empty search text and the new chats
  // are filtered at once.
  if (list.chats != chats.data() || list.chat_count != chats.size()) {
    list = ConversationListState{};
    list.chats = chats.data();
    list.chat_count = chats.size();
    list.keys.reserve(chats.size());
    for (const Chat& chat : chats) list.keys.push_back(chat_search_key(chat));
  }
  if (list.query == query) return;
  const ListQuery normalized = normalize_list_query(query);
  list.listed.clear();
  for (size_t i = 0; i < chats.size(); ++i) {
    if (chat_listed(list.keys[i], chats[i].message_count, normalized)) list.listed.push_back(i);
  }
  // Kept as typed, not normalized, because that is what the next frame compares; a trailing space
  // therefore filters again, with the same result.
  list.query = query;
}

// The title line: the cut title, "group", "{n} deleted".  The badges are
// measured first and the title gives way to them, so they always stand
// whole before `right`.
void show_conversation_title(ImDrawList* draw, ImVec2 at, float right, const ConversationRow& row) {
  // `badges` sums the room both badges need, each with the gap before it. A chat that is no group
  // and has no deleted messages leaves the whole width to the title.
  const float gap = ImGui::GetStyle().ItemSpacing.x;
  const std::string deleted = row.deleted_count >= 1 ? fmt::format("{} deleted", row.deleted_count) : std::string();
  float badges = 0.0f;
  if (row.is_group) badges += gap + widgets::text_size("group", kSmall).x;
  if (!deleted.empty()) badges += gap + widgets::text_size(deleted, kSmall).x;
  // The title is cut twice: cut_title limits its characters, then fit_text limits its width to
  // what the badges leave.
  const widgets::FittedText title = widgets::fit_text(cut_title(row.title), kBody, right - at.x - badges, /*strong=*/true);
  widgets::draw_fitted_text(draw, at, title, kBody, widgets::kTextColour, /*strong=*/true);
  // The badges follow the fitted title's real width, so they stand right after a short title
  // rather than at the row's end.
  float x = at.x + title.width;
  // Centres the smaller text on the title's line: (15 - 12) * 0.5 puts it 1.5 lower.
  const float small_y = at.y + (kBody - kSmall) * 0.5f;
  if (row.is_group) {
    x += gap;
    widgets::draw_text(draw, ImVec2(x, small_y), "group", kSmall, widgets::kGrey);
    x += widgets::text_size("group", kSmall).x;
  }
  if (!deleted.empty()) {
    x += gap;
    widgets::draw_text(draw, ImVec2(x, small_y), deleted, kSmall, widgets::kDeletedColour);
  }
}

// Right-aligned by measuring the text first; only the height of `at` is used.
void show_conversation_date(ImDrawList* draw, ImVec2 at, float right, const ConversationRow& row) {
  const float width = widgets::text_size(row.date_text, kSmall).x;
  widgets::draw_text(draw, ImVec2(right - width, at.y), row.date_text, kSmall, widgets::kGrey);
}

void show_conversation_subline(ImDrawList* draw, ImVec2 at, float right, const ConversationRow& row) {
  widgets::draw_text(draw, at, conversation_subline(row), kSmall, widgets::kGrey);
  show_conversation_date(draw, at, right, row);
}

// The two lines beside the avatar, centred in the row's height.
void show_conversation_row_text(ImDrawList* draw, ImVec2 at, float right, const ConversationRow& row) {
  const float spacing = ImGui::GetStyle().ItemSpacing.y;
  // With an item spacing of 4, the two lines take 15 + 4 + 12 = 31 of the 56, so the first starts
  // 12.5 below the row's top.
  const float top = at.y + (kRowHeight - (kBody + spacing + kSmall)) * 0.5f;
  show_conversation_title(draw, ImVec2(at.x, top), right, row);
  show_conversation_subline(draw, ImVec2(at.x, top + kBody + spacing), right, row);
}

// One row from `at`, `width` wide; gives whether it was clicked.
bool show_conversation_row(const ConversationRow& row, bool selected, ImVec2 at, float width) {
  ImGui::SetCursorScreenPos(at);
  // ImGui asserts on a button of zero size, hence the least width of 1. The id "row" is the same
  // for every row and is told apart by the id the caller pushes.
  const bool clicked = ImGui::InvisibleButton("row", ImVec2(std::max(1.0f, width), kRowHeight));
  ImDrawList* draw = ImGui::GetWindowDrawList();
  const ImVec2 max(at.x + width, at.y + kRowHeight);
  // Drawn before the avatar and the text, so that it lies beneath them.
  if (selected) draw->AddRectFilled(at, max, widgets::kSelectionRow, kRowRounding);
  // What does not fit the row is cut at its margins.
  const float right = max.x - kRowMarginX;
  // The last argument intersects this with the clip already set; without it, a row half scrolled
  // out would draw outside the list. It must be popped before returning.
  draw->PushClipRect(ImVec2(at.x + kRowMarginX, at.y), ImVec2(right, max.y), true);
  ImGui::SetCursorScreenPos(ImVec2(at.x + kRowMarginX, at.y + (kRowHeight - kAvatarSize) * 0.5f));
  widgets::initials_avatar(row.title, kAvatarSize);
  const float text_x = at.x + kRowMarginX + kAvatarSize + ImGui::GetStyle().ItemSpacing.x;
  show_conversation_row_text(draw, ImVec2(text_x, at.y), right, row);
  draw->PopClipRect();
  return clicked;
}

// The scroll area of rows; only the rows in view and one more are laid out.
// Gives the ROWID of a clicked row.
std::optional<int64_t> show_conversation_rows(const app::App& app, const std::vector<Chat>& chats,
                                              const ConversationListState& list) {
  const float pitch = kRowHeight + ImGui::GetStyle().ItemSpacing.y;
  const size_t count = list.listed.size();
  // No spacing follows the last row: three rows with a spacing of 4 give 3 * 60 - 4 = 176.
  const float content = count == 0 ? 0.0f : static_cast<float>(count) * pitch - ImGui::GetStyle().ItemSpacing.y;
  std::optional<int64_t> clicked;
  // Must come before BeginChild. Since only a few rows are laid out, ImGui could not work out the
  // full scroll height from them.
  ImGui::SetNextWindowContentSize(ImVec2(0.0f, content));
  ImGui::BeginChild("conversation-rows", ImVec2(0.0f, 0.0f));
  const float scroll = ImGui::GetScrollY();
  const float width = ImGui::GetContentRegionAvail().x;
  // The window's position does not move with the scroll, so each row's place subtracts `scroll`
  // itself.
  const ImVec2 origin = ImGui::GetWindowPos();
  const size_t first = static_cast<size_t>(std::max(0.0f, std::floor(scroll / pitch)));
  // `end` is exclusive. With a pitch of 60, a scroll of 130 and a height of 300, `first` is 2 and
  // `end` is 7 + 2 = 9: row 7 is the last one in view and row 8 the spare. If `first` is not below
  // `end`, nothing is drawn.
  const size_t end = std::min(count, static_cast<size_t>(std::floor((scroll + ImGui::GetWindowHeight()) / pitch)) + 2);
  for (size_t i = first; i < end; ++i) {
    const Chat& chat = chats[list.listed[i]];
    const ConversationRow row = conversation_row(chat, list.keys[list.listed[i]].title);
    // The id is the index in the whole chat list, not among the listed ones, so a row keeps its
    // ImGui identity when the filter moves it.
    ImGui::PushID(static_cast<int>(list.listed[i]));
    if (show_conversation_row(row, app.selected_chat == row.rowid,
                              ImVec2(origin.x, origin.y + static_cast<float>(i) * pitch - scroll), width)) {
      // Only noted here; the caller changes the selection after the loop, so all rows of a frame
      // are drawn against the same one.
      clicked = row.rowid;
    }
    ImGui::PopID();
  }
  ImGui::EndChild();
  return clicked;
}

}  // namespace

void show_messages_page(app::App& app) {
  widgets::PanelArea area = widgets::current_area();
  // A window too narrow for the list, a readable pane and the details side
  // by side gives the list's column to the details while they are open:
  // the pane and the toolbar then stay where they were.
  const bool details = app.details_message.has_value();
  // The limit is 300 + 320 + 360 = 980: at exactly 980 all three stand side by side, just below it
  // the details replace the list.
  const bool details_over_list = details && area.width() < kListWidth + kDetailsWidth + kPaneMinWidth;
  const auto show_details = [&] { show_message_details(app); };
  if (details_over_list) {
    widgets::left_panel(area, "messages-details", kListWidth, kDetailsMargins, widgets::kPanelFill, show_details);
  } else {
    widgets::left_panel(area, "messages-list", kListWidth, {8, 8, 8, 8}, widgets::kPanelFill,
                        [&] { show_conversation_list(app); });
  }
  widgets::bottom_panel(area, "messages-toolbar", 20.0f, {12, 12, 8, 8}, widgets::kPanelFill,
                        [&] { show_toolbar_panel(app); });
  // `details` was read before any panel was drawn, so clearing the chosen message during this
  // frame does not change which panels it lays out.
  if (details && !details_over_list) {
    widgets::right_panel(area, "messages-details", kDetailsWidth, kDetailsMargins, widgets::kPanelFill, show_details);
  }
  widgets::central_panel(area, "messages-conversation", {16, 16, 8, 8}, widgets::kPageFill,
                         [&] { show_conversation(app); });
}

void show_conversation_list(app::App& app) {
  // Comes before update_list so that a keystroke filters the list in the same frame.
  show_conversation_search(app.list_query);
  widgets::add_space(4.0f);
  // Static, so that its address stays the same from frame to frame; update_list would take a new
  // address for a new chat list.
  static const std::vector<Chat> kNoChats;
  const std::vector<Chat>& chats = app.loaded_backup ? app.loaded_backup->chats : kNoChats;
  ConversationListState& list = app.messages_view.list;
  update_list(list, chats, app.list_query);
  widgets::label(fmt::format("{} conversations", list.listed.size()), TextStyle::Small, widgets::kGrey);
  // Handled once the rows are drawn, so the highlight moves in the next frame.
  if (const auto clicked = show_conversation_rows(app, chats, list)) {
    app.selected_chat = *clicked;
    app.select_conversation(*clicked);
  }
}

// ---- Pure rules ---------------------------------------------------------------

ListQuery normalize_list_query(std::string_view query) {
  ListQuery q;
  q.normalized = unicode::to_lower(unicode::trim(query));
  q.digits = ascii_digits(q.normalized);
  // "(555) 01" is phone-like with the digits "55501". "Bob 2" is not, because of its letters, and
  // neither is "+-", which has no digit; both are searched as text.
  q.phone_like = !q.digits.empty() && std::all_of(q.normalized.begin(), q.normalized.end(), [](char c) {
    return is_ascii_digit(c) || std::string_view(" ()-+.").find(c) != std::string_view::npos;
  });
  return q;
}

// Each text stays a separate entry, so a match cannot run from the end of one into the start of
// the next.
ChatSearchKey chat_search_key(const Chat& chat) {
  ChatSearchKey key;
  key.title = qv::messages::chat_title(chat);
  key.lowered.push_back(unicode::to_lower(key.title));
  key.lowered.push_back(unicode::to_lower(chat.identifier));
  if (chat.display_name) key.lowered.push_back(unicode::to_lower(*chat.display_name));
  for (const Handle& h : chat.participants) {
    key.lowered.push_back(unicode::to_lower(h.id));
    if (h.contact_name) key.lowered.push_back(unicode::to_lower(*h.contact_name));
    // An address without digits adds an empty entry, which no phone-like query matches, as
    // normalize_list_query gives such a query at least one digit.
    key.digits.push_back(ascii_digits(h.id));
  }
  key.digits.push_back(ascii_digits(chat.identifier));
  return key;
}

bool chat_listed(const ChatSearchKey& key, int64_t message_count, const ListQuery& query) {
  // Tested before the empty query, which would otherwise list chats without messages too.
  if (message_count <= 0) return false;
  if (query.normalized.empty()) return true;
  const auto holds = [](const std::vector<std::string>& texts, const std::string& part) {
    return std::any_of(texts.begin(), texts.end(),
                       [&](const std::string& t) { return t.find(part) != std::string::npos; });
  };
  // The two kinds of query never mix: "2024" is phone-like, so it is looked for in addresses and
  // identifiers but not in titles.
  return query.phone_like ? holds(key.digits, query.digits) : holds(key.lowered, query.normalized);
}

ConversationRow conversation_row(const Chat& chat, std::string title) {
  ConversationRow row;
  row.title = std::move(title);
  row.date_text = widgets::format_timestamp(chat.last_message_date, "%b %-d, %Y");
  row.rowid = chat.rowid;
  row.message_count = chat.message_count;
  row.is_group = chat.is_group;
  row.service = chat.service;
  row.deleted_count = chat.deleted_count;
  return row;
}

std::optional<ConversationRow> filter_conversation(const Chat& chat, std::string_view normalized_query,
                                                   bool phone_like, std::string_view query_digits) {
  // ListQuery takes the digits before the flag, the reverse of the parameters here. The three
  // values must belong together: a phone-like query with empty digits would match every chat that
  // has messages.
  const ListQuery query{std::string(normalized_query), std::string(query_digits), phone_like};
  ChatSearchKey key = chat_search_key(chat);
  if (!chat_listed(key, chat.message_count, query)) return std::nullopt;
  // The title is moved out only now, after chat_listed has finished with the key.
  return conversation_row(chat, std::move(key.title));
}

std::string cut_title(std::string_view title) {
  size_t characters = 0;
  size_t cut = 0;  // the byte where the 25th character ends
  for (size_t i = 0; i < title.size();) {
    unicode::next_code_point(title, i);
    ++characters;
    if (characters == kTitleCharacters - 1) cut = i;
    // Cuts only when a 27th character turns up: 26 stay whole, while 27 become the first 25 and
    // the ellipsis. `cut` lies between code points, so no multi-byte character is split.
    if (characters > kTitleCharacters) return std::string(title.substr(0, cut)) + "\u2026";
  }
  return std::string(title);
}

std::string conversation_subline(const ConversationRow& row) {
  // For Service::Other the text ends in the two spaces, as in "3 msgs  ".
  return fmt::format("{} msgs  {}", row.message_count, row_service_name(row.service));
}

}  // namespace qv::views::messages
