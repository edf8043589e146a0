// What a person sees of the pages at the window's smallest, default and a
// large size, judged from the frames the headless screen draws: where the
// panels stand, where text was drawn and whether any of it was cut, and
// the fills under fields and rows.
#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "app/app.h"
#include "fixture.h"
#include "fixture_addressbook.h"
#include "fixture_sms.h"
#include "gui_test_support.h"
#include "page_test_support.h"
#include "views/extractor.h"
#include "widgets/widgets.h"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace qv::app {
namespace {

using widgets::rgb;

struct WindowSize {
  float width, height;
};
constexpr WindowSize kSmallest{960, 600};
constexpr WindowSize kDefault{1280, 820};
constexpr WindowSize kLarge{1920, 1080};
constexpr WindowSize kSizes[] = {kSmallest, kDefault, kLarge};

std::string name_of(WindowSize s) { return fmt::format("{}x{}", s.width, s.height); }

// One vertex of text (not of a shape) drawn in the last frame, with the
// rectangle it was clipped to.
struct GlyphVertex {
  ImVec2 pos;
  ImU32 colour;
  ImVec4 clip;
  ImVec2 uv;
};

// The text vertices `window` drew in the last frame, in drawing order.
// Text is told from shapes by its texture coordinates: shapes are drawn
// with the atlas's white pixel.
std::vector<GlyphVertex> glyph_vertices(const ImGuiWindow* window) {
  std::vector<GlyphVertex> out;
  if (window == nullptr) return out;
  const ImVec2 white = GImGui->DrawListSharedData.TexUvWhitePixel;
  const ImDrawList* list = window->DrawList;
  for (const ImDrawCmd& cmd : list->CmdBuffer) {
    for (unsigned i = cmd.IdxOffset; i < cmd.IdxOffset + cmd.ElemCount; ++i) {
      const ImDrawVert& v = list->VtxBuffer[static_cast<int>(list->IdxBuffer[static_cast<int>(i)] + cmd.VtxOffset)];
      if (v.uv.x == white.x && v.uv.y == white.y) continue;
      out.push_back({v.pos, v.col, cmd.ClipRect, v.uv});
    }
  }
  return out;
}

// The bounding boxes of the shapes filled with `colour` that `window` drew
// in the last frame (a shape: one run of its vertices, see fills_of).
std::vector<ImRect> filled_boxes(const ImGuiWindow* window, ImU32 colour) {
  std::vector<ImRect> boxes;
  if (window == nullptr) return boxes;
  const ImU32 edge = colour & ~IM_COL32_A_MASK;
  bool in_run = false;
  for (const ImDrawVert& v : window->DrawList->VtxBuffer) {
    if (v.col == colour || (in_run && v.col == edge)) {
      if (!in_run) boxes.emplace_back(v.pos, v.pos);
      boxes.back().Add(v.pos);
      in_run = true;
    } else {
      in_run = false;
    }
  }
  return boxes;
}

// No glyph `window` drew in the last frame reaches past its right edge.
void expect_glyphs_inside(const ImGuiWindow* window) {
  for (const GlyphVertex& v : glyph_vertices(window)) EXPECT_LE(v.pos.x, window->InnerClipRect.Max.x);
}

class PageLayout : public PageTest {
 protected:
  static constexpr const char* kLongTitle = "Wednesday Wanderers Mountain Club";
  static constexpr const char* kLongDomain = "AppDomainGroup-group.com.example.a-rather-long-shared-container";
  static constexpr const char* kLongContact = "Riverside Veterinary Clinic & Animal Hospital of the Valley";
  static constexpr const char* kLongPath =
      "Library/Application Support/com.example.travel/Boarding Passes/2024-05-18 MAD-LHR Flight 7465 Seat 23F.pdf";
  static constexpr const char* kDeepPath = "Documents/Index118/Preferences52474/apple.plist";

