// views/conversation.h: the open conversation's column of day lines, group
// events and message bubbles, laid out without laying out every bubble in
// every frame.
//
// The column is a list of units: a day line (with the 8 points above it),
// an event line, or a message row (with the 2 points below it), each
// followed by the item spacing.  A unit's height is measured once and kept,
// with the running total above every unit, so a frame lays out only the
// units in view, however long the conversation:
//
//   kept per          measured again when
//   message height    the pane width changes, or the fonts gain characters
//                     it was measured without
//   day line height   the same
//   units and tops    (made again) the search text changes, or a height does
//   everything        (dropped) another conversation is loaded
//
// Measuring 100,000 rows takes longer than a frame, so a row not measured
// yet (or measured at another width) counts with a guess, or its old
// height, and is "stale".  Each frame measures the stale rows in view and
// half a view above and below before drawing, then stale rows anywhere for
// a few milliseconds, until none is left.
//
// A picture is the one thing a row cannot be measured without: its size is
// known once the thumbnail cache has decoded it, which happens when it is
// asked for.  Until then a picture counts as a 260 x 195 thumbnail; the
// rows in view have theirs decoded before they are drawn, and the rows half
// a view around it one a frame once the view stands still.
//
// Whenever a unit above the top of the view changes height, the view moves
// with it, so what is on the screen stays where it is.  At the end of the
// conversation the view stays at the end.
#pragma once

#include <imgui.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <latch>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <atomic>
#include <unordered_map>
#include <utility>
#include <vector>

#include "qv/messages.h"
#include "qv/work.h"

namespace qv::views::messages {

// The widths a message column is laid out for.
struct PaneMetrics {
  float pane_width = 0;     // before the scroll area: bubbles and edit boxes take at most 0.62 of it
  float content_width = 0;  // the scroll area's inner width: labels wrap there
  float spacing = 6;        // the vertical item spacing
};

// What a bubble shows for one attachment.
struct Thumbnail {
  enum class State : uint8_t {
    Hidden,   // a ".pluginPayloadAttachment": nothing at all
    FileRow,  // "[file] {name}  ({size})"
    Picture,  // the thumbnail, `width` x `height` points
    Unknown,  // a picture name not decoded yet: laid out as a 260 x 195 picture
  };
  State state = State::FileRow;
  float width = 0;
  float height = 0;
};

// The thumbnail state of each attachment, as the layout asks for it.
using ThumbnailOf = std::function<Thumbnail(const Attachment&)>;

// One piece of a message column as the layout places it (screen
// coordinates from the origin it was given).
struct ColumnItem {
  enum class Kind : uint8_t {
    Sender,       // small grey
    Bubble,       // the bubble's frame, before what it holds
    Subject,      // body, strong, white
    Text,         // body, white
    Picture,      // a thumbnail; `attachment` indexes Message::attachments
    FileRow,      // small, white
    NoText,       // small, (200, 200, 200)
    BubbleClick,  // the bubble's area again, after what it holds
    EditBox,      // the edit-history frame, before what it holds
    EditTitle,    // small, strong, (240, 200, 64)
    EditDate,     // small grey
    EditText,     // body, white
    UnsentNote,   // small grey
    Deleted,      // small, strong, (255, 107, 107)
    Footer,       // small grey
  };
  Kind kind;
  ImVec2 min;
  ImVec2 size;
  std::string_view text;  // valid during the call only
  float wrap = 0;         // the width the text wraps at (0: one line)
  size_t attachment = 0;
};

// Receives the items of a column in drawing order.
class ColumnSink {
 public:
  virtual ~ColumnSink() = default;
  virtual void item(const ColumnItem& item) = 0;
};

struct ColumnSize {
  float width = 0;
  float height = 0;
};

// Lays out one message's column (sender line, bubble, edit-history box,
// deleted line, footer) from `origin`, handing each item to `sink`.
// Without a sink only the height is worked out (the footer's text, which
// only widens the column, is not made).
ColumnSize lay_out_column(const Message& message, bool group_chat, const PaneMetrics& metrics,
                          const ThumbnailOf& thumbnail, ImVec2 origin, ColumnSink* sink);

// The bubble's fill: own SMS messages green, other own messages blue,
// received ones grey.
ImU32 bubble_fill(const Message& message);

// The space a message row takes in the column: its column, the item
// spacing and 2 points.
float message_row_height(const Message& message, bool group_chat, const PaneMetrics& metrics,
                         const ThumbnailOf& thumbnail);
// The space a day line takes: 8 points, the line (wrapped, centred), the
// item spacing.
float day_line_height(std::string_view text, const PaneMetrics& metrics);
// The space an event line takes: the line (wrapped, centred), the item
// spacing.
float event_line_height(std::string_view text, const PaneMetrics& metrics);

// The texts of a conversation's messages lower-cased for its search, made
// by a helper (qv/work.h) as soon as the conversation is loaded, so that
// the first key typed into the search does not wait for 100,000 of them.
// The helper first copies the texts, while the frame that started it goes
// on (the frame waits for that before it ends, so the messages are only
// read while nothing changes them; when no worker has begun by then, the
// frame copies them itself), then lowers its copy.  A helper replaced
// stops on its own; one still running when this goes is waited for.
class LoweredTexts {
 public:
  LoweredTexts() = default;
  LoweredTexts(LoweredTexts&&) noexcept = default;
  LoweredTexts& operator=(LoweredTexts&& other) noexcept;
  ~LoweredTexts();

