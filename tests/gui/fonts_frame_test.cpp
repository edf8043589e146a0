// The frame shown never draws a box for a letter the fonts hold: text met
// for the first time (at start-up, in a conversation just loaded, in the
// Recovered scan's finds, on the Contacts page) reaches the fonts before the
// frame that shows it.  Headless (gui_test_support.h): the frame shown is
// the draw data of the last drawing, as the window presents it.
#include <gtest/gtest.h>

#include <imgui.h>

#include <fmt/format.h>

#include <functional>
#include <string>
#include <vector>

#include "fixture_addressbook.h"
#include "fixture_blobs.h"
#include "fixture_sms.h"
#include "page_test_support.h"
#include "text/text_layer.h"
#include "text/widgets.h"
#include "text/utf8.h"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace qv::app {
namespace {

constexpr int64_t kSecond = 1'000'000'000;
// Apple time in nanoseconds, a day apart from 2024-03-01.
int64_t day(int n) { return (Timestamp::from_civil(2024, 3, 1 + n, 9, 0, 0)->unix_seconds() -
                             Timestamp::kAppleEpochUnixSeconds) * kSecond; }

// What each place of the program shows first.  The texts of a place hold
// letters none of the places before it showed, so the frame that first
// shows them is the one that meets them.
struct Texts {
  // The conversation list at start-up: contacts' names and a group's.
  static constexpr const char* kCyrillicName = "Дмитрий Иванов";
  static constexpr const char* kGreekName = "Ελένη Παπαδοπούλου";
  static constexpr const char* kJapaneseName = "山田 太郎";
  static constexpr const char* kGermanName = "Anja Becker";
  static constexpr const char* kGroup = "Друзья · Φίλοι · 友達";
  // A conversation's messages.
  static constexpr const char* kCyrillicText = "Съешь же ещё этих мягких французских булок, да выпей чаю";
  static constexpr const char* kGreekText = "Ξεσκεπάζω την ψυχοφθόρα βδελυγμία";
  static constexpr const char* kJapaneseText = "東京駅の北口で七時に会いましょう";
  static constexpr const char* kGermanText = "Grüße aus der Schloßstraße, Äpfel bis Dienstag";
  // Only in the Recovered scan's finds.
  static constexpr const char* kDeleted = "Удалённое: жёлтый шкаф";
  static constexpr const char* kEditedBefore = "Κρυφό μήνυμα";
  static constexpr const char* kEditedNow = "削除済みの伝言を復元";
  // Only on the Contacts page.
  static constexpr const char* kContactFirst = "Щукин";
  static constexpr const char* kContactLast = "Эдуард";
  static constexpr const char* kContactOrg = "横浜製鋼株式会社";
};

class FontsFrameTest : public GuiTest {
 protected:
  void write_backup() {
    fixture::SmsDb sms;
    const int64_t dmitri = sms.add_handle("+15550100201");
    const int64_t eleni = sms.add_handle("+15550100202");
    const int64_t yamada = sms.add_handle("+15550100203");
    const int64_t anja = sms.add_handle("+15550100204");
    chats_.cyrillic = sms.add_chat({.identifier = "+15550100201", .participants = {dmitri}});
    chats_.greek = sms.add_chat({.identifier = "+15550100202", .participants = {eleni}});
    chats_.japanese = sms.add_chat({.identifier = "+15550100203", .participants = {yamada}});
    chats_.german = sms.add_chat({.identifier = "+15550100204", .participants = {anja}});
    const int64_t group = sms.add_chat({.identifier = "chat7", .display_name = std::string(Texts::kGroup),
                                        .style = 43, .participants = {dmitri, eleni, yamada}});
    // Many messages each, so a conversation fills the pane.
    const std::vector<std::pair<int64_t, std::pair<int64_t, const char*>>> talks = {
        {chats_.cyrillic, {dmitri, Texts::kCyrillicText}},
        {chats_.greek, {eleni, Texts::kGreekText}},
        {chats_.japanese, {yamada, Texts::kJapaneseText}},
        {chats_.german, {anja, Texts::kGermanText}},
    };
    for (const auto& [chat, who_what] : talks)
      for (int i = 0; i < 30; ++i)
        sms.add_message(chat, {.text = fmt::format("{} {}", who_what.second, i), .date = day(0) + i * 60 * kSecond,
                               .is_from_me = i % 3 == 0, .handle_id = i % 3 == 0 ? 0 : who_what.first});
    sms.add_deleted_message(group, {.text = std::string(Texts::kDeleted), .date = day(1), .handle_id = dmitri},
                            day(2));
    fixture::SummaryInfoSpec info;
    info.edited_parts.push_back(
        {"0", {{Texts::kEditedBefore, static_cast<double>(day(3)) / kSecond},
               {Texts::kEditedNow, static_cast<double>(day(3) + 30 * kSecond) / kSecond}}});
    sms.add_message(group, {.text = std::string(Texts::kEditedNow), .date = day(3), .handle_id = eleni,
                            .message_summary_info = fixture::message_summary_info(info),
                            .date_edited = day(3) + 30 * kSecond});
    sms.add_message(group, {.text = "ok", .date = day(4), .handle_id = yamada});

    fixture::BackupSpec spec;
    spec.files.push_back(fixture::address_book_file(fixture::address_book_bytes({
        {.first = std::string("Дмитрий"), .last = std::string("Иванов"), .phones = {"+1 (555) 010-0201"}},
        {.first = std::string("Ελένη"), .last = std::string("Παπαδοπούλου"), .phones = {"+1 (555) 010-0202"}},
        {.first = std::string("山田"), .last = std::string("太郎"), .phones = {"+1 (555) 010-0203"}},
        {.first = std::string("Anja"), .last = std::string("Becker"), .phones = {"+1 (555) 010-0204"}},
        {.first = std::string(Texts::kContactFirst), .last = std::string(Texts::kContactLast),
         .phones = {"+1 (555) 010-0299"}},
        {.organization = std::string(Texts::kContactOrg), .phones = {"+81 45 000 0000"}},
    })));
    fixture::write_sms_backup(root(), "backup", sms, spec);
  }

