// The Phone page.
//
// A row, 26 high, its parts centred vertically and 8 apart:
//
//   tag   name (220 x 20, strong)   number (150 x 20)   date (160 x 20)   duration (80 x 20)   service
//   OUT   Ann Lee                   +15550100101        2024-05-27 6:02 PM      5:12          Phone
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

constexpr float kRowHeight = 26.0f;
constexpr float kCellHeight = 20.0f;
constexpr float kNameWidth = 220.0f;
constexpr float kNumberWidth = 150.0f;
constexpr float kDateWidth = 160.0f;
constexpr float kDurationWidth = 80.0f;
constexpr float kSearchWidth = 240.0f;
constexpr const char* kRowDate = "%Y-%m-%d %-I:%M %p";
constexpr std::string_view kEllipsis = "\u2026";
constexpr std::string_view kCallHistoryDomain = "HomeDomain";
constexpr std::string_view kCallHistoryPath = "Library/CallHistoryDB/CallHistory.storedata";

ImU32 tag_colour(const CallRecord& call) {
  if (call.originated) return widgets::kSuccessColour;
  if (call.answered) return widgets::rgb(173, 216, 230);
  return widgets::kErrorColour;
}

// Whether the catalogue lists a call history; a failed lookup counts as
// none.
bool has_call_history(app::App& app) {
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

// A label at `x`, centred in a row from `top`; gives its width.
float row_label(ImDrawList* list, float x, float top, std::string_view text, ImU32 colour) {
  const float size = widgets::style_size(TextStyle::Body);
  widgets::draw_text(list, ImVec2(x, top + (kRowHeight - size) * 0.5f), text, size, colour);
  return widgets::text_size(text, size).x;
}

// The search rule, given the call's lower-cased name.
bool matches(std::string_view lowered_name, std::string_view address, std::string_view lowered_query) {
  return lowered_name.find(lowered_query) != std::string_view::npos ||
         address.find(lowered_query) != std::string_view::npos;
}

}  // namespace

// ---- Calls ------------------------------------------------------------------

std::string_view call_type_label(const CallRecord& call) {
  if (call.originated) return "Outgoing";
  if (call.answered) return "Incoming";
  return "Missed";
}

std::string_view service_label(std::string_view provider) {
  if (provider.empty() || provider == "com.apple.Telephony") return "Phone";
  if (provider == "com.apple.FaceTime") return "FaceTime";
  if (provider == "com.apple.FaceTimeAudio") return "FaceTime Audio";
  return provider;
}

std::string_view call_tag(const CallRecord& call) {
  if (call.originated) return "OUT";
  if (call.answered) return "IN ";
  return "MISS";
}

std::string duration_text(double seconds) {
  if (!(seconds > 0.0)) return "-";
  // A damaged row can hold any real; the largest count of seconds shown is
  // the largest integer.
  constexpr double kMost = 9.2e18;
  const int64_t s = seconds >= kMost ? INT64_MAX : static_cast<int64_t>(seconds);
  return fmt::format("{}:{:02}", s / 60, s % 60);
}

std::string duration_secs(double seconds) {
  // Halves round away from zero; values no integer holds (infinities, a
  // damaged row's huge reals) are written in full.
  if (std::isfinite(seconds) && std::fabs(seconds) < 9.2e18) return fmt::format("{}", std::llround(seconds));
  return fmt::format("{:.0f}", seconds);
}

std::string lowered_name(const CallRecord& call) {
  return unicode::to_lower(call.contact_name ? *call.contact_name : call.address);
}

bool filter_call(const CallRecord& call, std::string_view lowered_query) {
  return lowered_query.empty() || matches(lowered_name(call), call.address, lowered_query);
}

