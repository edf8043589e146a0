// The look was drawn for a toolkit with fewer colour slots than ImGui has.
// Each of its settings lands on the ImGui colours that play the same part:
//
//   setting                          ImGui
//   text colour                      Text
//   widget rounding 6                FrameRounding, GrabRounding
//   hovered widget fill              FrameBgHovered, HeaderHovered (buttons
//                                    keep the theme's)
//   pressed widget fill (70 %)       FrameBgActive, HeaderActive (buttons
//                                    keep the theme's)
//   selection fill (55 %)            TextSelectedBg, Header
//   selection stroke                 NavHighlight
//   faint background                 TableRowBgAlt
//   extreme background               FrameBg (text fields), ScrollbarBg
//   window rounding 10, window fill  WindowRounding, WindowBg, PopupBg
//   panel fill                       the fill each panel pushes (child
//                                    windows stay clear, for scroll areas)
//   item spacing (8, 6)              ItemSpacing
//
// The inner margin of buttons, (10, 5), is pushed by widgets::button; other
// framed widgets keep ImGui's padding so check boxes and fields stay small.
#include "app/style.h"

#include <imgui.h>

namespace qv::app {
namespace {

ImVec4 colour(int r, int g, int b, float alpha = 1.0f) {
  return ImVec4(static_cast<float>(r) / 255.0f, static_cast<float>(g) / 255.0f, static_cast<float>(b) / 255.0f,
                alpha);
}

}  // namespace

void apply_style() {
  ImGuiStyle& style = ImGui::GetStyle();
  ImGui::StyleColorsDark(&style);
  ImVec4* c = style.Colors;
  c[ImGuiCol_Text] = colour(242, 242, 247);
  c[ImGuiCol_FrameBgHovered] = colour(51, 51, 54);
  c[ImGuiCol_FrameBgActive] = colour(11, 132, 255, 0.70f);
  // Rows of lists under the pointer: the theme's bright blue would outshine
  // the chosen row.
  c[ImGuiCol_HeaderHovered] = c[ImGuiCol_FrameBgHovered];
  c[ImGuiCol_HeaderActive] = c[ImGuiCol_FrameBgActive];
  c[ImGuiCol_TextSelectedBg] = colour(11, 132, 255, 0.55f);
  c[ImGuiCol_Header] = colour(11, 132, 255, 0.55f);
  c[ImGuiCol_NavHighlight] = colour(11, 132, 255);
  c[ImGuiCol_TableRowBgAlt] = colour(42, 42, 45);
  c[ImGuiCol_FrameBg] = colour(18, 18, 20);
  c[ImGuiCol_ScrollbarBg] = colour(18, 18, 20);
  c[ImGuiCol_WindowBg] = colour(36, 36, 38);
  c[ImGuiCol_PopupBg] = colour(36, 36, 38);
  style.FrameRounding = 6.0f;
  style.GrabRounding = 6.0f;
  style.WindowRounding = 10.0f;
  style.ItemSpacing = ImVec2(8.0f, 6.0f);
}

}  // namespace qv::app
