/*
 * Draws the pieces pages are built from with ImGui: text, controls, panels and small blocks such
 * as avatars. A label is mapped by shown() for one style, then measured and drawn with that
 * style's font, so the room reserved matches what is painted; sizes in points choose their style
 * through base_style. Panels share a PanelArea: side and bottom panels each fill a child window
 * and shrink the area, so call order decides the layout and the central panel takes what is left.
 * A bottom panel's content height is carried between frames in ImGui's window storage.
 */
#include "widgets/widgets.h"

#include <imgui_internal.h>
#include <imgui_stdlib.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cfloat>
#include <vector>

#include "qv/unicode.h"
#include "text/widgets.h"

namespace qv::widgets {
namespace {

// The style whose font draws text of `size` points: the smallest one at
// least that large, so scaled text is shrunk rather than blown up.
TextStyle base_style(float size) {
  // Only exactly 14 picks Button, and that test must precede Body, which would also accept 14. So
  // 13 gives Body, 18 gives Heading, and sizes above 20 enlarge the Heading font.
  if (size <= style_size(TextStyle::Small)) return TextStyle::Small;
  if (size == style_size(TextStyle::Button)) return TextStyle::Button;
  if (size <= style_size(TextStyle::Body)) return TextStyle::Body;
  return TextStyle::Heading;
}

const char* end_of(std::string_view s) { return s.data() + s.size(); }

// Splits `text` into lines no wider than `width` at `size` points.
std::vector<std::string_view> wrap_lines(ImFont* f, float size, std::string_view text, float width) {
  // The lines are views into `text`, so they are valid only while its bytes are.
  std::vector<std::string_view> lines;
  const float scale = size / f->FontSize;
  const char* p = text.data();
  const char* end = end_of(text);
  while (p < end) {
    const char* nl = std::find(p, end, '\n');
    const char* brk = f->CalcWordWrapPositionA(scale, p, nl, width);
    if (brk == p) brk = p + 1;  // always make progress on a very narrow width
    // On an empty line p equals nl, and the forced step above would swallow the newline; pulling
    // brk back yields an empty line and leaves the newline to the loop below.
    if (brk > nl) brk = nl;
    lines.emplace_back(p, static_cast<size_t>(brk - p));
    p = brk;
    // Drops the blanks at a break and at most one newline, so "a\n\nb" gives "a", "" and "b".
    // Stopping right after the newline keeps the next line's indentation; a newline at the very
    // end adds no line.
    while (p < end && (*p == ' ' || *p == '\n')) {
      const bool was_newline = *p == '\n';
      ++p;
      if (was_newline) break;
    }
  }
  if (lines.empty()) lines.emplace_back();
  return lines;
}

// The shared body of the panel functions: a borderless child window at a fixed screen position.
// `content_height`, when given, receives the height the body needed including margins, which can
// be more or less than `size.y`.
void draw_panel(const char* id, ImVec2 pos, ImVec2 size, Margins margins, ImU32 fill,
                const std::function<void()>& body, float* content_height) {
  ImGui::SetCursorScreenPos(pos);
  ImGui::PushStyleColor(ImGuiCol_ChildBg, fill);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(margins.left, margins.top));
  ImGui::PushStyleVar(ImGuiStyleVar_ChildRounding, 0.0f);
  ImGui::PushStyleVar(ImGuiStyleVar_ChildBorderSize, 0.0f);
  // Without AlwaysUseWindowPadding ImGui ignores the padding of a child that has no border, and
  // the margins would vanish.
  ImGui::BeginChild(id, size, false,
                    ImGuiWindowFlags_AlwaysUseWindowPadding | ImGuiWindowFlags_NoScrollbar |
                        ImGuiWindowFlags_NoScrollWithMouse | ImGuiWindowFlags_NoSavedSettings);
  // BeginChild has already read the pushed values, so they are popped before the body runs;
  // otherwise child windows opened inside it would inherit them.
  ImGui::PopStyleVar(3);
  ImGui::PopStyleColor();
  if (body) body();
  if (content_height != nullptr) {
    // Has to be read before EndChild, while the child is still the current window.
    const ImGuiWindow* w = ImGui::GetCurrentWindow();
    *content_height = (w->DC.CursorMaxPos.y - w->DC.CursorStartPos.y) + margins.top + margins.bottom;
  }
  ImGui::EndChild();
}

// Text already in the form ImGui draws; strong adds a second pass one
// pixel to the right.
void add_text(ImDrawList* list, ImFont* f, float size, ImVec2 pos, ImU32 colour, std::string_view s, bool strong,
              float wrap) {
  list->AddText(f, size, pos, colour, s.data(), end_of(s), wrap);
  if (strong) list->AddText(f, size, ImVec2(pos.x + 1.0f, pos.y), colour, s.data(), end_of(s), wrap);
}

ImU32 separator_colour() { return ImGui::GetColorU32(ImGuiCol_Separator); }

}  // namespace

