// text/widgets.h: ImGui widgets that take real UTF-8 text.
//
// Each one maps its text through the current layer (set_current_layer)
// before ImGui sees it, in the style of the current font, and text fields
// give back the real text.  Named and behaving like the ImGui calls they
// wrap.  REQUIRES: a current layer and an ImGui frame in progress.
#pragma once

#include <imgui.h>

#include <string>
#include <string_view>

#include "text/text_layer.h"

namespace qv::text {

// ImGui::PushFont with the font of a style of the current layer.
void PushFont(Style style);
void PopFont();

void Text(std::string_view text);
void TextColored(const ImVec4& colour, std::string_view text);
// Wraps at the end of the available width.
void TextWrapped(std::string_view text);
ImVec2 CalcTextSize(std::string_view text, float wrap_width = -1.0f);

bool Button(std::string_view label, const ImVec2& size = ImVec2(0, 0));
bool Selectable(std::string_view label, bool selected = false, ImGuiSelectableFlags flags = 0,
                const ImVec2& size = ImVec2(0, 0));

// `text` holds the real text, before and after.  Returns what
// ImGui::InputText returns; `text` follows every edit as it happens.
bool InputText(const char* label, std::string* text, ImGuiInputTextFlags flags = 0);
bool InputTextWithHint(const char* label, std::string_view hint, std::string* text,
                       ImGuiInputTextFlags flags = 0);

}  // namespace qv::text
