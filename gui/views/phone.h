// views/phone.h: the Phone page: the call history of the open backup.
//
// The history is read once per opened backup, in the first frame that
// shows the page, and kept here until another backup is opened.  Each
// frame filters every call by the typed text and lays out only the rows in
// view.
#pragma once

#include <imgui.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "qv/calls.h"
#include "views/list_cache.h"

namespace qv::app {
class App;
}

namespace qv::views::phone {

// The cached call history of the open backup: not read yet, read, or the
// error text of a failed read.
struct CallHistory {
  struct NotLoaded {};
  struct Loaded {
    std::vector<CallRecord> calls;  // newest first
  };
  struct Failed {
    std::string error;
  };
  std::variant<NotLoaded, Loaded, Failed> value;
};

struct PhoneState {
  CallHistory calls;
  std::string query;  // the "Search calls" text
  // Per loaded call, its lower-cased name (or address): what the search
  // looks in besides the address as stored.
  ListCache<std::string> lowered_names;
};

// "Outgoing" when the device placed the call, else "Incoming" when it was
// answered, else "Missed".
std::string_view call_type_label(const CallRecord& call);
// "Phone" for an empty provider and "com.apple.Telephony", "FaceTime" and
// "FaceTime Audio" for Apple's two FaceTime providers (exact case), else
// the provider as stored.
std::string_view service_label(std::string_view service_provider);
// The row's tag: "OUT", "IN " or "MISS".
std::string_view call_tag(const CallRecord& call);
// The row's duration: whole minutes and seconds ("75:03"), the fraction
// dropped; "-" for no duration (zero or less).
std::string duration_text(double seconds);
// The CSV's duration_secs: the nearest whole number of seconds.
std::string duration_secs(double seconds);

// The lower-cased text the search looks in besides the address: the
// contact name, or the address when there is none.
std::string lowered_name(const CallRecord& call);
// Whether a call is shown for `lowered_query` (lower-cased, not trimmed;
// empty shows every call).
bool filter_call(const CallRecord& call, std::string_view lowered_query);

// call-history.csv of these calls, through the CSV writer into `path`.
// Errors: Io creating or flushing the file, Other "csv: {}" writing it.
[[nodiscard]] Result<void> write_calls_csv(const std::vector<CallRecord>& calls, const std::filesystem::path& path);

// The page inside its plain frame: reads the history first when it is not
// loaded.
void show_phone_page(app::App& app);
// The search field, the export button and the count, in one row.
void show_phone_toolbar(app::App& app);
// Asks for a folder, writes call-history.csv there and reports in
// App::status.
void export_calls_csv(app::App& app);
// The shown calls (positions in `calls`) in a scroll area filling the rest
// of the page; only the rows in view are laid out.
void show_call_rows(const std::vector<CallRecord>& calls, const std::vector<size_t>& shown);
// Where the cells of a row start, from the row's left edge, and how wide
// they are, for rows `row_width` wide (phone.cpp shows the row).
struct CallColumns {
  float tag = 0, name = 0, number = 0, date = 0, duration = 0, service = 0;
  float tag_width = 0, name_width = 0, number_width = 0, service_width = 0;
};
CallColumns call_columns(float row_width);
// One row, as wide as the available width, its cells where `columns` puts
// them.
void show_call_row(const CallRecord& call, const CallColumns& columns);
// `text` in a cell `size` at `pos` (screen), centred or against its left
// edge, cut with an ellipsis when it is wider; strong draws it emphasised.
enum class CellAlign { Centre, Left };
void show_call_cell(ImDrawList* list, ImVec2 pos, ImVec2 size, std::string_view text, ImU32 colour,
                    bool strong = false, CellAlign align = CellAlign::Centre);

}  // namespace qv::views::phone
