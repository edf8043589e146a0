// The Contacts page.
//
// A row of the list is 40 high: the initials avatar (30) and the display
// name as a selectable label, both centred vertically.  The detail shows
// the chosen contact: avatar (64) beside the name (22, strong) and the
// organization, then one "phone" and one "email" line per value.
#include "views/contacts.h"

#include <imgui_internal.h>

#include <fmt/format.h>

#include <algorithm>
#include <cfloat>

#include "app/app.h"
#include "qv/messages.h"
#include "qv/unicode.h"
#include "views/page_files.h"
#include "widgets/widgets.h"

namespace qv::views::contacts {
namespace {

using widgets::TextStyle;

// Used for drawing a row and for the list clipper's arithmetic, so both follow a change made here.
constexpr float kRowHeight = 40.0f;
constexpr float kRowAvatar = 30.0f;
constexpr float kHeaderAvatar = 64.0f;
constexpr float kNameSize = 22.0f;

// The static empty vector lets this return a reference even with no backup open. Otherwise the
// reference points into the loaded backup and holds only as long as that backup does.
const std::vector<Contact>& address_book(const app::App& app) {
  static const std::vector<Contact> kNone;
  return app.loaded_backup ? app.loaded_backup->db.address_book.contacts : kNone;
}

// The chosen contact; nothing without one (or for a position past the end).
const Contact* selected(const app::App& app) {
  const std::vector<Contact>& all = address_book(app);
  const auto& i = app.contacts.selected_contact;
  return i && *i < all.size() ? &all[*i] : nullptr;
}

bool contains(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

// The rule of filter_contact, given the contact's lower-cased texts.
bool matches(const ContactTexts& texts, const Contact& contact, std::string_view lowered_query) {
  if (lowered_query.empty() || contains(texts.lowered_name, lowered_query)) return true;
  // Phone numbers are compared as stored, so punctuation counts: "5551" does not find "555-1234".
  for (const std::string& phone : contact.phones) {
    if (contains(phone, lowered_query)) return true;
  }
  for (const std::string& email : texts.lowered_emails) {
    if (contains(email, lowered_query)) return true;
  }
  return false;
}

// A small grey key and its value on one line, the key on the value's
// baseline.
void key_value_row(std::string_view key, std::string_view value) {
  const ImVec2 pos = ImGui::GetCursorScreenPos();
  const float body = widgets::style_size(TextStyle::Body);
  const float small = widgets::style_size(TextStyle::Small);
  const ImFont* body_font = widgets::font(TextStyle::Body);
  const ImFont* small_font = widgets::font(TextStyle::Small);
  // Each ascent is scaled from its font's own size to the drawn size; the difference is how far
  // the key must move down. If both ascents were 0.8 of the size, 15 and 12 points would give 12 -
  // 9.6 = 2.4.
  const float drop = body_font->Ascent * body / body_font->FontSize - small_font->Ascent * small / small_font->FontSize;
  ImDrawList* list = ImGui::GetWindowDrawList();
  widgets::draw_text(list, ImVec2(pos.x, pos.y + std::max(0.0f, drop)), key, small, widgets::kGrey);
  const float x = pos.x + widgets::text_size(key, small).x + ImGui::GetStyle().ItemSpacing.x;
  widgets::draw_text(list, ImVec2(x, pos.y), value, body, widgets::kTextColour);
  // Text put on the draw list takes no room in the layout. This claims the area from the key's
  // left edge to the value's right edge, so the next row starts below it.
  ImGui::Dummy(ImVec2(x - pos.x + widgets::text_size(value, body).x, body));
}

}  // namespace

// ---- Contacts ---------------------------------------------------------------

ContactTexts contact_texts(const Contact& contact) {
  ContactTexts t;
  t.name = addressbook::display_name(contact);
  t.lowered_name = unicode::to_lower(t.name);
  t.lowered_emails.reserve(contact.emails.size());
  for (const std::string& email : contact.emails) t.lowered_emails.push_back(unicode::to_lower(email));
  return t;
}

// The empty query is answered before any text is lower-cased. The list calls matches directly with
// its kept texts, which spares it this work for each contact in each frame.
bool filter_contact(const Contact& contact, std::string_view lowered_query) {
  return lowered_query.empty() || matches(contact_texts(contact), contact, lowered_query);
}

// contacts_vcard, contacts_csv and contact_file_name: page_files.cpp.

// ---- The page ---------------------------------------------------------------

void show_contacts_page(app::App& app) {
  // The toolbar comes first, so it spans the whole width below the list.
  widgets::PanelArea area = widgets::current_area();
  widgets::bottom_panel(area, "contacts-toolbar", 20.0f, {12, 12, 8, 8}, widgets::kPanelFill,
                        [&] { show_contacts_toolbar(app); });
  widgets::left_panel(area, "contacts-list", 300.0f, {8, 8, 8, 8}, widgets::kPanelFill,
                      [&] { show_contact_list(app); });
  // Comes last because it fills what the toolbar and the list leave of the area. Following the
  // list also means that a contact clicked there is shown here in the same frame.
  widgets::central_panel(area, "contacts-detail", {16, 16, 12, 12}, widgets::kPageFill,
                         [&] { show_contact_detail(app); });
}

void show_contacts_toolbar(app::App& app) { show_contact_export(app); }

void show_contact_export(app::App& app) {
  if (widgets::button("Export all as vCard\u2026")) export_contacts_vcard(app);
  ImGui::SameLine();
  if (widgets::button("Export all as CSV\u2026")) export_contacts_csv(app);
  // The toolbar is drawn before the list, so this button appears one frame after the first contact
  // is clicked.
  if (selected(app) != nullptr) {
    ImGui::SameLine();
    if (widgets::button("Export selected vCard\u2026")) export_contact_vcard(app);
  }
}

// Writes the whole address book, whatever the search field holds. The callbacks capture by
// reference, so they must not be kept beyond this call.
void export_contacts_vcard(app::App& app) {
  const std::vector<Contact>& all = address_book(app);
  export_text_file(
      app, "Export contacts to", "contacts.vcf", [&] { return contacts_vcard(all); },
      [&](const std::string& path) { return fmt::format("Wrote {} contacts to {}", all.size(), path); });
}

void export_contacts_csv(app::App& app) {
  const std::vector<Contact>& all = address_book(app);
  export_text_file(
      app, "Export contacts to", "contacts.csv", [&] { return contacts_csv(all); },
      [&](const std::string& path) { return fmt::format("Wrote {} contacts to {}", all.size(), path); });
}

void export_contact_vcard(app::App& app) {
  // Looked up again here, so a call without a chosen contact returns before asking for a folder
  // and leaves App::status alone.
  const Contact* contact = selected(app);
  if (contact == nullptr) return;
  export_text_file(
      app, "Export contact to", contact_file_name(*contact), [&] { return addressbook::to_vcard(*contact); },
      [](const std::string& path) { return fmt::format("Wrote {}", path); });
}

// ---- The list ---------------------------------------------------------------

void show_contact_list(app::App& app) {
  ContactsState& state = app.contacts;
  ImGui::SetNextItemWidth(-FLT_MIN);  // as wide as the panel
  // The field edits the query in place before the filter below runs, so the rows follow the typing
  // within the same frame.
  widgets::input_text("##contacts-search", &state.query, 0.0f, 0, "Search contacts");
  const std::vector<Contact>& all = address_book(app);
  // Runs parallel to the address book: texts[i] must describe all[i], which the filter and the
  // rows both rely on.
  const std::vector<ContactTexts>& texts = state.texts.of(all, contact_texts);
  const std::string query = unicode::to_lower(state.query);
  // Holds positions in the address book rather than in the filtered list. If a query matches only
  // the first and third contacts, this is {0, 2}. The selection uses the same positions, so it
  // survives a change of query, and the detail keeps showing a contact that the filter hides.
  std::vector<size_t> shown;
  shown.reserve(all.size());
  for (size_t i = 0; i < all.size(); ++i) {
    if (matches(texts[i], all[i], query)) shown.push_back(i);
  }
  widgets::label(fmt::format("{} contacts", shown.size()), TextStyle::Small, widgets::kGrey);
  if (auto clicked = show_contact_row(texts, shown, state.selected_contact)) state.selected_contact = *clicked;
}

std::optional<size_t> show_contact_row(const std::vector<ContactTexts>& texts, const std::vector<size_t>& shown,
                                       std::optional<size_t> selected) {
  std::optional<size_t> clicked;
  ImGui::BeginChild("contact-rows", ImVec2(0.0f, 0.0f), false);
  ImGuiListClipper clipper;
  // The clipper works out which rows are in view from this height alone, so it must equal what a
  // row really advances. With a spacing of 4 that is 44, and row 100 starts at 4400.
  clipper.Begin(static_cast<int>(shown.size()), kRowHeight + ImGui::GetStyle().ItemSpacing.y);
  while (clipper.Step()) {
    for (int row = clipper.DisplayStart; row < clipper.DisplayEnd; ++row) {
      const size_t i = shown[static_cast<size_t>(row)];
      // Every row uses the same "##contact" label, so the pushed ID tells them apart. Taking it
      // from the address book position keeps a contact's ID the same when filtering moves its row.
      ImGui::PushID(static_cast<int>(i));
      if (show_contact_row_label(texts[i].name, selected == i)) clicked = i;
      ImGui::PopID();
    }
  }
  clipper.End();
  ImGui::EndChild();
  return clicked;
}

bool show_contact_row_label(std::string_view name, bool selected) {
  const ImVec2 pos = ImGui::GetCursorScreenPos();
  const float width = std::max(1.0f, ImGui::GetContentRegionAvail().x);
  const float gap = ImGui::GetStyle().ItemSpacing.x;
  // Centres the avatar: (40 - 30) / 2 puts it 5 points below the row's top.
  ImGui::SetCursorScreenPos(ImVec2(pos.x, pos.y + (kRowHeight - kRowAvatar) * 0.5f));
  widgets::initials_avatar(name, kRowAvatar);
  // The label takes the rest of the row, as high as the avatar.
  const ImVec2 label_pos(pos.x + kRowAvatar + gap, pos.y + (kRowHeight - kRowAvatar) * 0.5f);
  ImGui::SetCursorScreenPos(label_pos);
  // Only this part of the row takes clicks, not the avatar. Its label is just an ID; the name is
  // drawn over it afterwards, so the highlight lies beneath the text. The lower bound keeps the
  // width positive in a very narrow panel.
  const bool clicked =
      widgets::selectable_row("##contact", selected, ImVec2(std::max(1.0f, width - kRowAvatar - gap), kRowAvatar));
  const float size = widgets::style_size(TextStyle::Body);
  // A name too long for the list is cut with "…" rather than at its edge.
  const float room = width - kRowAvatar - gap - 2 * 4.0f;
  // The name is inset by 4 points on both sides. In a row 284 wide with a gap of 8, 284 - 30 - 8 -
  // 8 leaves 238 for it.
  widgets::draw_fitted_text(ImGui::GetWindowDrawList(),
                            ImVec2(label_pos.x + 4.0f, label_pos.y + (kRowAvatar - size) * 0.5f),
                            widgets::fit_text(name, size, room), size, widgets::kTextColour);
  // The row's own place in the layout.
  ImGui::SetCursorScreenPos(pos);
  // The avatar and the label have moved the cursor, so the row is claimed again from its start at
  // exactly kRowHeight, the height the clipper counts on.
  ImGui::Dummy(ImVec2(width, kRowHeight));
  return clicked;
}

// ---- The detail -------------------------------------------------------------

void show_contact_detail(app::App& app) {
  const Contact* contact = selected(app);
  if (contact == nullptr) {
    widgets::empty_state("Select a contact", "Contacts are read from the backup's address book.");
    return;
  }
  show_contact_header(*contact);
  widgets::add_space(12.0f);
  show_phone_rows(*contact);
  show_email_rows(*contact);
}

void show_contact_header(const Contact& contact) {
  const ImVec2 pos = ImGui::GetCursorScreenPos();
  widgets::initials_avatar(addressbook::display_name(contact), kHeaderAvatar);
  const float spacing = ImGui::GetStyle().ItemSpacing.y;
  // The height of the text beside the avatar, needed before it is drawn so that it can be centred.
  // With a spacing of 4 and a body size of 15, 22 + 4 + 15 = 41 starts the text 11.5 points down;
  // without an organization it starts at 21.
  const float column = kNameSize + (contact.organization.empty() ? 0.0f : spacing + widgets::style_size(TextStyle::Body));
  ImGui::SetCursorScreenPos(ImVec2(pos.x + kHeaderAvatar + ImGui::GetStyle().ItemSpacing.x,
                                   pos.y + std::max(0.0f, (kHeaderAvatar - column) * 0.5f)));
  ImGui::BeginGroup();
  show_contact_name(contact);
  ImGui::EndGroup();
  ImGui::SetCursorScreenPos(pos);
  // Reserves the avatar's square from the header's start, so the rows below begin at the same
  // height with or without an organization.
  ImGui::Dummy(ImVec2(kHeaderAvatar, kHeaderAvatar));
}

void show_contact_name(const Contact& contact) {
  // Cut with "…" where the window ends, as in the list.
  widgets::fitted_label(addressbook::display_name(contact), kNameSize, widgets::kTextColour, /*strong=*/true);
  // show_contact_header makes the same test and counts the same text sizes; a line added or
  // resized here must be counted there too, or the text is no longer centred.
  if (!contact.organization.empty()) {
    widgets::fitted_label(contact.organization, widgets::style_size(TextStyle::Body), widgets::kGrey);
  }
}

// Each number gets its own "phone" key, and a contact without numbers takes up no space.
void show_phone_rows(const Contact& contact) {
  for (const std::string& phone : contact.phones) key_value_row("phone", phone);
}

void show_email_rows(const Contact& contact) {
  for (const std::string& email : contact.emails) key_value_row("email", email);
}

}  // namespace qv::views::contacts