  // Starts the helper on the texts of `messages`, which must stay as they
  // are until wait_copied returns.
  void start(std::span<const Message> messages);
  // Waits until the helper holds its own copy of the texts.
  void wait_copied();
  // Waits until every text is lower-cased.
  void wait();
  // The lower-cased text of message `i` ("" when it has none), once waited.
  std::string_view text(size_t i) const {
    if (i + 1 >= work_->ends.size()) return {};
    return std::string_view(work_->lowered).substr(work_->ends[i], work_->ends[i + 1] - work_->ends[i]);
  }

 private:
  // Every text one after another, and where each ends.
  struct Work {
    std::span<const Message> messages;  // read until `copied`
    std::latch copied{1};
    std::atomic<bool> stop{false};  // the texts are not wanted any more
    std::string source;
    std::vector<size_t> source_ends;  // source_ends[0] == 0
    std::string lowered;
    std::vector<size_t> ends;  // ends[0] == 0
  };
  static void copy(Work& work);
  static void lower(Work& work);

  std::shared_ptr<Work> work_;  // the helper holds it too, for as long as it runs
  work::Handle task_;
  work::Group helpers_{1};  // declared last: waited for before the rest goes
};

// One unit of the column.
struct PaneUnit {
  enum class Kind : uint8_t { Day, Event, Message };
  Kind kind = Kind::Message;
  uint32_t index = 0;  // Day: into ConversationPane::day_texts; else into App::messages
};

// What the pane keeps between frames (App::messages_view.pane).
struct ConversationPane {
  // Made from: the loaded conversation's messages.
  std::optional<int64_t> chat;
  const Message* messages = nullptr;
  size_t message_count = 0;
  std::vector<uint32_t> message_day;    // per message: into day_texts (0: no date)
  std::vector<std::string> day_texts;   // day_texts[0] == ""
  std::unordered_map<int64_t, Thumbnail> thumbnails;  // by attachment ROWID, once looked up

  bool scrollbar = true;  // the scroll area shows its bar: the column is taller than the view

  // Made from: the pane width (and content width) and the fonts.
  float pane_width = -1;
  float content_width = -1;
  int font_builds = -1;
  std::vector<float> message_height;  // per message: measured, or guessed while kStale
  std::vector<uint8_t> message_flags;  // kProvisional, kUnknownPictures, kStale
  std::vector<float> day_height;       // per day text
  std::vector<uint8_t> day_flags;      // kProvisional

  // Made from: the search text, over the above.
  std::optional<std::string> query;  // App::message_query as typed
  std::string lowered_query;
  // Each message's text lower-cased, from the load on; each message's
  // sender, once a query is typed.
  LoweredTexts lowered_texts;
  std::vector<uint32_t> message_sender;  // into lowered_senders
  std::vector<std::pair<std::string, std::string>> lowered_senders;  // sender label, address
  std::vector<PaneUnit> units;
  std::vector<double> tops;  // tops[i]: top of unit i; tops.back(): their total height
  size_t stale_units = 0;    // units whose height is a guess or of another width
  size_t scan = 0;           // where measuring out of view goes on

  // The view.
  double view_top = 0;     // what the last frame showed at the top
  bool stuck = true;       // at the end: stays there while the search text is empty
  bool fresh = true;       // nothing shown of this conversation yet: opens at its end

  // What the last frame drew: each bubble's message ROWID and rectangle;
  // in the header, the title and participants column and the hint, which
  // is left out where it does not fit beside them.
  struct Drawn {
    int64_t rowid = 0;
    ImVec2 min;
    ImVec2 max;
  };
  std::vector<Drawn> drawn;
  struct Box {
    ImVec2 min;
    ImVec2 max;
  };
  Box header_texts;
  std::optional<Box> header_hint;

  // How frames work, kept when another conversation is loaded.  The tests
  // set them; the program keeps the defaults.
  struct Settings {
    // Draws every unit in every frame, as if nothing were kept (tests
    // compare the two).
    bool draw_every_unit = false;
    // Units measured out of view in a frame: 0 for as many as a few
    // milliseconds allow; otherwise exactly this many, however fast the
    // machine runs.
    size_t measure_units = 0;
  };
  Settings settings;

  static constexpr uint8_t kProvisional = 1;     // measured while the fonts lacked some of its characters
  static constexpr uint8_t kUnknownPictures = 2;  // holds pictures laid out at the stand-in size
  static constexpr uint8_t kStale = 4;            // its height is a guess, or of another width or fonts

  int shown_frame = -1;         // ImGui's frame count when the column was last drawn
  bool pictures_ahead = false;  // units next to the view hold pictures not decoded yet
  double moved_at = -1e9;       // ImGui's time when the user last moved the view

  // How long the view stands still before the pictures next to it are
  // decoded: longer than the notches of one turn of the wheel lie apart.
  static constexpr double kStillBeforeAhead = 0.05;

  // Within how many seconds the next frame should follow without input, if
  // at all: at once while units are measured, and when the pictures next
  // to the view may be decoded.  Only while the column was drawn in this
  // frame: on another page nothing goes on.
  std::optional<double> repaint_within() const {
    if (shown_frame != ImGui::GetFrameCount()) return std::nullopt;
    if (stale_units > 0) return 0.0;
    if (pictures_ahead) return std::max(0.0, moved_at + kStillBeforeAhead - ImGui::GetTime());
    return std::nullopt;
  }
};

}  // namespace qv::views::messages