// ---- Text -------------------------------------------------------------------

void label(std::string_view text, TextStyle style, ImU32 colour, bool wrap) {
  const std::string_view s = shown(text, style);
  ImGui::PushFont(font(style));
  ImGui::PushStyleColor(ImGuiCol_Text, colour);
  // Zero wraps at the right edge of the window's content region. Without `wrap`, a wrap position
  // the caller has pushed stays in force, which cut_label's tooltip relies on.
  if (wrap) ImGui::PushTextWrapPos(0.0f);
  ImGui::TextUnformatted(s.data(), end_of(s));
  if (wrap) ImGui::PopTextWrapPos();
  ImGui::PopStyleColor();
  ImGui::PopFont();
}

void strong_label(std::string_view text, TextStyle style, ImU32 colour) {
  sized_label(text, style_size(style), colour, /*strong=*/true);
}

// Picks style and font just as draw_text does, so the result fits what draw_text paints at the
// same size and wrap width. A wrap width of zero or less means no wrapping. The extra pixel of
// strong text is not included.
ImVec2 text_size(std::string_view text, float size, float wrap_width) {
  const TextStyle style = base_style(size);
  ImFont* f = font(style);
  const std::string_view s = shown(text, style);
  return f->CalcTextSizeA(size, FLT_MAX, std::max(0.0f, wrap_width), s.data(), end_of(s));
}

void draw_text(ImDrawList* list, ImVec2 pos, std::string_view text, float size, ImU32 colour, bool strong,
               float wrap_width) {
  const TextStyle style = base_style(size);
  ImFont* f = font(style);
  add_text(list, f, size, pos, colour, shown(text, style), strong, std::max(0.0f, wrap_width));
}

FittedText fit_text(std::string_view text, float size, float width, bool strong) {
  return fit_text_in(base_style(size), text, size, width, strong);
}

// Gives three things: the real text, the mapped text to draw, and the drawn width, which counts
// the extra pixel of strong text. When the text is cut, both forms end in an ellipsis.
FittedText fit_text_in(TextStyle style, std::string_view text, float size, float width, bool strong) {
  ImFont* f = font(style);
  // Cut in the form ImGui draws, then turned back into real text.
  std::string s(shown(text, style));
  const float extra = strong ? 1.0f : 0.0f;
  auto width_of = [&](std::string_view t) { return f->CalcTextSizeA(size, FLT_MAX, 0.0f, t.data(), end_of(t)).x + extra; };
  const float whole = width_of(s);
  // Text that fits comes back with its real form untouched; cut_label compares against that to
  // learn whether anything was cut.
  if (whole <= width) return {std::string(text), std::move(s), whole};
  constexpr std::string_view kEllipsis = "\u2026";  // always in the atlas
  std::vector<size_t> ends;  // the byte after each character of `s`
  // Cuts may fall only at these offsets, so a multi-byte character is never split. The lower bound
  // of one byte keeps the loop moving, and the upper bound keeps a truncated last sequence inside
  // `s`.
  for (size_t i = 0; i < s.size();) {
    i = std::min(s.size(), i + std::max<size_t>(1, unicode::utf8_sequence_length(s, i)));
    ends.push_back(i);
  }
  auto with_ellipsis = [&](size_t count) { return s.substr(0, count == 0 ? 0 : ends[count - 1]) + std::string(kEllipsis); };
  // The longest start that fits, by halving: the width grows with the count.
  size_t lo = 0, hi = ends.size();
  // Counts above hi are known not to fit, and lo is zero or known to fit. mid rounds up so that lo
  // = mid always advances. With five characters of which three fit, mid is 3 (fits), then 4 (does
  // not), and lo ends at 3. Zero is never measured: the bare ellipsis is returned even if it is
  // wider than `width`.
  while (lo < hi) {
    const size_t mid = (lo + hi + 1) / 2;
    if (width_of(with_ellipsis(mid)) <= width) {
      lo = mid;
    } else {
      hi = mid - 1;
    }
  }
  std::string cut = with_ellipsis(lo);
  const float cut_width = width_of(cut);
  // The ellipsis was added after mapping, so it is taken off before unshown and put back on the
  // real text.
  std::string real = unshown(std::string_view(cut).substr(0, cut.size() - kEllipsis.size())) + std::string(kEllipsis);
  return {std::move(real), std::move(cut), cut_width};
}

