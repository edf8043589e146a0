// page_test_support.h: looking at what a page drew in the headless screen
// (gui_test_support.h): the texts it drew, the colours of its fills, its
// nested windows, and clicks on widgets inside them.
#pragma once

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "gui_test_support.h"
#include "widgets/text.h"

namespace qv::app {

// Every text the widgets draw, in order, while it exists: it stands in for
// the screen's font set and passes everything on to it.
class DrawnText : public widgets::FontSet {
 public:
  DrawnText() : inner_(widgets::font_set()) { widgets::set_font_set(this); }
  ~DrawnText() override { widgets::set_font_set(inner_); }
  DrawnText(const DrawnText&) = delete;
  DrawnText& operator=(const DrawnText&) = delete;

  ImFont* font(widgets::TextStyle style) const override { return inner_->font(style); }
  std::string_view prepare(std::string_view utf8, widgets::TextStyle style) override {
    texts_.emplace_back(utf8);
    return inner_->prepare(utf8, style);
  }
  std::string unmap(std::string_view shown) const override { return inner_->unmap(shown); }

  // The texts of one frame of `app` on `screen`.
  const std::vector<std::string>& frame(Screen& screen, App& app) {
    screen.frame(app);  // settles what the last input changed
    texts_.clear();
    screen.frame(app);
    return texts_;
  }
  bool shows(Screen& screen, App& app, std::string_view text) {
    const auto& t = frame(screen, app);
    return std::find(t.begin(), t.end(), text) != t.end();
  }

 private:
  widgets::FontSet* inner_;
  std::vector<std::string> texts_;
};

// The window drawn in the last frame whose name holds `part` ("/name_" for
// a child window or panel named "name").
inline ImGuiWindow* drawn_window(std::string_view part) {
  for (ImGuiWindow* w : GImGui->Windows) {
    if (w->Active && std::string_view(w->Name).find(part) != std::string_view::npos) return w;
  }
  return nullptr;
}

// The ID a widget labelled `label` gets in `window` inside PushID(index).
inline ImGuiID item_id(const ImGuiWindow* window, int index, const char* label) {
  return ImHashStr(label, 0, ImHashData(&index, sizeof(index), window->ID));
}

// Clicks the widget `id` somewhere in `window`'s visible area.  The pointer
// tries a spot every 8 points down and 16 across (the program's widgets
// are larger), a frame each.
inline bool click_in(Screen& screen, App& app, std::string_view window, ImGuiID id) {
  screen.frame(app);
  const ImGuiWindow* w = drawn_window(window);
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
// `colour`, top to bottom.  A shape's vertices come in one run: its own colour, and the
// same colour fully transparent on its smoothed edge.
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

}  // namespace qv::app
