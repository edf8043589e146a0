// page_test_support.h: what the page tests look at besides App's state:
// the texts a frame drew, the windows and widgets ImGui made, the colours
// of its fills, and the files a page wrote, read back by readers that share
// nothing with the writers.
//
//   ShownTexts shown;                       // after the Screen is made
//   const auto texts = shown.of_frame(screen, app);
//   EXPECT_TRUE(shown.has("This backup does not contain call history."));
//   const auto cells = csv_cells(folder / "call-history.csv");  // Python's csv module
#pragma once

#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "fixture_export_check.h"
#include "gui_test_support.h"
#include "widgets/text.h"

namespace qv::app {

// Stands between the widgets and the program's font set and notes every
// text handed over (labels, buttons, text drawn in place).  Text fields'
// contents and hints do not pass here.
class ShownTexts : public widgets::FontSet {
 public:
  ShownTexts() : inner_(widgets::font_set()) { widgets::set_font_set(this); }
  ~ShownTexts() override { widgets::set_font_set(inner_); }
  ShownTexts(const ShownTexts&) = delete;
  ShownTexts& operator=(const ShownTexts&) = delete;

  ImFont* font(widgets::TextStyle style) const override { return inner_->font(style); }
  std::string_view prepare(std::string_view utf8, widgets::TextStyle style) override {
    // Only the drawing that is shown counts: a frame drawn again (new
    // characters reached the fonts) replaces its first drawing.
    if (const int frame = ImGui::GetFrameCount(); frame != frame_) {
      frame_ = frame;
      texts_.clear();
    }
    texts_.emplace_back(utf8);
    return inner_->prepare(utf8, style);
  }
  std::string unmap(std::string_view shown) const override { return inner_->unmap(shown); }

  // The texts of one more frame.
  const std::vector<std::string>& of_frame(Screen& screen, App& app) {
    texts_.clear();
    screen.frame(app);
    return texts_;
  }
  const std::vector<std::string>& texts() const { return texts_; }
  bool has(std::string_view text) const { return std::find(texts_.begin(), texts_.end(), text) != texts_.end(); }
  // How many texts begin with `prefix`.
  size_t count_starting(std::string_view prefix) const {
    return static_cast<size_t>(
        std::count_if(texts_.begin(), texts_.end(), [&](const std::string& t) { return t.starts_with(prefix); }));
  }

 private:
  widgets::FontSet* inner_;
  std::vector<std::string> texts_;
  int frame_ = -1;
};

// The ID of the widget `label` under PushID(index) in `window`.
inline ImGuiID id_in(const ImGuiWindow* window, int index, const char* label) {
  const ImGuiID seed = ImHashData(&index, sizeof index, window->ID);
  return ImHashStr(label, 0, seed);
}

// Clicks the widget `label` pushed under `index` in the drawn window whose
// name holds `part`.  False when the window or the widget is not there.
inline bool click_item(Screen& screen, App& app, std::string_view part, int index, const char* label) {
  screen.frame(app);
  const ImGuiWindow* w = Screen::window_named_like(part);
  return w != nullptr && screen.press_in(app, w, id_in(w, index, label));
}

// Clicks the widget `label` that sits directly in the drawn window whose
// name holds `part` (a button, a text field).
inline bool click_button(Screen& screen, App& app, std::string_view part, const char* label) {
  screen.frame(app);
  const ImGuiWindow* w = Screen::window_named_like(part);
  return w != nullptr && screen.press_in(app, w, ImHashStr(label, 0, w->ID));
}

// Gives the keyboard to the text field `id` of the drawn window whose name
// holds `part` and types `text` into it.
inline bool type_into(Screen& screen, App& app, std::string_view part, const char* id, const char* text) {
  if (!click_button(screen, app, part, id)) return false;
  screen.type(app, text);
  screen.frame(app);
  return true;
}

// Clicks the widget `id` in the visible part of the drawn window whose name
// holds `part`, trying a spot every 8 points down and 16 across (a frame
// each): quicker than press_in on a large page, for widgets at least that
// large (buttons, rows, cards).
inline bool click_large(Screen& screen, App& app, std::string_view part, ImGuiID id) {
  screen.frame(app);
  const ImGuiWindow* w = Screen::window_named_like(part);
  if (w == nullptr) return false;
  const ImRect r = w->InnerClipRect;
  ImGuiIO& io = ImGui::GetIO();
  for (float y = r.Min.y + 3; y < r.Max.y; y += 8) {
    for (float x = r.Min.x + 3; x < r.Max.x; x += 16) {
      io.MousePos = ImVec2(x, y);
      screen.frame(app);
      if (GImGui->HoveredId == id) return screen.press_where_hovered(app, id, ImVec2(x - 2, y - 2), ImVec2(x + 3, y + 3));
    }
  }
  io.MousePos = ImVec2(-1, -1);
  return false;
}

// The top-left corners of the shapes of the last frame filled with
// `colour`, top to bottom.  A shape's vertices come in one run: its own
// colour, and the same colour fully transparent on its smoothed edge.
inline std::vector<ImVec2> fills_of(ImU32 colour) {
  std::vector<ImVec2> tops;
  const ImDrawData* data = ImGui::GetDrawData();
  if (data == nullptr) return tops;
  const ImU32 edge = colour & ~IM_COL32_A_MASK;
  for (int l = 0; l < data->CmdListsCount; ++l) {
    bool in_run = false;
    ImVec2 top;
    for (const ImDrawVert& v : data->CmdLists[l]->VtxBuffer) {
      if (v.col == colour || (in_run && v.col == edge)) {
        top = in_run ? ImVec2(std::min(top.x, v.pos.x), std::min(top.y, v.pos.y)) : v.pos;
        in_run = true;
      } else if (in_run) {
        tops.push_back(top);
        in_run = false;
      }
    }
    if (in_run) tops.push_back(top);
  }
  std::sort(tops.begin(), tops.end(), [](ImVec2 a, ImVec2 b) { return a.y < b.y; });
  return tops;
}

// A test of one page: the program opened on the newest backup of the home
// folder, and folder pickers answered by the test (dialogs_->folder_answers).
class PageTest : public GuiTest {
 protected:
  // The app with the newest backup open, showing `section` (two frames
  // drawn).
  App open_page(Section section) {
    App app = App::create();
    EXPECT_TRUE(app.loaded_backup);
    app.section = section;
    screen_.frame(app, 2);
    return app;
  }

  ScopedFakeDialogs dialogs_;
};

// The records of a CSV file as Python's csv module reads them; a failed
// check when it rejects the file.
inline std::vector<std::vector<std::string>> csv_cells(const std::filesystem::path& file) {
  const std::string command = fixture::python_command() + " '" QV_SOURCE_DIR "/tests/csv_cells.py' '" +
                              file.string() + "' 2>&1";
  std::string output;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) {
    ADD_FAILURE() << "could not run " << command;
    return {};
  }
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) output.append(buf, n);
  const int status = ::pclose(pipe);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    ADD_FAILURE() << file << ": " << output;
    return {};
  }
  return nlohmann::json::parse(output).get<std::vector<std::vector<std::string>>>();
}

}  // namespace qv::app