// Shortens a path by replacing middle folders and keeping the file name. For "/a/bb/ccc/d.db" it
// tries "…/d.db", then "/…/d.db", "/a/…/d.db" and "/a/bb/…/d.db", and keeps the last one that
// fits.
std::string middle_cut_path(std::string_view path, float width, const Measure& measure, char separator) {
  if (measure(path) <= width) return std::string(path);
  const size_t last = path.rfind(separator);
  // With no separator, or nothing after the last one, there is no name to keep. The path is
  // returned whole although too wide, so a caller needing a hard limit must cut it again, as
  // fit_path_in does.
  if (last == std::string_view::npos || last + 1 == path.size()) return std::string(path);
  const std::string tail = "\u2026" + std::string(path.substr(last));  // "…/name"
  std::string best = tail;
  if (measure(best) > width) return best;
  // Whole leading parts, as many as fit before the tail; the whole folder
  // part would be the path itself, which does not fit.
  for (size_t end = path.find(separator); end < last; end = path.find(separator, end + 1)) {
    std::string longer = std::string(path.substr(0, end + 1)) + tail;
    // Each candidate extends the previous one, so the first that is too wide ends the search.
    if (measure(longer) > width) break;
    best = std::move(longer);
  }
  return best;
}

FittedText fit_path_in(TextStyle style, std::string_view path, float size, float width, char separator) {
  // Drawn every frame for every row in view: measured where it stands,
  // without the copies fitting makes.
  ImFont* f = font(style);
  const Measure measure = [&](std::string_view t) {
    const std::string_view s = shown(t, style);
    return f->CalcTextSizeA(size, FLT_MAX, 0.0f, s.data(), end_of(s)).x;
  };
  // The second fit cuts the end when even the ellipsis and file name are too wide. The result's
  // real text is therefore the shortened path, not the one passed in.
  return fit_text_in(style, middle_cut_path(path, width, measure, separator), size, width);
}

// Draws the already mapped form, so it must not pass through shown() again. The font comes from
// `size` alone: a text fitted in Mono would be drawn with a different font than it was measured
// in. Use the size and strength it was fitted with.
void draw_fitted_text(ImDrawList* list, ImVec2 pos, const FittedText& fitted, float size, ImU32 colour, bool strong) {
  add_text(list, font(base_style(size)), size, pos, colour, fitted.shown, strong, 0.0f);
}

void fitted_label(std::string_view text, float size, ImU32 colour, bool strong) {
  const FittedText fitted = fit_text(text, size, std::max(1.0f, ImGui::GetContentRegionAvail().x), strong);
  draw_fitted_text(ImGui::GetWindowDrawList(), ImGui::GetCursorScreenPos(), fitted, size, colour, strong);
  // Drawing through the draw list does not move the cursor; the Dummy claims the room and becomes
  // the item that later hover or same-line calls refer to.
  ImGui::Dummy(ImVec2(fitted.width, size));
}

// Shows one line cut to `width`, with the full text in a tooltip while the pointer is on it. Text
// that was not cut gets no tooltip.
void cut_label(std::string_view text, TextStyle style, float width, ImU32 colour) {
  const FittedText fitted = fit_text_in(style, text, style_size(style), std::max(0.0f, width));
  ImGui::PushFont(font(style));
  ImGui::PushStyleColor(ImGuiCol_Text, colour);
  ImGui::TextUnformatted(fitted.shown.data(), end_of(fitted.shown));
  ImGui::PopStyleColor();
  ImGui::PopFont();
  // IsItemHovered asks about the last item, so no other item may come between the text and this
  // test.
  if (fitted.text == text || !ImGui::IsItemHovered()) return;
  ImGui::BeginTooltip();
  // ImGui keeps a tooltip inside the display, less its safe margin: at this
  // width its lines reach that margin and no further.
  const ImGuiStyle& s = ImGui::GetStyle();
  const float room =
      ImGui::GetMainViewport()->WorkSize.x - 2.0f * (s.DisplaySafeAreaPadding.x + s.WindowPadding.x + s.PopupBorderSize);
  // Wrap positions are relative to the window, hence the cursor offset added to the width. label()
  // is called without its own wrapping so that this position applies.
  ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + std::max(1.0f, room));
  label(text, style);
  ImGui::PopTextWrapPos();
  ImGui::EndTooltip();
}

