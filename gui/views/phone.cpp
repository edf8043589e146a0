// The Phone page.
//
// A row, 26 high, its cells 20 high, centred vertically and 8 apart, at the
// same x on every row:
//
//   tag        name (220, strong)   number (150)    date (160)          duration (80)   service (the rest)
//   OUT        Ann Lee              +15550100101    2024-05-27 6:02 PM      5:12        Phone
//
// The tag's cell is as wide as the widest tag.  When the page is too narrow
// for every cell at its width, name and number give up room together, each
// in proportion to its width, and their texts end in "…"; the service keeps
// at least the room of the widest label it is known to show.
#include "views/phone.h"

#include <imgui_internal.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cfloat>
#include <cmath>
#include <cstdint>

#include "app/app.h"
#include "platform/dialogs.h"
#include "platform/platform.h"
#include "qv/export_.h"
#include "qv/unicode.h"
#include "widgets/widgets.h"

namespace qv::views::phone {
namespace {

using widgets::TextStyle;

// show_call_rows gives the list clipper this height plus the item spacing as the distance between
// rows, and show_call_row takes up exactly this height. If the two differ, the clipper lays out
// the wrong rows as the list scrolls.
constexpr float kRowHeight = 26.0f;
constexpr float kCellHeight = 20.0f;
constexpr float kNameWidth = 220.0f;
constexpr float kNumberWidth = 150.0f;
constexpr float kDateWidth = 160.0f;
constexpr float kDurationWidth = 80.0f;
constexpr float kSearchWidth = 240.0f;
constexpr const char* kRowDate = "%Y-%m-%d %-I:%M %p";
constexpr std::string_view kCallHistoryDomain = "HomeDomain";
constexpr std::string_view kCallHistoryPath = "Library/CallHistoryDB/CallHistory.storedata";

// Tests in the order of call_tag and call_type_label, so colour, tag and CSV type agree: a call
// the device placed has the success colour even if nobody answered it.
ImU32 tag_colour(const CallRecord& call) {
  if (call.originated) return widgets::kSuccessColour;
  if (call.answered) return widgets::rgb(173, 216, 230);
  return widgets::kErrorColour;
}

// Whether the catalogue lists a call history; a failed lookup counts as
// none.
bool has_call_history(app::App& app) {
  // Two things can be missing: the lookup itself can fail, or it can succeed and hold no entry.
  // Only a lookup that holds an entry counts.
  auto found = backup::find_file(app.loaded_backup->backup, kCallHistoryDomain, kCallHistoryPath);
  return found && found->has_value();
}

void no_call_history() {
  widgets::add_space(12.0f);
  widgets::sized_label("This backup does not contain call history.", 16.0f);
  widgets::label(
      "Apple only includes call history, Safari history, Health data and saved passwords in encrypted backups. "
      "Turn on \"Encrypt local backup\" in the Apple Devices app (Windows) or Finder (Mac), back up again, then "
      "open that backup here.",
      TextStyle::Body, widgets::kGrey, /*wrap=*/true);
}

// The search rule, given the call's lower-cased name.
bool matches(std::string_view lowered_name, std::string_view address, std::string_view lowered_query) {
  // Both sides have to be lower-cased already, except the address, which is searched as stored. An
  // empty query is found at the start of any text; the callers test for it first and skip the
  // search.
  return lowered_name.find(lowered_query) != std::string_view::npos ||
         address.find(lowered_query) != std::string_view::npos;
}

}  // namespace

// ---- Calls ------------------------------------------------------------------

std::string_view call_type_label(const CallRecord& call) {
  // The origin is tested before the answer, since an unanswered call is missed only when it came
  // in: placed and unanswered is still "Outgoing".
  if (call.originated) return "Outgoing";
  if (call.answered) return "Incoming";
  return "Missed";
}

// An unknown provider comes back as a view of the argument itself, so the string passed in has to
// outlive the label. The other results are literals.
std::string_view service_label(std::string_view provider) {
  if (provider.empty() || provider == "com.apple.Telephony") return "Phone";
  if (provider == "com.apple.FaceTime") return "FaceTime";
  if (provider == "com.apple.FaceTimeAudio") return "FaceTime Audio";
  return provider;
}

// call_columns measures these same three texts to size the tag cell, so a changed or added tag has
// to be changed there too.
std::string_view call_tag(const CallRecord& call) {
  if (call.originated) return "OUT";
  if (call.answered) return "IN ";
  return "MISS";
}

std::string duration_text(double seconds) {
  // Written as a negated test so that NaN, which compares false with everything, gives "-" as zero
  // and negative values do. Any positive value passes, so 0.4 gives "0:00".
  if (!(seconds > 0.0)) return "-";
  // A damaged row can hold any real; the largest count of seconds shown is
  // the largest integer.
  constexpr double kMost = 9.2e18;
  // Converting a double beyond the range of int64_t is undefined behaviour, hence the test before
  // the cast; 9.2e18 lies just under the largest value, about 9.223e18. An ordinary 312.9 becomes
  // 312, that is 312 / 60 = 5 and 312 % 60 = 12, "5:12".
  const int64_t s = seconds >= kMost ? INT64_MAX : static_cast<int64_t>(seconds);
  return fmt::format("{}:{:02}", s / 60, s % 60);
}

std::string duration_secs(double seconds) {
  // Halves round away from zero; values no integer holds (infinities, a
  // damaged row's huge reals) are written in full.
  if (std::isfinite(seconds) && std::fabs(seconds) < 9.2e18) return fmt::format("{}", std::llround(seconds));
  // Reached by NaN too, and by 1e20, which gives a 1 and twenty zeros.
  return fmt::format("{:.0f}", seconds);
}

// Falls back to the address just as the name cell of the row does, so the search finds the text
// the user sees there.
std::string lowered_name(const CallRecord& call) {
  return unicode::to_lower(call.contact_name ? *call.contact_name : call.address);
}

// Lower-cases the name anew for each call. show_phone_page applies the same rule to its cached
// names instead, so a change to the rule belongs in matches, which both use.
bool filter_call(const CallRecord& call, std::string_view lowered_query) {
  return lowered_query.empty() || matches(lowered_name(call), call.address, lowered_query);
}

Result<void> write_calls_csv(const std::vector<CallRecord>& calls, const std::filesystem::path& path) {
  auto writer = export_::CsvWriter::create(path);
  if (!writer) return fail(writer.error());
  // The fields of each record below are matched to these columns by position alone, so the two
  // arrays have to change together.
  static constexpr std::array<std::string_view, 7> kHeader = {"date_local", "date_utc", "type",   "name",
                                                             "number",     "duration_secs", "service"};
  if (auto r = writer->write_record(kHeader); !r) return r;
  for (const CallRecord& call : calls) {
    // The record is an array of views, so these three texts are kept in locals that live until
    // write_record has returned. A view of a temporary would dangle.
    const std::string local = export_::format_local_time(call.date);
    const std::string utc = export_::format_utc_time(call.date);
    const std::string duration = duration_secs(call.duration);
    // A call without a contact name leaves the name column empty; unlike the row on screen, it
    // does not repeat the address, which has its own column.
    const std::array<std::string_view, 7> fields = {
        local,        utc,      call_type_label(call), call.contact_name ? std::string_view(*call.contact_name) : "",
        call.address, duration, service_label(call.service_provider)};
    if (auto r = writer->write_record(fields); !r) return r;
  }
  // The result of closing is the result of the whole export, since a failure to flush shows up
  // only here.
  return writer->close();
}

// ---- The page ---------------------------------------------------------------

void show_phone_page(app::App& app) {
  if (!app.loaded_backup) return;
  PhoneState& state = app.phone;
  // A failed read is stored as well, so it is not tried again in every frame; only NotLoaded leads
  // to a read.
  if (std::holds_alternative<CallHistory::NotLoaded>(state.calls.value)) {
    auto read = calls::read_call_history(app.loaded_backup->backup, app.loaded_backup->db.address_book);
    if (read) {
      state.calls.value = CallHistory::Loaded{std::move(*read)};
    } else {
      state.calls.value = CallHistory::Failed{read.error().describe()};
    }
    // The cached names belong to calls by position, so they are dropped with the list they were
    // made from.
    state.lowered_names.reset();
  }
  widgets::section_heading("Phone", "Call history from the backup. Voicemail arrives in a later build.");
  // Tested before the failed state, so a backup without the file gets the explanation of encrypted
  // backups rather than an error from a read that had nothing to open.
  if (!has_call_history(app)) {
    no_call_history();
    return;
  }
  if (const auto* failed = std::get_if<CallHistory::Failed>(&state.calls.value)) {
    widgets::label(fmt::format("Could not read call history: {}", failed->error), TextStyle::Body,
                   widgets::kErrorColour);
    return;
  }
  const auto* loaded = std::get_if<CallHistory::Loaded>(&state.calls.value);
  if (loaded == nullptr) return;
  // Drawn before the filtering below, so text typed in this frame already filters the rows of this
  // frame.
  show_phone_toolbar(app);
  widgets::add_space(6.0f);

  // names[i] belongs to loaded->calls[i]; the loop below relies on the two having the same length
  // and order.
  const std::vector<std::string>& names = state.lowered_names.of(loaded->calls, lowered_name);
  const std::string query = unicode::to_lower(state.query);
  // Holds positions, not copies, in rising order, so the filtered rows keep the order of the full
  // list.
  std::vector<size_t> shown;
  shown.reserve(loaded->calls.size());
  for (size_t i = 0; i < loaded->calls.size(); ++i) {
    if (query.empty() || matches(names[i], loaded->calls[i].address, query)) shown.push_back(i);
  }
  show_call_rows(loaded->calls, shown);
}

void show_phone_toolbar(app::App& app) {
  widgets::page_input_text("##calls-search", &app.phone.query, kSearchWidth, "Search calls");
  ImGui::SameLine();
  if (widgets::button("Export CSV\u2026")) export_calls_csv(app);
  ImGui::SameLine();
  const auto* loaded = std::get_if<CallHistory::Loaded>(&app.phone.calls.value);
  // Counts every loaded call, whatever the search hides.
  widgets::label(fmt::format("{} calls", loaded != nullptr ? loaded->calls.size() : 0), TextStyle::Small,
                 widgets::kGrey);
}

void export_calls_csv(app::App& app) {
  // An empty result is a cancelled picker: nothing is written and the status stays as it was.
  const auto folder = platform::pick_folder("Export call history to");
  if (!folder) return;
  // A static empty list lets the reference below bind to an existing vector in either case,
  // without copying the history. The whole history is exported, not just the calls the search
  // shows.
  static const std::vector<CallRecord> kNone;
  const auto* loaded = std::get_if<CallHistory::Loaded>(&app.phone.calls.value);
  const std::vector<CallRecord>& list = loaded != nullptr ? loaded->calls : kNone;
  const std::filesystem::path path = *folder / "call-history.csv";
  if (auto written = write_calls_csv(list, path); !written) {
    app.report_failure(fmt::format("Export failed: {}", written.error().describe()));
    return;
  }
  app.status = fmt::format("Wrote {} calls to {}", list.size(), platform::path_to_text(path));
}

// ---- Rows -------------------------------------------------------------------

CallColumns call_columns(float row_width) {
  const float gap = ImGui::GetStyle().ItemSpacing.x;
  // Plain ASCII, which the fonts always hold: measured as it is, without
  // going through the text layer as the texts shown do.
  const auto width_of = [](std::string_view ascii) {
    return widgets::font(TextStyle::Body)
        ->CalcTextSizeA(widgets::style_size(TextStyle::Body), FLT_MAX, 0.0f, ascii.data(), ascii.data() + ascii.size())
        .x;
  };
  CallColumns c;
  c.name_width = kNameWidth;
  c.number_width = kNumberWidth;
  // tag_width starts at 0, its default, and grows to the widest of the three.
  for (const char* tag : {"OUT", "IN ", "MISS"}) c.tag_width = std::max(c.tag_width, width_of(tag));
  const float service_least = width_of("FaceTime Audio");
  // Everything but name and number, with the five gaps between six cells. With a gap of 8, a tag
  // of 34 and a service of 96 it is 34 + 160 + 80 + 96 + 40 = 410.
  const float fixed = c.tag_width + kDateWidth + kDurationWidth + service_least + 5.0f * gap;
  const float room = std::max(0.0f, row_width - fixed);
  // Continuing that example, a row of 600 leaves 190, less than the 370 wanted: name gets
  // floor(190 * 220 / 370) = 112 and number floor(190 * 150 / 370) = 77. Rounding down keeps their
  // sum within the room.
  if (room < kNameWidth + kNumberWidth) {
    c.name_width = std::floor(room * kNameWidth / (kNameWidth + kNumberWidth));
    c.number_width = std::floor(room * kNumberWidth / (kNameWidth + kNumberWidth));
  }
  c.name = c.tag + c.tag_width + gap;
  c.number = c.name + c.name_width + gap;
  c.date = c.number + c.number_width + gap;
  c.duration = c.date + kDateWidth + gap;
  c.service = c.duration + kDurationWidth + gap;
  // In a row narrower than the fixed part, name and number are 0 wide and the service keeps its
  // least width, reaching past the row's right edge.
  c.service_width = std::max(service_least, row_width - c.service);
  return c;
}

void show_call_rows(const std::vector<CallRecord>& calls, const std::vector<size_t>& shown) {
  ImGui::BeginChild("call-rows", ImVec2(0.0f, 0.0f), false);
  // Measured inside the child, so a scroll bar's room is already taken off, and once for all rows,
  // so their cells line up.
  const CallColumns columns = call_columns(ImGui::GetContentRegionAvail().x);
  ImGuiListClipper clipper;
  clipper.Begin(static_cast<int>(shown.size()), kRowHeight + ImGui::GetStyle().ItemSpacing.y);
  while (clipper.Step()) {
    for (int i = clipper.DisplayStart; i < clipper.DisplayEnd; ++i) {
      // The clipper counts shown rows; `shown` turns that into a position in `calls`.
      show_call_row(calls[shown[static_cast<size_t>(i)]], columns);
    }
  }
  clipper.End();
  ImGui::EndChild();
}

void show_call_row(const CallRecord& call, const CallColumns& columns) {
  // Read before Dummy, which reserves the row and moves the cursor on. The cells are then painted
  // at absolute positions and take no part in the layout.
  const ImVec2 pos = ImGui::GetCursorScreenPos();
  ImGui::Dummy(ImVec2(std::max(1.0f, ImGui::GetContentRegionAvail().x), kRowHeight));
  ImDrawList* list = ImGui::GetWindowDrawList();
  const float y = pos.y + (kRowHeight - kCellHeight) * 0.5f;
  const auto cell = [&](float x, float width, std::string_view text, ImU32 colour, bool strong = false,
                        CellAlign align = CellAlign::Centre) {
    show_call_cell(list, ImVec2(pos.x + x, y), ImVec2(width, kCellHeight), text, colour, strong, align);
  };
  cell(columns.tag, columns.tag_width, call_tag(call), tag_colour(call), false, CellAlign::Left);
  cell(columns.name, columns.name_width,
       call.contact_name ? std::string_view(*call.contact_name) : std::string_view(call.address), widgets::kTextColour,
       /*strong=*/true);
  cell(columns.number, columns.number_width, call.address, widgets::kGrey);
  cell(columns.date, kDateWidth, widgets::format_timestamp(call.date, kRowDate), widgets::kTextColour);
  cell(columns.duration, kDurationWidth, duration_text(call.duration), widgets::kTextColour);
  cell(columns.service, columns.service_width, service_label(call.service_provider), widgets::kGrey, false,
       CellAlign::Left);
}

void show_call_cell(ImDrawList* list, ImVec2 pos, ImVec2 size, std::string_view text, ImU32 colour, bool strong,
                    CellAlign align) {
  const float font_size = widgets::style_size(TextStyle::Body);
  const widgets::FittedText fitted = widgets::fit_text(text, font_size, size.x, strong);
  // The slack is split evenly: a text 30 wide in a cell of 80 starts 25 in. The max keeps a text
  // wider than its cell at the left edge, so that its start stays visible.
  const float x = align == CellAlign::Centre ? pos.x + std::max(0.0f, (size.x - fitted.width) * 0.5f) : pos.x;
  // The last argument intersects this clip with the current one, so a row half scrolled out of
  // view does not paint outside the scroll area.
  list->PushClipRect(pos, ImVec2(pos.x + size.x, pos.y + size.y), true);
  widgets::draw_fitted_text(list, ImVec2(x, pos.y + (size.y - font_size) * 0.5f), fitted, font_size, colour, strong);
  list->PopClipRect();
}

}  // namespace qv::views::phone