  // Two group chats with three messages each in Recently Deleted, one with
  // a short title and one with a long one; contacts; calls of every kind,
  // one with a long name and one by FaceTime Audio; a domain with a long
  // name.
  void write_backup() {
    fixture::SmsDb sms;
    const int64_t ann = sms.add_handle("+15550100101");
    const int64_t bob = sms.add_handle("bob@example.com");
    short_ = sms.add_chat({.identifier = "chat1", .display_name = "Trio", .style = 43, .participants = {ann, bob}});
    long_ = sms.add_chat(
        {.identifier = "chat2", .display_name = std::string(kLongTitle), .style = 43, .participants = {ann, bob}});
    int64_t date = 700000000;
    for (int64_t chat : {short_, long_}) {
      for (int i = 0; i < 3; ++i) sms.add_message(chat, {.text = "Hello there", .date = date += 60, .handle_id = ann});
      for (int i = 0; i < 3; ++i) {
        sms.add_deleted_message(chat, {.text = "Gone", .date = date += 60, .handle_id = bob}, date + 30);
      }
    }
    fixture::BackupSpec spec;
    spec.files.push_back(fixture::address_book_file(fixture::address_book_bytes({
        {.first = std::string("Ann"), .last = std::string("Lee"), .phones = {"+15550100101"}},
        {.first = std::string("Bob"), .last = std::string("Stone"), .emails = {"bob@example.com"}},
        {.first = std::string("Cleo"), .last = std::string("Park")},
        {.organization = std::string(kLongContact)},
    })));
    std::vector<fixture::CallSpec> calls;
    for (int i = 0; i < 4; ++i) {
      calls.push_back({.address = std::string("+15550100101"), .date = 7.0e8 - i * 3600.0, .duration = 312.0,
                       .originated = int64_t{i % 2}, .answered = int64_t{i % 3 == 0 ? 1 : 0},
                       .service_provider = std::string(i == 1 ? "com.apple.FaceTimeAudio" : "com.apple.Telephony")});
      calls.push_back({.address = std::string("+4930901820123456"), .date = 6.9e8 - i * 3600.0, .duration = 5.0,
                       .originated = int64_t{0}, .answered = int64_t{0}});
    }
    spec.files.push_back(fixture::call_history_file(fixture::call_history_bytes(calls)));
    spec.files.push_back({.domain = kLongDomain, .relative_path = "Library/Caches/widget.json",
                          .contents = fixture::to_bytes("{}")});
    spec.files.push_back({.domain = "HomeDomain", .relative_path = kLongPath, .contents = fixture::to_bytes("{}")});
    spec.files.push_back({.domain = "HomeDomain", .relative_path = kDeepPath, .contents = fixture::to_bytes("{}")});
    fixture::write_sms_backup(root(), "layout", sms, spec);
  }

  App open_at(WindowSize size, Section section) {
    ImGui::GetIO().DisplaySize = ImVec2(size.width, size.height);
    write_backup();
    return open_page(section);
  }

  static ImGuiWindow* window(const char* part) { return Screen::window_named_like(part); }

  // In the next frame, list `rows` shows a row reading `head` ... `tail`,
  // and none of the list's glyphs reaches past its right edge.
  void expect_row_fits(App& app, const char* rows, std::string_view head, std::string_view tail) {
    ShownTexts shown;
    shown.of_frame(screen_, app);
    const auto row = std::find_if(shown.texts().begin(), shown.texts().end(),
                                  [&](const std::string& t) { return t.starts_with(head) && t.ends_with(tail); });
    ASSERT_NE(row, shown.texts().end());
    const ImGuiWindow* list = window(rows);
    ASSERT_NE(list, nullptr);
    expect_glyphs_inside(list);
  }