// Draws text at any size, scaled from the font base_style picks, and reserves the measured extent.
// The wrap width must be the same in measuring and drawing, or the reserved height would not match
// the lines painted.
void sized_label(std::string_view text, float size, ImU32 colour, bool strong, bool wrap) {
  const TextStyle style = base_style(size);
  ImFont* f = font(style);
  const std::string_view s = shown(text, style);
  const ImVec2 pos = ImGui::GetCursorScreenPos();
  const float wrap_width = wrap ? std::max(1.0f, ImGui::GetContentRegionAvail().x) : 0.0f;
  ImVec2 extent = f->CalcTextSizeA(size, FLT_MAX, wrap_width, s.data(), end_of(s));
  if (extent.y < size) extent.y = size;
  if (strong) extent.x += 1.0f;
  ImDrawList* list = ImGui::GetWindowDrawList();
  list->AddText(f, size, pos, colour, s.data(), end_of(s), wrap_width);
  if (strong) list->AddText(f, size, ImVec2(pos.x + 1.0f, pos.y), colour, s.data(), end_of(s), wrap_width);
  ImGui::Dummy(extent);
}

void centred_label(std::string_view text, TextStyle style, float size, ImU32 colour) {
  ImFont* f = font(style);
  const std::string_view s = shown(text, style);
  const float avail = std::max(1.0f, ImGui::GetContentRegionAvail().x);
  const ImVec2 origin = ImGui::GetCursorScreenPos();
  const float scale = size / f->FontSize;
  const std::vector<std::string_view> lines = wrap_lines(f, size, s, avail);
  ImDrawList* list = ImGui::GetWindowDrawList();
  float y = origin.y;
  for (std::string_view line : lines) {
    const float w = f->CalcTextSizeA(size, FLT_MAX, 0.0f, line.data(), end_of(line)).x;
    list->AddText(f, size, ImVec2(origin.x + std::max(0.0f, (avail - w) * 0.5f), y), colour, line.data(),
                  end_of(line));
    y += f->FontSize * scale;
  }
  // Zero width keeps the label from widening the window's content; the height is the number of
  // lines times `size`.
  ImGui::Dummy(ImVec2(0.0f, y - origin.y));
}

// Tells ahead of drawing how high centred_label will be. It holds only for the same style and size
// and when `width` equals the width available at drawing time. Empty text still counts as one
// line.
float centred_label_height(std::string_view text, TextStyle style, float size, float width) {
  ImFont* f = font(style);
  const std::string_view s = shown(text, style);
  const size_t lines = wrap_lines(f, size, s, std::max(1.0f, width)).size();
  return static_cast<float>(lines) * size;
}

// ---- Layout -----------------------------------------------------------------

void add_space(float points) { ImGui::SetCursorPosY(ImGui::GetCursorPosY() + points); }

// The line goes straight to the draw list and takes no layout room; the Dummy adds the `spacing`
// it sits in the middle of.
void separator(float spacing) {
  const ImVec2 pos = ImGui::GetCursorScreenPos();
  const float w = ImGui::GetContentRegionAvail().x;
  const float y = pos.y + std::floor(spacing * 0.5f) + 0.5f;
  ImGui::GetWindowDrawList()->AddLine(ImVec2(pos.x, y), ImVec2(pos.x + w, y), separator_colour(), 1.0f);
  ImGui::Dummy(ImVec2(0.0f, spacing));
}

void vertical_separator(float spacing, float height) {
  const ImVec2 pos = ImGui::GetCursorScreenPos();
  // A height of zero or less means one frame height, to match controls in the same row.
  const float h = height > 0.0f ? height : ImGui::GetFrameHeight();
  const float x = pos.x + std::floor(spacing * 0.5f) + 0.5f;
  ImGui::GetWindowDrawList()->AddLine(ImVec2(x, pos.y), ImVec2(x, pos.y + h), separator_colour(), 1.0f);
  ImGui::Dummy(ImVec2(spacing, h));
}