  // What a click on the conversation's row does.
  static void open(App& app, int64_t chat) {
    app.selected_chat = chat;
    app.select_conversation(chat);
  }

  text::TextLayer& layer() { return screen_.fonts().layer(); }
  int stand_ins_shown() const {
    const ImDrawData* drawn = ImGui::GetDrawData();
    return drawn == nullptr ? -1 : text::current_layer()->stand_ins_drawn(*drawn);
  }

  // Fails for every character of `utf8` (drawn in some style) that the
  // fonts have no glyph for: a stand-in would then be right, and the frame
  // would prove nothing.
  void expect_fonts_hold(std::string_view utf8) {
    for (size_t i = 0; i < utf8.size();) {
      const auto d = text::detail::decode_utf8(utf8, i);
      const std::string piece(utf8.substr(i, d.length));
      i += d.length;
      if (d.code_point <= ' ') continue;
      bool held = false;
      for (text::Style style : text::kAllStyles)
        held = held || layer().resolve(piece, style).kind == text::Resolution::Kind::Glyph;
      EXPECT_TRUE(held) << piece << " of " << utf8;
    }
  }

  struct Chats {
    int64_t cyrillic = 0, greek = 0, japanese = 0, german = 0;
  } chats_;
  ScopedFakeDialogs dialogs_;
};

// The moments a person first sees text, in the order a person meets them
// in one run of the program.  After each, the one frame drawn (and shown)
// has no stand-in and shows the text it was meant to; and its first drawing
// did meet new letters and was drawn again (else the check proves nothing).
TEST_F(FontsFrameTest, TheFirstFrameThatShowsNewLettersHasNoBox) {
  struct Moment {
    const char* name;
    std::function<void(App&)> before;  // what happens before the frame
    std::vector<std::string> shown;    // among the texts the frame draws
  };
  const std::vector<Moment> moments = {
      {"start-up", nullptr,
       {Texts::kCyrillicName, Texts::kGreekName, Texts::kJapaneseName, Texts::kGermanName, Texts::kGroup}},
      {"a Cyrillic conversation loads", [&](App& app) { open(app, chats_.cyrillic); }, {}},
      {"a Greek conversation loads", [&](App& app) { open(app, chats_.greek); }, {}},
      {"a Japanese conversation loads", [&](App& app) { open(app, chats_.japanese); }, {}},
      {"a German conversation loads", [&](App& app) { open(app, chats_.german); }, {}},
      {"the Recovered scan", [](App& app) { app.section = Section::Recovered; }, {}},
      {"the Contacts page", [](App& app) { app.section = Section::Contacts; },
       {fmt::format("{} {}", Texts::kContactFirst, Texts::kContactLast), Texts::kContactOrg}},
  };
  write_backup();
  App app = App::create();  // the fonts know only ASCII yet
  ASSERT_TRUE(app.loaded_backup);
  for (const Moment& m : moments) {
    SCOPED_TRACE(m.name);
    if (m.before) m.before(app);
    ShownTexts shown;
    const int builds = layer().build_count();
    const int drawings = ImGui::GetFrameCount();
    shown.of_frame(screen_, app);
    EXPECT_EQ(stand_ins_shown(), 0);
    EXPECT_GT(layer().build_count(), builds);
    EXPECT_GE(ImGui::GetFrameCount() - drawings, 2);
    for (const std::string& text : m.shown) EXPECT_TRUE(shown.has(text)) << text;
    for (const std::string& text : shown.texts()) expect_fonts_hold(text);
    screen_.frame(app, 3);
  }
}

// A frame is drawn again only when its first drawing showed a stand-in that
// the fonts can replace: not for text already known, nor for a character
// no font has (it stays the replacement mark), and a drawing that only
// measured a new character is shown as it is (nothing of it is a box).
TEST_F(FontsFrameTest, AFrameIsDrawnAgainOnlyForLettersTheFontsCanAdd) {
  struct Case {
    const char* drawn;
    const char* measured;
    int drawings;
    int stand_ins;  // in the drawing shown
    int builds;     // atlas builds before the next frame's drawing
  };
  const Case cases[] = {
      {"plain ASCII", "", 1, 0, 0},
      {"\u0416\u0436 \u03A9\u03C9 \u00DF \u6C34", "", 2, 0, 1},  // new: drawn again with them
      {"\u0416\u0436 \u03A9\u03C9 \u00DF \u6C34", "", 1, 0, 0},  // known now
      {"no font has \u0378", "", 1, 1, 0},  // the replacement mark, for good
      {"plain ASCII", "\u6728", 1, 0, 1},     // a new letter measured, not drawn
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.drawn);
    const int builds = layer().build_count();
    int drawings = 0;
    screen_.fonts().draw_frame([&] {
      ++drawings;
      ImGui::NewFrame();
      ImGui::SetNextWindowPos(ImVec2(0, 0));
      ImGui::SetNextWindowSize(ImVec2(600, 200));
      ImGui::Begin("probe", nullptr, ImGuiWindowFlags_NoDecoration);
      text::Text(c.drawn);
      text::CalcTextSize(c.measured);
      ImGui::End();
      ImGui::Render();
    });
    EXPECT_EQ(drawings, c.drawings);
    EXPECT_EQ(stand_ins_shown(), c.stand_ins);
    screen_.fonts().begin_frame();
    EXPECT_EQ(layer().build_count() - builds, c.builds);
  }
}

}  // namespace
}  // namespace qv::app