  int64_t short_ = 0, long_ = 0;
};

// ---- The Messages page ---------------------------------------------------------

// A click on a bubble opens the details; the pane keeps a readable width at
// every size, and where the window cannot also hold the list, the details
// take the list's column and the pane does not move.  Closing them gives
// the list back.
TEST_F(PageLayout, TheConversationPaneKeepsAReadableWidthBesideTheDetails) {
  const struct {
    WindowSize size;
    bool list_beside;
  } cases[] = {{kSmallest, false}, {{1199, 700}, false}, {{1200, 700}, true}, {kDefault, true}, {kLarge, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(name_of(c.size));
    App app = open_at(c.size, Section::Messages);
    app.selected_chat = long_;
    app.select_conversation(long_);
    screen_.frame(app, 2);
    const ImGuiWindow* pane = window("messages-conversation");
    ASSERT_NE(pane, nullptr);
    const ImRect before(pane->Pos, ImVec2(pane->Pos.x + pane->Size.x, pane->Pos.y + pane->Size.y));
    ASSERT_FALSE(app.messages_view.pane.drawn.empty());
    const auto bubble = app.messages_view.pane.drawn.back();  // the newest, in view
    screen_.click_at(app, ImVec2((bubble.min.x + bubble.max.x) / 2, (bubble.min.y + bubble.max.y) / 2));
    ASSERT_EQ(app.details_message, bubble.rowid);

    pane = window("messages-conversation");
    ASSERT_NE(pane, nullptr);
    EXPECT_GE(pane->Size.x, 360.0f);
    const ImGuiWindow* details = window("messages-details");
    ASSERT_NE(details, nullptr);
    EXPECT_EQ(window("messages-list") != nullptr, c.list_beside);
    if (c.list_beside) {
      EXPECT_GE(details->Pos.x, pane->Pos.x + pane->Size.x);  // on the pane's right
    } else {
      EXPECT_EQ(details->Pos.x + details->Size.x, before.Min.x);  // where the list was
      EXPECT_EQ(pane->Pos.x, before.Min.x);
      EXPECT_EQ(pane->Size.x, before.GetWidth());
    }

    ASSERT_TRUE(screen_.click_in_child(app, details->Name, "close"));
    EXPECT_FALSE(app.details_message);
    screen_.frame(app);
    EXPECT_EQ(window("messages-details"), nullptr);
    EXPECT_NE(window("messages-list"), nullptr);
    pane = window("messages-conversation");
    ASSERT_NE(pane, nullptr);
    EXPECT_EQ(pane->Pos.x, before.Min.x);
    EXPECT_EQ(pane->Size.x, before.GetWidth());
  }
}

// After a long title the "group" and "{n} deleted" badges are drawn whole
// (the list is as wide at every size); the title gives way to them.
TEST_F(PageLayout, BadgesStandWholeAfterALongTitle) {
  App app = open_at(kDefault, Section::Messages);
  const ImGuiWindow* rows = window("conversation-rows");
  ASSERT_NE(rows, nullptr);
  const float pitch = 56.0f + ImGui::GetStyle().ItemSpacing.y;
  // Per listed row: the title line's glyph vertices by colour, and the
  // right end of the row's clip.
  struct TitleLine {
    std::map<ImU32, std::vector<float>> xs;
    float clip_right = 0;
  };
  std::map<int, TitleLine> lines;
  for (const GlyphVertex& v : glyph_vertices(rows)) {
    const float y = v.pos.y - rows->Pos.y + rows->Scroll.y;
    const int row = static_cast<int>(std::floor(y / pitch));
    if (y - row * pitch > 28.0f) continue;  // the second line
    lines[row].xs[v.colour].push_back(v.pos.x);
    lines[row].clip_right = v.clip.z;
  }
  ASSERT_EQ(lines.size(), 2u);
  const TitleLine& newest = lines.begin()->second;  // the long title's chat was written last
  const TitleLine& older = std::next(lines.begin())->second;
  for (ImU32 badge : {widgets::kGrey, widgets::kDeletedColour}) {
    SCOPED_TRACE(badge);
    ASSERT_TRUE(newest.xs.contains(badge));
    ASSERT_TRUE(older.xs.contains(badge));
    // As many glyphs as after the short title, and none reaching the edge.
    EXPECT_EQ(newest.xs.at(badge).size(), older.xs.at(badge).size());
    EXPECT_LE(*std::max_element(newest.xs.at(badge).begin(), newest.xs.at(badge).end()), newest.clip_right);
    // The title ends before the badges start.
    EXPECT_LT(*std::max_element(newest.xs.at(widgets::kTextColour).begin(), newest.xs.at(widgets::kTextColour).end()),
              *std::min_element(newest.xs.at(badge).begin(), newest.xs.at(badge).end()));
  }
}

// The search field under the conversation is never narrower than its hint
// and never wider than 220, and the row it stands in stays inside the
// toolbar.
TEST_F(PageLayout, TheConversationSearchShowsItsHintWholeAtEverySize) {
  for (WindowSize size : kSizes) {
    SCOPED_TRACE(name_of(size));
    App app = open_at(size, Section::Messages);
    app.selected_chat = long_;
    app.select_conversation(long_);
    screen_.frame(app, 2);
    const ImGuiWindow* toolbar = window("messages-toolbar");
    ASSERT_NE(toolbar, nullptr);
    const std::vector<ImRect> fields = filled_boxes(toolbar, ImGui::GetColorU32(ImGuiCol_FrameBg));
    ASSERT_EQ(fields.size(), 1u);
    const float hint = widgets::text_size("Search in conversation", 15.0f).x + 2.0f * ImGui::GetStyle().FramePadding.x;
    const float width = fields[0].GetWidth() - 1.0f;  // less its smoothed edge
    EXPECT_GE(width, hint);
    EXPECT_LE(width, 220.0f);
    EXPECT_LE(toolbar->ContentSize.x, toolbar->Size.x - 2.0f * toolbar->WindowPadding.x);
  }
}

// ---- The Phone page ------------------------------------------------------------

// Every cell of a row (tag, name, number, date, duration, service) starts
// at the same x on every row, and no text is cut at a cell's edge: names
// and numbers too long for their cell end in "…", and at the smallest size
// the service still reads whole.
TEST_F(PageLayout, PhoneColumnsStartAtTheSameXOnEveryRow) {
  for (WindowSize size : kSizes) {
    SCOPED_TRACE(name_of(size));
    App app = open_at(size, Section::Phone);
    const ImGuiWindow* rows = window("call-rows");
    ASSERT_NE(rows, nullptr);
    // Each cell is a clip rectangle 20 high; rows cut by the view's edge
    // are left out.
    std::map<float, std::vector<float>> starts;  // row top -> cell lefts
    size_t cut = 0;
    for (const GlyphVertex& v : glyph_vertices(rows)) {
      if (v.clip.w - v.clip.y != 20.0f) continue;
      std::vector<float>& cells = starts[v.clip.y];
      if (cells.empty() || cells.back() != v.clip.x) cells.push_back(v.clip.x);
      // A glyph reaching past its cell's edge (the rectangle is also cut
      // to the page) is a text cut short.
      if (v.pos.x < v.clip.x - 1.0f || v.pos.x > v.clip.z + 1.0f) ++cut;
    }
    EXPECT_EQ(cut, 0u);
    ASSERT_GE(starts.size(), 8u);
    const std::vector<float>& first = starts.begin()->second;
    EXPECT_EQ(first.size(), 6u);
    for (const auto& [top, cells] : starts) EXPECT_EQ(cells, first) << "row at " << top;
  }
}

// ---- Fields on a page's own fill -------------------------------------------------

// The Phone search and the Recovered filter stand on the page's fill, which
// is also ImGui's field fill: they are filled like a panel instead, so the
// field shows where it is.
TEST_F(PageLayout, FieldsOnThePageAreFilledLikeAPanel) {
  const struct {
    Section section;
    const char* page;
    float width;
  } cases[] = {{Section::Phone, "phone-page", 240.0f}, {Section::Recovered, "recovered-page", 260.0f}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.page);
    App app = open_at(kDefault, c.section);
    const ImGuiWindow* page = window(c.page);
    ASSERT_NE(page, nullptr);
    const std::vector<ImRect> fields = filled_boxes(page, widgets::kPanelFill);
    ASSERT_FALSE(fields.empty());
    // The first such shape is the field, at the page's left margin.
    // (Its smoothed edge lies half a point outside it.)
    EXPECT_NEAR(fields[0].Min.x, page->Pos.x + 16.0f, 0.5f);
    EXPECT_NEAR(fields[0].GetWidth(), c.width, 1.0f);
    EXPECT_TRUE(filled_boxes(page, ImGui::GetColorU32(ImGuiCol_FrameBg)).empty());
  }
}

// ---- Lists of rows ---------------------------------------------------------------

// A row under the pointer takes the style's hovered fill, which is dimmer
// than the chosen row's.
TEST_F(PageLayout, RowsUnderThePointerTakeTheStylesHoveredFill) {
  const struct {
    Section section;
    const char* rows;
  } cases[] = {{Section::Contacts, "contact-rows"}, {Section::BackupExtractor, "domain-rows"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rows);
    App app = open_at(kDefault, c.section);
    const ImU32 hovered = ImGui::GetColorU32(ImGuiCol_FrameBgHovered);  // the program's style, set by now
    const ImGuiWindow* rows = window(c.rows);
    ASSERT_NE(rows, nullptr);
    ImGui::GetIO().MousePos = ImVec2(rows->Pos.x + 100, rows->Pos.y + 12);
    screen_.frame(app, 2);
    rows = window(c.rows);
    const std::vector<ImRect> fills = filled_boxes(rows, hovered);

    ASSERT_EQ(fills.size(), 1u);
    EXPECT_LE(fills[0].Min.y, rows->Pos.y + 12);
    EXPECT_GE(fills[0].Max.y, rows->Pos.y + 12);
    EXPECT_EQ(hovered, rgb(51, 51, 54));
    ImGui::GetIO().MousePos = ImVec2(-1, -1);
  }
}

// The chosen row of every list keeps the selection's fill under the
// pointer and while it is pressed, as the sidebar's rows do; no hover or
// press fill is laid over it.
TEST_F(PageLayout, TheChosenRowKeepsItsSelectionFillUnderThePointer) {
  const struct {
    Section section;
    const char* rows;
    float row_middle;  // below the list's top
    std::function<void(App&)> choose;
    bool selectable;   // an ImGui selectable; else a row of our own fill
  } cases[] = {
      {Section::Contacts, "contact-rows", 20.0f, [](App& app) { app.contacts.selected_contact = 0; }, true},
      {Section::BackupExtractor, "domain-rows", 11.0f,
       [](App& app) { views::extractor::select_domain(app, (*app.extractor.domains)[0].domain); }, true},
      {Section::BackupExtractor, "file-rows", 11.0f,
       [](App& app) {
         views::extractor::select_domain(app, "HomeDomain");
         app.extractor.selected_file = 0;
       },
       true},
      {Section::Messages, "conversation-rows", 28.0f,
       [](App& app) {
         const int64_t first = app.loaded_backup->chats[app.messages_view.list.listed[0]].rowid;
         app.selected_chat = first;
         app.select_conversation(first);
       },
       false},
      {Section::Backups, "backup-cards", 20.0f, [](App& app) { app.selected_backup = 0; }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rows);
    App app = open_at(kDefault, c.section);
    c.choose(app);
    screen_.frame(app);
    const ImU32 selection = c.selectable                 ? ImGui::GetColorU32(ImGuiCol_Header)
                            : c.section == Section::Backups ? widgets::kSelectionCard
                                                            : widgets::kSelectionRow;
    const ImU32 hovered = ImGui::GetColorU32(ImGuiCol_HeaderHovered);
    const ImU32 pressed = ImGui::GetColorU32(ImGuiCol_HeaderActive);
    const ImGuiWindow* rows = window(c.rows);
    ASSERT_NE(rows, nullptr);
    const ImVec2 at(rows->Pos.x + 100, rows->Pos.y + c.row_middle);
    ImGuiIO& io = ImGui::GetIO();
    io.MousePos = at;
    for (const bool down : {false, true}) {
      SCOPED_TRACE(down ? "pressed" : "under the pointer");
      io.MouseDown[0] = down;
      screen_.frame(app, 2);
      rows = window(c.rows);
      ASSERT_NE(rows, nullptr);
      const std::vector<ImRect> fills = filled_boxes(rows, selection);
      EXPECT_TRUE(std::any_of(fills.begin(), fills.end(), [&](const ImRect& r) { return r.Contains(at); }));
      EXPECT_TRUE(filled_boxes(rows, hovered).empty());
      EXPECT_TRUE(filled_boxes(rows, pressed).empty());
    }
    io.MouseDown[0] = false;
    screen_.frame(app);
    io.MousePos = ImVec2(-1, -1);
  }
}

// A domain name too long for the list is cut with "…" and its count stays.
TEST_F(PageLayout, ALongDomainKeepsItsCount) {
  for (WindowSize size : {kSmallest, kLarge}) {
    SCOPED_TRACE(name_of(size));
    App app = open_at(size, Section::BackupExtractor);
    ASSERT_NO_FATAL_FAILURE(expect_row_fits(app, "domain-rows", "AppDomainGroup-group.com.", "\u2026  (1)"));
  }
}

// Whether `window` drew "…" in the last frame, in any of the fonts.
bool drew_ellipsis(const ImGuiWindow* window) {
  std::vector<ImVec2> corners;
  for (const ImFont* font : ImGui::GetIO().Fonts->Fonts) {
    if (const ImFontGlyph* g = font->FindGlyphNoFallback(0x2026)) corners.emplace_back(g->U0, g->V0);
  }
  for (const GlyphVertex& v : glyph_vertices(window)) {
    for (const ImVec2& c : corners) {
      if (v.uv.x == c.x && v.uv.y == c.y) return true;
    }
  }
  return false;
}

// A contact's name too long for the list, or at the smallest size for the
// detail beside it, is cut with "…" rather than at the edge.
TEST_F(PageLayout, ALongContactNameIsCutWithAnEllipsis) {
  for (WindowSize size : kSizes) {
    SCOPED_TRACE(name_of(size));
    App app = open_at(size, Section::Contacts);
    const auto& contacts = app.loaded_backup->db.address_book.contacts;
    for (size_t i = 0; i < contacts.size(); ++i) {
      if (contacts[i].organization == kLongContact) app.contacts.selected_contact = i;
    }
    ASSERT_TRUE(app.contacts.selected_contact);
    screen_.frame(app);
    for (const char* part : {"contact-rows", "contacts-detail"}) {
      SCOPED_TRACE(part);
      const ImGuiWindow* w = window(part);
      ASSERT_NE(w, nullptr);
      ASSERT_FALSE(glyph_vertices(w).empty());
      expect_glyphs_inside(w);
    }
    EXPECT_TRUE(drew_ellipsis(window("contact-rows")));
    EXPECT_EQ(drew_ellipsis(window("contacts-detail")), size.width == kSmallest.width);
  }
}

// A path too long for the file list loses its middle and keeps its file
// name whole where the name fits, else the name is cut at its end; its
// size stays whole.
TEST_F(PageLayout, ALongPathKeepsItsNameAndItsSize) {
  const std::string name = "/2024-05-18 MAD-LHR Flight 7465 Seat 23F.pdf    2 B";
  const struct {
    WindowSize size;
    std::string deep;                   // the whole row of kDeepPath
    std::string long_head, long_tail;   // the row of kLongPath
  } cases[] = {
      {kSmallest, "       Documents/Index118/\u2026/apple.plist    2 B", "       \u2026/2024-05-18 MAD-LHR", "\u2026    2 B"},
      {kDefault, "       Documents/Index118/Preferences52474/apple.plist    2 B", "       Library/", "\u2026" + name},
      {kLarge, "       Documents/Index118/Preferences52474/apple.plist    2 B", std::string("       ") + kLongPath, "    2 B"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(name_of(c.size));
    App app = open_at(c.size, Section::BackupExtractor);
    views::extractor::select_domain(app, "HomeDomain");
    ASSERT_NO_FATAL_FAILURE(expect_row_fits(app, "file-rows", c.deep, "    2 B"));
    ASSERT_NO_FATAL_FAILURE(expect_row_fits(app, "file-rows", c.long_head, c.long_tail));
  }
}

// ---- The export window -----------------------------------------------------------

// The window of the program named `title`, as drawn in the last frame, lies
// wholly inside the program's window.
void expect_window_inside(const char* title, WindowSize size) {
  const ImGuiWindow* w = ImGui::FindWindowByName(title);
  ASSERT_TRUE(w != nullptr && w->Active) << title;
  EXPECT_GE(w->Pos.x, 0.0f);
  EXPECT_GE(w->Pos.y, 0.0f);
  EXPECT_LE(w->Pos.x + w->Size.x, size.width);
  EXPECT_LE(w->Pos.y + w->Size.y, size.height);
}

// A long export folder chosen: the window stays inside the program's
// window in every frame, the folder is cut in its middle keeping its last
// part, and the pointer on it shows it whole.
TEST_F(PageLayout, ALongExportFolderIsCutInItsMiddleAndTheWindowStaysInside) {
  const std::string last = "Quorvel exports of the eighteenth of May";
  const std::string folder =  // 201 characters
      "/home/ann/Documents/Exports from the phone/2024/Conversations with the family and friends"
      "/Holidays and trips/Spain and the United Kingdom/Before the flight home/" + last;
  ASSERT_EQ(folder.size(), 201u);
  for (WindowSize size : kSizes) {
    SCOPED_TRACE(name_of(size));
    App app = open_at(size, Section::Messages);
    app.show_export_dialog = true;
    screen_.frame(app, 2);
    ASSERT_NO_FATAL_FAILURE(expect_window_inside("Export conversation", size));
    app.export_destination = folder;  // as the folder picker leaves it
    ShownTexts shown;
    for (int i = 0; i < 4; ++i) {
      shown.of_frame(screen_, app);
      ASSERT_NO_FATAL_FAILURE(expect_window_inside("Export conversation", size));
    }
    // The label is the last such text of the frame: the candidates measured
    // for it come first.
    const auto label = std::find_if(shown.texts().rbegin(), shown.texts().rend(),
                                    [&](const std::string& t) { return t.ends_with("/" + last); });
    ASSERT_NE(label, shown.texts().rend());
    const bool cut = *label != folder;
    if (size.width < kLarge.width) {
      EXPECT_TRUE(cut);
      EXPECT_TRUE(label->starts_with("/home/"));
      EXPECT_NE(label->find("/\u2026/"), std::string::npos) << *label;
    }

    // The pointer on the folder: a tooltip with the whole of it, when cut.
    const ImGuiWindow* w = ImGui::FindWindowByName("Export conversation");
    ImRect grey;
    bool any = false;
    for (const GlyphVertex& v : glyph_vertices(w)) {
      if (v.colour != widgets::kGrey) continue;
      if (!any) grey = ImRect(v.pos, v.pos);
      grey.Add(v.pos);
      any = true;
    }
    ASSERT_TRUE(any);
    const auto whole = [&] { return std::count(shown.texts().begin(), shown.texts().end(), folder); };
    const auto before = whole();
    ImGui::GetIO().MousePos = grey.GetCenter();
    screen_.frame(app);
    shown.of_frame(screen_, app);
    EXPECT_EQ(whole(), before + (cut ? 1 : 0));
    if (cut) {
      ASSERT_NO_FATAL_FAILURE(expect_window_inside("##Tooltip_00", size));
    }
    ImGui::GetIO().MousePos = ImVec2(-1, -1);
    ASSERT_NO_FATAL_FAILURE(expect_window_inside("Export conversation", size));
  }
}

}  // namespace
}  // namespace qv::app