// ---- Controls ---------------------------------------------------------------

bool button(std::string_view text, bool enabled) {
  // ImGui::Button needs a terminated string, which a view does not promise. The text also serves
  // as the ImGui id, so equal captions in one window need different ids pushed around them.
  const std::string s(shown(text, TextStyle::Button));
  ImGui::PushFont(font(TextStyle::Button));
  ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(10.0f, 5.0f));
  if (!enabled) ImGui::BeginDisabled();
  const bool clicked = ImGui::Button(s.c_str());
  if (!enabled) ImGui::EndDisabled();
  ImGui::PopStyleVar();
  ImGui::PopFont();
  return clicked && enabled;
}

float button_width(std::string_view text) {
  const std::string s(shown(text, TextStyle::Button));
  ImGui::PushFont(font(TextStyle::Button));
  // The 10 on each side repeats button()'s horizontal frame padding; change both together, or rows
  // laid out with this width will be off.
  const float width = ImGui::CalcTextSize(s.c_str()).x + 2.0f * 10.0f;
  ImGui::PopFont();
  return width;
}

// Call between two items, with the width of the one to come. If the last item ends at 300, spacing
// is 8 and the next is 90 wide, it needs 398: a right edge of 400 keeps the row, while 390 gives
// false and leaves the cursor on the next line.
bool same_row_if_room(float width) {
  const float right = ImGui::GetWindowPos().x + ImGui::GetWindowContentRegionMax().x;
  if (ImGui::GetItemRectMax().x + ImGui::GetStyle().ItemSpacing.x + width > right) return false;
  ImGui::SameLine();
  return true;
}

// The caption is a separate item beside the box, which has no visible label of its own; the pushed
// id keeps the "##box" ids of different checkboxes apart.
bool checkbox(const char* id, std::string_view text, bool* value) {
  ImGui::PushID(id);
  bool changed = ImGui::Checkbox("##box", value);
  ImGui::SameLine(0.0f, ImGui::GetStyle().ItemInnerSpacing.x);
  const std::string_view s = shown(text, TextStyle::Body);
  ImGui::PushFont(font(TextStyle::Body));
  ImGui::TextUnformatted(s.data(), end_of(s));
  ImGui::PopFont();
  // Makes the caption clickable too. It must directly follow the caption, since it tests the last
  // item.
  if (ImGui::IsItemClicked(ImGuiMouseButton_Left)) {
    *value = !*value;
    changed = true;
  }
  ImGui::PopID();
  return changed;
}

// A width of zero leaves ImGui's default; a negative one is measured back from the right edge, as
// ImGui defines it.
bool input_text(const char* id, std::string* text, float width, ImGuiInputTextFlags flags, std::string_view hint) {
  ImGui::PushFont(font(TextStyle::Body));
  if (width != 0.0f) ImGui::SetNextItemWidth(width);
  // The layer's field keeps `text` real while ImGui edits its mapped copy.
  bool result;
  if (text::current_layer() != nullptr) {
    result = hint.empty() ? text::InputText(id, text, flags) : text::InputTextWithHint(id, hint, text, flags);
  } else {
    // The plain ImGui field takes the hint as a terminated string, so the view is copied.
    const std::string hint_text(hint);
    result = hint.empty() ? ImGui::InputText(id, text, flags)
                          : ImGui::InputTextWithHint(id, hint_text.c_str(), text, flags);
  }
  ImGui::PopFont();
  return result;
}

bool page_input_text(const char* id, std::string* text, float width, std::string_view hint) {
  ImGui::PushStyleColor(ImGuiCol_FrameBg, kPanelFill);
  const bool result = input_text(id, text, width, 0, hint);
  ImGui::PopStyleColor();
  return result;
}

bool selectable(const char* id, std::string_view text, bool selected) {
  ImGui::PushID(id);
  ImGui::PushFont(font(TextStyle::Body));
  const std::string_view s = shown(text, TextStyle::Body);
  const float text_width = ImGui::CalcTextSize(s.data(), end_of(s)).x;
  // As wide as the text at least, so a popup grows to show it whole.
  const ImVec2 pos = ImGui::GetCursorScreenPos();
  // The row has an invisible label and the text is painted over it. `pos` was read earlier because
  // the row moves the cursor, and the Body font is still pushed because both the row's automatic
  // height and the AddText below use the current font.
  const bool clicked =
      selectable_row("##row", selected, ImVec2(std::max(text_width, ImGui::GetContentRegionAvail().x), 0.0f));
  ImGui::GetWindowDrawList()->AddText(pos, ImGui::GetColorU32(ImGuiCol_Text), s.data(), end_of(s));
  ImGui::PopFont();
  ImGui::PopID();
  return clicked;
}

