// widgets/widgets.h: the drawing helpers every page shares, named like
// ImGui's own.
//
// All of them are plain functions of their arguments: they keep no state of
// their own (ImGui keeps its usual per-widget memory), read nothing of App
// and never fail.  They add widgets to ImGui's current window, in the order
// they are called.  Text given to them is the program's real UTF-8 text;
// they hand it to ImGui through widgets::shown (text.h), never as a format
// string and never with ImGui's "##" label rules.
//
// Colours are opaque RGB unless said otherwise.  A translucent fill is
// given straight (not premultiplied) because ImGui blends straight alpha.
#pragma once

#include <imgui.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "qv/timestamp.h"
#include "widgets/text.h"

namespace qv::widgets {

constexpr ImU32 rgb(uint8_t r, uint8_t g, uint8_t b, uint8_t a = 255) { return IM_COL32(r, g, b, a); }

inline constexpr ImU32 kTextColour = rgb(242, 242, 247);     // text without a colour of its own
inline constexpr ImU32 kGrey = rgb(142, 142, 147);           // secondary text
inline constexpr ImU32 kErrorColour = rgb(255, 128, 128);
inline constexpr ImU32 kSuccessColour = rgb(144, 238, 144);
inline constexpr ImU32 kDeletedColour = rgb(255, 107, 107);
inline constexpr ImU32 kWhite = rgb(255, 255, 255);
inline constexpr ImU32 kBarFill = rgb(28, 28, 30);           // sidebar and status bar
inline constexpr ImU32 kPanelFill = rgb(36, 36, 38);         // nested panels and cards
inline constexpr ImU32 kPageFill = rgb(18, 18, 20);          // page background
// The selection colour (10, 132, 255) at 35 % and 25 %.
inline constexpr ImU32 kSelectionRow = rgb(10, 132, 255, 89);
inline constexpr ImU32 kSelectionCard = rgb(10, 132, 255, 64);

// ---- Text -------------------------------------------------------------------

// One label in a text style.  `wrap`: wrap at the available width.
void label(std::string_view text, TextStyle style = TextStyle::Body, ImU32 colour = kTextColour, bool wrap = false);
// The emphasised form of a label: drawn with a second pass one pixel to the
// right, in the same colour.
void strong_label(std::string_view text, TextStyle style = TextStyle::Body, ImU32 colour = kTextColour);
// A label at any size in points (drawn from the nearest larger style's
// font, scaled).
void sized_label(std::string_view text, float size, ImU32 colour = kTextColour, bool strong = false,
                 bool wrap = false);
// A label centred in the available width; a text wider than it is wrapped
// and each line centred.
void centred_label(std::string_view text, TextStyle style, float size, ImU32 colour);
// The height centred_label takes for `text` in an available width of
// `width`.
float centred_label_height(std::string_view text, TextStyle style, float size, float width);

// Draws text at a screen position without laying anything out; with a
// `wrap_width` above 0 its lines wrap at that width.
void draw_text(ImDrawList* list, ImVec2 pos, std::string_view text, float size, ImU32 colour,
               bool strong = false, float wrap_width = 0.0f);
// The size of `text` at `size` points, on one line or, with a `wrap_width`
// above 0, wrapped at that width as draw_text wraps it (the width of its
// widest line).
ImVec2 text_size(std::string_view text, float size, float wrap_width = 0.0f);

// `text` cut to fit `width` points at `size` points.
struct FittedText {
  std::string text;     // whole, or its longest start that fits followed by "…"
  std::string shown;    // `text` as handed to ImGui (text.h)
  float width = 0.0f;   // as drawn, with the emphasis pixel when strong
};
// Whole when it fits; else cut with "…" (only "…" when not even one
// character fits).  The cut falls between the glyphs ImGui draws, so an
// emoji drawn as one glyph is kept or dropped whole.  `strong`: measured as
// draw_text draws it emphasised.
FittedText fit_text(std::string_view text, float size, float width, bool strong = false);
// fit_text in the letters of `style` (the monospaced ones, say) rather
// than those its size picks.
FittedText fit_text_in(TextStyle style, std::string_view text, float size, float width, bool strong = false);
// Text width as a caller measures it: points in one text style, or, in a
// test, one unit per character.
using Measure = std::function<float(std::string_view)>;
// A path too long for `width` as `measure` measures it, cut in its middle
// so its last part stays whole: the leading parts that still fit, "…" and
// the last part ("Documents/Index118/…/apple.plist"), at least "…" and
// the last part.  Whole when it fits.  When even "…" and the last part are
// too wide, or the path has no last part (no `separator`, or one at its
// end), the text given back is too wide still, for fit_text to cut at its
// end.
std::string middle_cut_path(std::string_view path, float width, const Measure& measure, char separator = '/');
// middle_cut_path measured in the letters of `style`, then cut at its end
// where it is still too wide ("…/apple.pl…").
FittedText fit_path_in(TextStyle style, std::string_view path, float size, float width, char separator = '/');
// A label of `text` at `size` points cut with "…" to the available width.
void fitted_label(std::string_view text, float size, ImU32 colour = kTextColour, bool strong = false);
// A label of `text` in `style` (laid out as `label` lays it out), cut with
// "…" to `width` points when it is wider.  While it is cut, the pointer on
// it shows the whole text in a tooltip whose lines wrap inside the
// program's window, so nothing of it is out of reach.
void cut_label(std::string_view text, TextStyle style, float width, ImU32 colour = kTextColour);
// Draws what fit_text gave, as draw_text would draw its text.
void draw_fitted_text(ImDrawList* list, ImVec2 pos, const FittedText& fitted, float size, ImU32 colour,
                      bool strong = false);

// ---- Layout -----------------------------------------------------------------

// Vertical space of exactly `points`, with no item spacing added.
void add_space(float points);
// A horizontal line in a band `spacing` high across the available width.
void separator(float spacing = 6.0f);
// A vertical line in a band `spacing` wide and `height` high (0: as high
// as a framed widget), for horizontal rows.
void vertical_separator(float spacing = 6.0f, float height = 0.0f);

// ---- Controls ---------------------------------------------------------------

// A button in the Button text style with a (10, 5) inner margin.
bool button(std::string_view text, bool enabled = true);
// The width `button` gives `text`.
float button_width(std::string_view text);
// Puts the next item, `width` points wide, on the row of the last one when
// the row still has room for it, else at the start of the next row, so a
// row of controls stays whole in a narrow window.  True when on the same row.
bool same_row_if_room(float width);
// A check box with `text` beside it; a click on the box or the text flips
// `value`.  `id` tells equal texts apart.
bool checkbox(const char* id, std::string_view text, bool* value);
// A single-line text field of `width` points (0: ImGui's default; below 0:
// up to that far from the right edge, -FLT_MIN: the whole available width),
// showing `hint` in grey while it is empty.  Returns what ImGui returns
// (edited, or Enter with EnterReturnsTrue).
bool input_text(const char* id, std::string* text, float width, ImGuiInputTextFlags flags = 0,
                std::string_view hint = {});
// input_text for a field standing on a page's own fill, which is also
// ImGui's fill of a field: filled like a panel instead, it shows where it
// is and what was typed in it the way a field on a panel does.
bool page_input_text(const char* id, std::string* text, float width, std::string_view hint);
// A selectable row holding `text`, highlighted when `selected`.
bool selectable(const char* id, std::string_view text, bool selected);
// ImGui::Selectable, `size` large, filled with the selection's colour for
// as long as it is `selected`: under the pointer and while pressed too, so
// a row just chosen shows at once that it is the chosen one.  Unselected
// rows take ImGui's hover and press fills.
bool selectable_row(const char* id, bool selected, ImVec2 size);

// ---- Panels -----------------------------------------------------------------

// Inner margins, left right top bottom.  ImGui pads a window symmetrically,
// so left is used for both sides and top for top and bottom; every panel of
// the program has symmetric margins.
struct Margins {
  float left = 0, right = 0, top = 0, bottom = 0;
};

// The area not yet taken by panels, in screen coordinates.
struct PanelArea {
  ImVec2 min;
  ImVec2 max;
  float width() const { return max.x - min.x; }
  float height() const { return max.y - min.y; }
};

// The whole content region of the current window.
PanelArea current_area();

// A panel `width` wide on the left or right of `area` (never wider than the
// area), full height, with the separator line on its inner edge; `area`
// shrinks by it.  `id` must be unique per panel of a page.
void left_panel(PanelArea& area, const char* id, float width, Margins margins, ImU32 fill,
                const std::function<void()>& body);
void right_panel(PanelArea& area, const char* id, float width, Margins margins, ImU32 fill,
                 const std::function<void()>& body);
// A panel at the bottom of `area`, as high as its content was in the last
// frame and at least `min_height`, with the separator line on its top edge.
void bottom_panel(PanelArea& area, const char* id, float min_height, Margins margins, ImU32 fill,
                  const std::function<void()>& body);
// The rest of `area`.
void central_panel(const PanelArea& area, const char* id, Margins margins, ImU32 fill,
                   const std::function<void()>& body);

// ---- Shared page pieces -----------------------------------------------------

// A centred title (18 points) with a grey subtitle, starting 30 % down the
// available height.
void empty_state(std::string_view title, std::string_view subtitle);
// Its body, for callers that already centre.
void empty_state_body(std::string_view title, std::string_view subtitle);

// A circle `size` points across in one of seven colours chosen by the
// name's bytes, with up to two initials in white.  Only hover is sensed.
void initials_avatar(std::string_view name, float size);
// The palette index (0..6) of a name: hash = hash * 31 + byte over its
// UTF-8 bytes (32-bit, wrapping), modulo 7.
size_t avatar_colour_index(std::string_view name);
ImU32 avatar_colour(size_t index);
// The avatar's text: the first letter of each of the first two pieces of
// the name split at White_Space and commas (a piece not starting with a
// letter gives nothing but still counts), fully upper-cased; "#" when
// nothing was collected.
std::string avatar_initials(std::string_view name);

// 4 points of space, the title in the Heading style, the subtitle (when not
// empty) small and grey, 6 points of space.
void section_heading(std::string_view title, std::string_view subtitle);

// A small grey key over its value (Body, wrapped), then 4 points of space;
// nothing at all when the value is empty.
void detail_row(std::string_view key, std::string value);

// The date-time in the computer's local time zone through the strftime
// `pattern`; the empty text when absent.
std::string format_timestamp(const std::optional<Timestamp>& date, const char* pattern);

}  // namespace qv::widgets

namespace qv::views {
// One line with the error text in light red (255, 128, 128).
void show_open_error(std::string_view error);
}  // namespace qv::views