Result<void> write_calls_csv(const std::vector<CallRecord>& calls, const std::filesystem::path& path) {
  auto writer = export_::CsvWriter::create(path);
  if (!writer) return fail(writer.error());
  static constexpr std::array<std::string_view, 7> kHeader = {"date_local", "date_utc", "type",   "name",
                                                             "number",     "duration_secs", "service"};
  if (auto r = writer->write_record(kHeader); !r) return r;
  for (const CallRecord& call : calls) {
    const std::string local = export_::format_local_time(call.date);
    const std::string utc = export_::format_utc_time(call.date);
    const std::string duration = duration_secs(call.duration);
    const std::array<std::string_view, 7> fields = {
        local,        utc,      call_type_label(call), call.contact_name ? std::string_view(*call.contact_name) : "",
        call.address, duration, service_label(call.service_provider)};
    if (auto r = writer->write_record(fields); !r) return r;
  }
  if (auto r = writer->flush(); !r) return fail(CoreError::io(platform::path_to_text(path), r.error()));
  return {};
}

// ---- The page ---------------------------------------------------------------

void show_phone_page(app::App& app) {
  if (!app.loaded_backup) return;
  PhoneState& state = app.phone;
  if (std::holds_alternative<CallHistory::NotLoaded>(state.calls.value)) {
    auto read = calls::read_call_history(app.loaded_backup->backup, app.loaded_backup->db.address_book);
    if (read) {
      state.calls.value = CallHistory::Loaded{std::move(*read)};
    } else {
      state.calls.value = CallHistory::Failed{read.error().describe()};
    }
    state.lowered_names.reset();
  }
  widgets::section_heading("Phone", "Call history from the backup. Voicemail arrives in a later build.");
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
  show_phone_toolbar(app);
  widgets::add_space(6.0f);

  const std::vector<std::string>& names = state.lowered_names.of(loaded->calls, lowered_name);
  const std::string query = unicode::to_lower(state.query);
  std::vector<size_t> shown;
  shown.reserve(loaded->calls.size());
  for (size_t i = 0; i < loaded->calls.size(); ++i) {
    if (query.empty() || matches(names[i], loaded->calls[i].address, query)) shown.push_back(i);
  }
  show_call_rows(loaded->calls, shown);
}

void show_phone_toolbar(app::App& app) {
  widgets::input_text("##calls-search", &app.phone.query, kSearchWidth, 0, "Search calls");
  ImGui::SameLine();
  if (widgets::button("Export CSV\u2026")) export_calls_csv(app);
  ImGui::SameLine();
  const auto* loaded = std::get_if<CallHistory::Loaded>(&app.phone.calls.value);
  widgets::label(fmt::format("{} calls", loaded != nullptr ? loaded->calls.size() : 0), TextStyle::Small,
                 widgets::kGrey);
}

void export_calls_csv(app::App& app) {
  const auto folder = platform::pick_folder("Export call history to");
  if (!folder) return;
  static const std::vector<CallRecord> kNone;
  const auto* loaded = std::get_if<CallHistory::Loaded>(&app.phone.calls.value);
  const std::vector<CallRecord>& list = loaded != nullptr ? loaded->calls : kNone;
  const std::filesystem::path path = *folder / "call-history.csv";
  if (auto written = write_calls_csv(list, path); !written) {
    app.status = fmt::format("Export failed: {}", written.error().describe());
    return;
  }
  app.status = fmt::format("Wrote {} calls to {}", list.size(), platform::path_to_text(path));
}

// ---- Rows -------------------------------------------------------------------

void show_call_rows(const std::vector<CallRecord>& calls, const std::vector<size_t>& shown) {
  ImGui::BeginChild("call-rows", ImVec2(0.0f, 0.0f), false);
  ImGuiListClipper clipper;
  clipper.Begin(static_cast<int>(shown.size()), kRowHeight + ImGui::GetStyle().ItemSpacing.y);
  while (clipper.Step()) {
    for (int i = clipper.DisplayStart; i < clipper.DisplayEnd; ++i) show_call_row(calls[shown[static_cast<size_t>(i)]]);
  }
  clipper.End();
  ImGui::EndChild();
}