// Overrides two colours for a selected row, so it looks the same hovered, pressed or idle; the pop
// count below must match these pushes.
bool selectable_row(const char* id, bool selected, ImVec2 size) {
  // ImGui fills a hovered or pressed row with its hover and press colours
  // even when it is selected.
  if (selected) {
    const ImU32 fill = ImGui::GetColorU32(ImGuiCol_Header);
    ImGui::PushStyleColor(ImGuiCol_HeaderHovered, fill);
    ImGui::PushStyleColor(ImGuiCol_HeaderActive, fill);
  }
  const bool clicked = ImGui::Selectable(id, selected, 0, size);
  if (selected) ImGui::PopStyleColor(2);
  return clicked;
}

// ---- Panels -----------------------------------------------------------------

PanelArea current_area() {
  // Available space can be negative in a tiny window. Clamping it keeps max at or beyond min,
  // which the std::clamp calls in the panels need for a valid range.
  const ImVec2 min = ImGui::GetCursorScreenPos();
  const ImVec2 avail = ImGui::GetContentRegionAvail();
  return {min, ImVec2(min.x + std::max(0.0f, avail.x), min.y + std::max(0.0f, avail.y))};
}

// Takes a strip off the left of `area`, limited to what remains. From 0 to 1000, a width of 240
// fills 0 to 240 and leaves 240 to 1000 for the panels called next.
void left_panel(PanelArea& area, const char* id, float width, Margins margins, ImU32 fill,
                const std::function<void()>& body) {
  const float w = std::clamp(width, 0.0f, area.width());
  draw_panel(id, area.min, ImVec2(w, area.height()), margins, fill, body, nullptr);
  const float x = area.min.x + w - 0.5f;
  ImGui::GetWindowDrawList()->AddLine(ImVec2(x, area.min.y), ImVec2(x, area.max.y), separator_colour(), 1.0f);
  area.min.x += w;
}

// Mirrors left_panel at the other edge: from 0 to 1000, a width of 300 fills 700 to 1000 and moves
// the area's right edge to 700.
void right_panel(PanelArea& area, const char* id, float width, Margins margins, ImU32 fill,
                 const std::function<void()>& body) {
  const float w = std::clamp(width, 0.0f, area.width());
  draw_panel(id, ImVec2(area.max.x - w, area.min.y), ImVec2(w, area.height()), margins, fill, body, nullptr);
  const float x = area.max.x - w + 0.5f;
  ImGui::GetWindowDrawList()->AddLine(ImVec2(x, area.min.y), ImVec2(x, area.max.y), separator_colour(), 1.0f);
  area.max.x -= w;
}

// Sizes itself to its content one frame late, as the content is known only after the body has run.
// With a minimum of 40 and content of 60, the first frame is 40 high and the next 60; when the
// content shrinks, it falls back as far as the minimum.
void bottom_panel(PanelArea& area, const char* id, float min_height, Margins margins, ImU32 fill,
                  const std::function<void()>& body) {
  ImGuiStorage* storage = ImGui::GetStateStorage();
  // The key depends on the current window and id stack, so the panel must be called from the same
  // place each frame to find its stored height.
  const ImGuiID key = ImGui::GetID(id);
  const float h = std::clamp(std::max(min_height, storage->GetFloat(key, min_height)), 0.0f, area.height());
  float content = 0.0f;
  draw_panel(id, ImVec2(area.min.x, area.max.y - h), ImVec2(area.width(), h), margins, fill, body, &content);
  storage->SetFloat(key, content);
  const float y = area.max.y - h + 0.5f;
  ImGui::GetWindowDrawList()->AddLine(ImVec2(area.min.x, y), ImVec2(area.max.x, y), separator_colour(), 1.0f);
  area.max.y -= h;
}

// Fills whatever the other panels left and does not change `area`, so it belongs after them.
void central_panel(const PanelArea& area, const char* id, Margins margins, ImU32 fill,
                   const std::function<void()>& body) {
  draw_panel(id, area.min, ImVec2(area.width(), area.height()), margins, fill, body, nullptr);
}

