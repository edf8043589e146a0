/*
 * Wraps Dear ImGui widgets so that the text they draw is first mapped by the current layer's
 * `prepare`. Display widgets pass the mapped form straight on, while the input fields edit a
 * mapped copy and turn it back with `unmap` only when it changed. `prepare` without a style
 * follows ImGui's current font, so a style's font must be pushed before the widget is called.
 */
#include "text/widgets.h"

#include <imgui_stdlib.h>

#include <algorithm>
#include <cstdlib>

namespace qv::text {
namespace {

// set_current_layer must have been given a live layer before any widget here is called.
TextLayer& layer() { return *current_layer(); }

// ImGui labels end at a NUL; prepared text is a view that may not.
const char* terminated(std::string_view text) {
  // One buffer serves every call, so a result holds only until the next call: use it at once, and
  // never two in one expression.
  static std::string buffer;
  buffer.assign(text);
  return buffer.c_str();
}

// Inserts the characters ImGui could not take from the keyboard (see
// TextLayer::input_character) into the active field, over its selection.
int insert_typed(ImGuiInputTextCallbackData* data) {
  const std::string typed = layer().take_typed_text();
  if (typed.empty()) return 0;
  if (data->HasSelection()) {
    // A selection made backwards has its start after its end: from 7 to 3, this deletes 4 bytes at
    // 3.
    const int start = std::min(data->SelectionStart, data->SelectionEnd);
    data->DeleteChars(start, std::abs(data->SelectionEnd - data->SelectionStart));
    data->CursorPos = start;
  }
  data->InsertChars(data->CursorPos, typed.data(), typed.data() + typed.size());
  data->SelectionStart = data->SelectionEnd = data->CursorPos;
  return 0;
}

// A read-only field gets no callback, so it neither changes nor uses up the kept typed text.
ImGuiInputTextFlags with_typing(ImGuiInputTextFlags flags) {
  return (flags & ImGuiInputTextFlags_ReadOnly) ? flags : flags | ImGuiInputTextFlags_CallbackAlways;
}

bool edit(std::string* text, const auto& call) {
  static std::string shown;
  // ImGui needs a string it can write to and resize, which the prepared view is not.
  shown.assign(layer().prepare(*text));
  const std::string before = shown;
  const bool result = call(&shown);
  if (shown != before) {
    *text = layer().unmap(shown);
    layer().prepare(*text);  // new characters get their glyphs at the next frame
  }
  return result;
}

}  // namespace

void PushFont(Style style) { ImGui::PushFont(layer().font(style)); }
void PopFont() { ImGui::PopFont(); }

void Text(std::string_view text) {
  const std::string_view shown = layer().prepare(text);
  ImGui::TextUnformatted(shown.data(), shown.data() + shown.size());
}

void TextColored(const ImVec4& colour, std::string_view text) {
  ImGui::PushStyleColor(ImGuiCol_Text, colour);
  Text(text);
  ImGui::PopStyleColor();
}

void TextWrapped(std::string_view text) {
  ImGui::PushTextWrapPos(0.0f);
  Text(text);
  ImGui::PopTextWrapPos();
}

ImVec2 CalcTextSize(std::string_view text, float wrap_width) {
  const std::string_view shown = layer().prepare(text);
  return ImGui::CalcTextSize(shown.data(), shown.data() + shown.size(), false, wrap_width);
}

bool Button(std::string_view label, const ImVec2& size) {
  return ImGui::Button(terminated(layer().prepare(label)), size);
}

bool Selectable(std::string_view label, bool selected, ImGuiSelectableFlags flags, const ImVec2& size) {
  return ImGui::Selectable(terminated(layer().prepare(label)), selected, flags, size);
}

bool InputText(const char* label, std::string* text, ImGuiInputTextFlags flags) {
  return edit(text, [&](std::string* shown) {
    return ImGui::InputText(label, shown, with_typing(flags), insert_typed);
  });
}

bool InputTextWithHint(const char* label, std::string_view hint, std::string* text, ImGuiInputTextFlags flags) {
  // An owned copy supplies the terminating NUL that the view may lack.
  const std::string hint_shown(layer().prepare(hint));
  return edit(text, [&](std::string* shown) {
    return ImGui::InputTextWithHint(label, hint_shown.c_str(), shown, with_typing(flags), insert_typed);
  });
}

}  // namespace qv::text