void show_call_row(const CallRecord& call) {
  const ImVec2 pos = ImGui::GetCursorScreenPos();
  ImGui::Dummy(ImVec2(std::max(1.0f, ImGui::GetContentRegionAvail().x), kRowHeight));
  ImDrawList* list = ImGui::GetWindowDrawList();
  const float gap = ImGui::GetStyle().ItemSpacing.x;
  const float cell_y = pos.y + (kRowHeight - kCellHeight) * 0.5f;
  float x = pos.x;
  x += row_label(list, x, pos.y, call_tag(call), tag_colour(call)) + gap;
  show_call_cell(list, ImVec2(x, cell_y), ImVec2(kNameWidth, kCellHeight),
                 call.contact_name ? std::string_view(*call.contact_name) : std::string_view(call.address),
                 widgets::kTextColour, /*strong=*/true);
  x += kNameWidth + gap;
  show_call_cell(list, ImVec2(x, cell_y), ImVec2(kNumberWidth, kCellHeight), call.address, widgets::kGrey);
  x += kNumberWidth + gap;
  show_call_cell(list, ImVec2(x, cell_y), ImVec2(kDateWidth, kCellHeight),
                 widgets::format_timestamp(call.date, kRowDate), widgets::kTextColour);
  x += kDateWidth + gap;
  show_call_cell(list, ImVec2(x, cell_y), ImVec2(kDurationWidth, kCellHeight), duration_text(call.duration),
                 widgets::kTextColour);
  x += kDurationWidth + gap;
  row_label(list, x, pos.y, service_label(call.service_provider), widgets::kGrey);
}

void show_call_cell(ImDrawList* list, ImVec2 pos, ImVec2 size, std::string_view text, ImU32 colour, bool strong) {
  const TextStyle style = TextStyle::Body;
  const float font_size = widgets::style_size(style);
  ImFont* f = widgets::font(style);
  // Cut in the form ImGui draws, so a mapped emoji is kept or dropped whole.
  std::string shown(widgets::shown(text, style));
  const float extra = strong ? 1.0f : 0.0f;
  auto width_of = [&](std::string_view s) {
    return f->CalcTextSizeA(font_size, FLT_MAX, 0.0f, s.data(), s.data() + s.size()).x + extra;
  };
  float width = width_of(shown);
  if (width > size.x) {
    // The longest start of the text that fits with the ellipsis, found by
    // halving over character boundaries.
    std::vector<size_t> ends;
    for (size_t i = 0; i < shown.size();) {
      const size_t n = std::max<size_t>(1, unicode::utf8_sequence_length(shown, i));
      i = std::min(shown.size(), i + n);
      ends.push_back(i);
    }
    auto with_ellipsis = [&](size_t count) {
      std::string s = shown.substr(0, count == 0 ? 0 : ends[count - 1]);
      s += kEllipsis;
      return s;
    };
    size_t lo = 0, hi = ends.size();
    while (lo < hi) {
      const size_t mid = (lo + hi + 1) / 2;
      if (width_of(with_ellipsis(mid)) <= size.x) {
        lo = mid;
      } else {
        hi = mid - 1;
      }
    }
    shown = with_ellipsis(lo);
    width = width_of(shown);
  }
  const ImVec2 at(pos.x + std::max(0.0f, (size.x - width) * 0.5f), pos.y + (size.y - font_size) * 0.5f);
  list->PushClipRect(pos, ImVec2(pos.x + size.x, pos.y + size.y), true);
  const char* end = shown.data() + shown.size();
  list->AddText(f, font_size, at, colour, shown.data(), end);
  if (strong) list->AddText(f, font_size, ImVec2(at.x + 1.0f, at.y), colour, shown.data(), end);
  list->PopClipRect();
}

}  // namespace qv::views::phone