// ---- Shared page pieces -----------------------------------------------------

void empty_state(std::string_view title, std::string_view subtitle) {
  // Every widget below centres itself in the available width.
  empty_state_body(title, subtitle);
}

void empty_state_body(std::string_view title, std::string_view subtitle) {
  // Starts the text 30% down the remaining height; with 500 points left, the title begins 150
  // lower.
  add_space(0.3f * std::max(0.0f, ImGui::GetContentRegionAvail().y));
  centred_label(title, TextStyle::Heading, 18.0f, kTextColour);
  add_space(6.0f);
  centred_label(subtitle, TextStyle::Body, style_size(TextStyle::Body), kGrey);
}

// Hashes the name's bytes so that the same name gets the same colour each time. Unsigned overflow
// just wraps. "A" is 65, and 65 % 7 gives index 2; an empty name gives 0. The 7 must match the
// palette size in avatar_colour.
size_t avatar_colour_index(std::string_view name) {
  uint32_t hash = 0;
  for (unsigned char c : name) hash = hash * 31u + c;
  return hash % 7u;
}

ImU32 avatar_colour(size_t index) {
  static constexpr ImU32 kPalette[7] = {
      rgb(255, 107, 107), rgb(77, 150, 255),  rgb(107, 203, 119), rgb(255, 165, 2),
      rgb(162, 107, 255), rgb(46, 196, 182), rgb(255, 111, 145),
  };
  return kPalette[index % 7];
}

// Takes the first character of each of the first two pieces, split at commas and white space, and
// keeps it only if it is a letter: "book club london" gives "BC".
std::string avatar_initials(std::string_view name) {
  icu::UnicodeString collected;
  int pieces = 0;
  bool in_piece = false;
  size_t i = 0;
  while (i < name.size() && pieces <= 2) {
    const char32_t c = unicode::next_code_point(name, i);
    const bool splits = c == U',' || unicode::is_white_space(c);
    if (splits) {
      in_piece = false;
      continue;
    }
    if (in_piece) continue;
    in_piece = true;
    // A piece counts before its first character is tested, so "Book 7 Club" gives just "B": the 7
    // uses up the second place.
    if (++pieces > 2) break;
    if (u_isUAlphabetic(static_cast<UChar32>(c))) collected.append(static_cast<UChar32>(c));
  }
  // Reached by an empty name and by phone numbers such as "+1 555", whose pieces start with no
  // letter.
  if (collected.isEmpty()) return "#";
  collected.toUpper();
  std::string out;
  collected.toUTF8String(out);
  return out;
}

// The Dummy reserves the square first; circle and initials are then painted over it from the saved
// position. The initials scale with the circle: a size of 40 gives 16.8 point text.
void initials_avatar(std::string_view name, float size) {
  const ImVec2 pos = ImGui::GetCursorScreenPos();
  ImGui::Dummy(ImVec2(size, size));
  const ImVec2 centre(pos.x + size * 0.5f, pos.y + size * 0.5f);
  ImDrawList* list = ImGui::GetWindowDrawList();
  list->AddCircleFilled(centre, size * 0.5f, avatar_colour(avatar_colour_index(name)));
  const std::string text = avatar_initials(name);
  const float text_pt = size * 0.42f;
  const ImVec2 extent = text_size(text, text_pt);
  draw_text(list, ImVec2(centre.x - extent.x * 0.5f, centre.y - extent.y * 0.5f), text, text_pt, kWhite);
}

void section_heading(std::string_view title, std::string_view subtitle) {
  add_space(4.0f);
  label(title, TextStyle::Heading);
  if (!subtitle.empty()) label(subtitle, TextStyle::Small, kGrey);
  add_space(6.0f);
}

void detail_row(std::string_view key, std::string value) {
  // An empty value draws neither key nor gap, so callers can pass optional details without
  // checking them.
  if (value.empty()) return;
  label(key, TextStyle::Small, kGrey);
  label(value, TextStyle::Body, kTextColour, /*wrap=*/true);
  add_space(4.0f);
}

std::string format_timestamp(const std::optional<Timestamp>& date, const char* pattern) {
  return format_local(date, pattern);
}

}  // namespace qv::widgets

namespace qv::views {

void show_open_error(std::string_view error) {
  widgets::label(error, widgets::TextStyle::Body, widgets::kErrorColour);
}

}  // namespace qv::views
