/*
 * Draws a page that lists a backup's domains on the left and the picked domain's entries in the
 * middle, and copies entries into a folder the user chooses. What it keeps between frames is in
 * app.extractor: the domains are counted once, and picking one replaces the entry list and drops
 * the file selection. Each list has a lower-cased copy in the same order, so an index found by
 * filtering the copy is good for the original; the two must be remade together. Filtering runs
 * anew in every frame and passes on indexes, not entries. Selections are kept as positions or
 * names in the full lists, so a filter can hide them without clearing them.
 */
#include "views/extractor.h"

#include <imgui.h>

#include <fmt/format.h>

#include <algorithm>
#include <cfloat>

#include "app/app.h"
#include "platform/dialogs.h"
#include "platform/platform.h"
#include "qv/messages.h"
#include "qv/unicode.h"
#include "views/backups.h"
#include "widgets/widgets.h"

namespace qv::views::extractor {
namespace {

namespace fs = std::filesystem;
using widgets::TextStyle;

// Both the height row gives its selectable and, with the item spacing added, the pitch the clipper
// in rows counts with. If the two differed, rows would be skipped or drawn out of place while
// scrolling.
constexpr float kRowHeight = 22.0f;
constexpr float kMonoSize = 13.0f;
constexpr float kFileFilterWidth = 260.0f;

// A selectable row kRowHeight high across the list, its text vertically
// centred; true when clicked.
bool row(size_t index, std::string_view text, bool selected, TextStyle style, float size) {
  // Every row uses the label "##row", so the pushed index is what tells their ids apart.
  ImGui::PushID(static_cast<int>(index));
  // Taken before the selectable moves the cursor on, because the text is drawn over it at this
  // position.
  const ImVec2 pos = ImGui::GetCursorScreenPos();
  const bool clicked = widgets::selectable_row("##row", selected, ImVec2(0.0f, kRowHeight));
  const std::string_view s = widgets::shown(text, style);
  // With 13 point text the offset is (22 - 13) * 0.5 = 4.5 points below the row's top.
  ImGui::GetWindowDrawList()->AddText(widgets::font(style), size, ImVec2(pos.x, pos.y + (kRowHeight - size) * 0.5f),
                                      widgets::kTextColour, s.data(), s.data() + s.size());
  ImGui::PopID();
  return clicked;
}

// A scroll area filling the rest of the panel with `count` rows, of which
// only those in view (and one more) are built by `draw_row`.
template <typename DrawRow>
void rows(const char* id, size_t count, DrawRow&& draw_row) {
  ImGui::BeginChild(id, ImVec2(0.0f, 0.0f), false, ImGuiWindowFlags_NoSavedSettings);
  ImGuiListClipper clipper;
  clipper.Begin(static_cast<int>(count), kRowHeight + ImGui::GetStyle().ItemSpacing.y);
  while (clipper.Step()) {
    for (int i = clipper.DisplayStart; i < clipper.DisplayEnd; ++i) draw_row(static_cast<size_t>(i));
  }
  clipper.End();
  // ImGui wants this call whatever BeginChild returned.
  ImGui::EndChild();
}

// Called in every frame but works only once per list: it returns early while st.domains holds a
// value. A failed count is stored as an empty list, so it is not tried again in each frame.
void load_domains(app::App& app) {
  ExtractorState& st = app.extractor;
  if (st.domains || !app.loaded_backup) return;
  auto counts = backup::count_files_by_domain(app.loaded_backup->backup);
  st.domains = counts ? std::move(*counts) : std::vector<DomainCount>{};
  st.domains_lower.clear();
  st.domains_lower.reserve(st.domains->size());
  for (const DomainCount& d : *st.domains) st.domains_lower.push_back(unicode::to_lower(d.domain));
}

// The selection is an index, so it is checked against the present list before anything reads
// through it.
bool has_selected_file(const ExtractorState& st) { return st.selected_file && *st.selected_file < st.files.size(); }

}  // namespace

// A match anywhere in the name counts, and an empty query lets everything through. Both arguments
// must be lower-cased already.
bool filter_domain(std::string_view query_lower, std::string_view name_lower) {
  return query_lower.empty() || name_lower.find(query_lower) != std::string_view::npos;
}

// Gives ascending positions in `names_lower`, so the list keeps its order. With "homedomain",
// "mediadomain" and "cameraroll", the filter "Media" is lowered to "media" and gives {1}.
std::vector<size_t> listed_indexes(const std::vector<std::string>& names_lower, std::string_view filter) {
  const std::string query = unicode::to_lower(filter);
  std::vector<size_t> listed;
  // 64 is only a starting capacity; more matches make the vector grow.
  listed.reserve(query.empty() ? names_lower.size() : 64);
  for (size_t i = 0; i < names_lower.size(); ++i) {
    if (filter_domain(query, names_lower[i])) listed.push_back(i);
  }
  return listed;
}

// Replaces the entries and their lower-cased copy together. When listing fails the domain is still
// selected, with no entries.
void select_domain(app::App& app, const std::string& domain) {
  ExtractorState& st = app.extractor;
  st.files.clear();
  if (app.loaded_backup) {
    if (auto files = backup::list_files(app.loaded_backup->backup, domain, "")) st.files = std::move(*files);
  }
  st.files_lower.clear();
  st.files_lower.reserve(st.files.size());
  for (const ManifestFile& f : st.files) st.files_lower.push_back(unicode::to_lower(f.relative_path));
  st.selected_domain = domain;
  // The old index would point at an unrelated entry of the new list.
  st.selected_file.reset();
}

std::string file_row_text(const ManifestFile& entry, float width) {
  // Both heads are seven characters, so paths line up in the fixed-width font.
  const std::string head = entry.flags == 2 ? "[dir]  " : "       ";
  const std::string tail = "    " + (entry.flags == 1 ? backups::format_size(entry.size) : std::string());
  // FLT_MAX stands for no limit: the path is left whole and nothing is measured.
  if (width == FLT_MAX) return head + entry.relative_path + tail;
  // A path too long for the list gives way to its size, which stays, and
  // loses its middle first: entries of one folder differ by their names.
  const float room = width - widgets::fit_text_in(TextStyle::Mono, head + tail, kMonoSize, FLT_MAX).width;
  return head + widgets::fit_path_in(TextStyle::Mono, entry.relative_path, kMonoSize, room).text + tail;
}

// domain_entry_path and single_file_name: page_files.cpp.

namespace {

// The folder the user picked, held open (made again when it went
// meanwhile).  Error: Io naming it.
Result<platform::Folder> open_chosen(const std::filesystem::path& folder) {
  auto opened = platform::Folder::open(folder, /*create=*/true);
  if (!opened) return fail(CoreError::io(platform::path_to_text(folder), platform::reason_without_path(folder, opened.error())));
  return std::move(*opened);
}

}  // namespace

// Takes the selected entry even when the file filter hides it. Cancelling the folder dialog leaves
// everything as it was.
void extract_file(app::App& app) {
  ExtractorState& st = app.extractor;
  if (!app.loaded_backup || !has_selected_file(st)) return;
  const auto folder = platform::pick_folder("Extract to");
  if (!folder) return;
  const ManifestFile& entry = st.files[*st.selected_file];
  auto base = open_chosen(*folder);
  if (!base) {
    app.report_failure(fmt::format("Extract failed: {}", base.error().describe()));
    return;
  }
  qv::messages::TakenNames taken;
  auto written = qv::messages::extract_new_file(app.loaded_backup->backup, entry, *base,
                                                single_file_name(entry.relative_path), taken);
  if (written) {
    app.status = fmt::format("Extracted {} ({} bytes)", platform::path_to_text(written->path), written->bytes);
  } else {
    app.report_failure(fmt::format("Extract failed: {}", written.error().describe()));
  }
}

// Goes through all entries of the domain, whatever the file filter shows. One failure does not end
// the run: it is counted and the next entry follows.
void extract_domain(app::App& app) {
  const ExtractorState& st = app.extractor;
  if (!app.loaded_backup || !st.selected_domain) return;
  const auto folder = platform::pick_folder("Extract domain to");
  if (!folder) return;
  // Opened once: every file goes below the folder chosen, whatever is done
  // to its path meanwhile.
  auto base = open_chosen(*folder);
  if (!base) {
    app.report_failure(fmt::format("Extract failed: {}", base.error().describe()));
    return;
  }
  size_t extracted = 0;
  size_t failed = 0;
  // Two catalogue rows can hold one path: the later one goes beside.
  qv::messages::TakenNames taken;
  for (const ManifestFile& entry : st.files) {
    // Skipped entries count neither way: of 10 entries, 3 with other flags and 1 that fails, the
    // outcome is 6 extracted and 1 failed.
    if (entry.flags != 1) continue;
    // A path that gives no relative path counts as failed, and nothing is written for it.
    const auto relative = domain_entry_path(entry.relative_path);
    if (relative && qv::messages::extract_new_file(app.loaded_backup->backup, entry, *base, *relative, taken)) {
      ++extracted;
    } else {
      ++failed;
    }
  }
  std::string outcome =
      fmt::format("Extracted {} files ({} failed) to {}", extracted, failed, platform::path_to_text(*folder));
  if (failed > 0) {
    app.report_failure(std::move(outcome));
  } else {
    app.status = std::move(outcome);
  }
}

void show_domain_rows(app::App& app, const std::vector<size_t>& listed) {
  const ExtractorState& st = app.extractor;
  std::optional<size_t> picked;
  rows("domain-rows", listed.size(), [&](size_t i) {
    // `i` is the place among the filtered rows, listed[i] the place in st.domains.
    const DomainCount& d = (*st.domains)[listed[i]];
    const bool selected = st.selected_domain == d.domain;
    // A name too long for the list gives way to its count, which stays.
    const float size = widgets::style_size(TextStyle::Body);
    const std::string count = fmt::format("  ({})", d.file_count);
    const float room = ImGui::GetContentRegionAvail().x - widgets::text_size(count, size).x;
    if (row(i, widgets::fit_text(d.domain, size, room).text + count, selected, TextStyle::Body, size)) {
      picked = listed[i];
    }
  });
  // Listed after the rows are drawn, so the list is not changed under them.
  if (picked) select_domain(app, (*st.domains)[*picked].domain);
}

void show_domain_list(app::App& app) {
  ExtractorState& st = app.extractor;
  widgets::strong_label("Domains");
  widgets::input_text("##domain-filter", &st.domain_filter, std::max(1.0f, ImGui::GetContentRegionAvail().x), 0,
                      "Filter domains");
  show_domain_rows(app, listed_indexes(st.domains_lower, st.domain_filter));
}

void show_file_rows(app::App& app, const std::vector<size_t>& listed) {
  ExtractorState& st = app.extractor;
  rows("file-rows", listed.size(), [&](size_t i) {
    const size_t index = listed[i];
    const std::string text = file_row_text(st.files[index], ImGui::GetContentRegionAvail().x);
    if (row(i, text, st.selected_file == index, TextStyle::Mono, kMonoSize)) {
      // Can be set while the rows are drawn, since it changes no list; a domain pick has to wait.
      st.selected_file = index;
    }
  });
}

void show_file_list(app::App& app) {
  const ExtractorState& st = app.extractor;
  // Counts the whole domain, not just the rows the filter leaves.
  const std::string subtitle = st.selected_domain
                                   ? fmt::format("{}  •  {} entries", *st.selected_domain, st.files.size())
                                   : std::string("Select a domain to browse its files");
  widgets::section_heading("Backup Extractor", subtitle);
  show_file_rows(app, listed_indexes(st.files_lower, st.file_filter));
}

void show_extract_actions(app::App& app) {
  const ExtractorState& st = app.extractor;
  if (widgets::button("Extract file…", has_selected_file(st))) extract_file(app);
  ImGui::SameLine();
  if (widgets::button("Extract entire domain…", st.selected_domain.has_value())) extract_domain(app);
}

void show_extractor_toolbar(app::App& app) {
  show_extract_actions(app);
  // In a narrow window the field goes to a second line rather than out of
  // the panel.
  constexpr float kSeparator = 6.0f;
  // Stays on the buttons' line first, so that the width left beside them can be measured. With an
  // item spacing of 8 the field needs 6 + 8 + 260 = 274 points there.
  ImGui::SameLine();
  if (ImGui::GetContentRegionAvail().x >= kSeparator + ImGui::GetStyle().ItemSpacing.x + kFileFilterWidth) {
    widgets::vertical_separator(kSeparator);
    ImGui::SameLine();
  } else {
    // Takes back the SameLine above, so the field starts the next line.
    ImGui::NewLine();
  }
  widgets::input_text("##file-filter", &app.extractor.file_filter, kFileFilterWidth, 0, "Filter files");
}

// The domain list is drawn before the files, so a domain clicked there already shows its entries
// in the same frame.
void show_extractor_page(app::App& app) {
  load_domains(app);
  widgets::PanelArea area = widgets::current_area();
  widgets::left_panel(area, "extractor-domains", 320.0f, {8, 8, 8, 8}, widgets::kPanelFill,
                      [&] { show_domain_list(app); });
  widgets::bottom_panel(area, "extractor-toolbar", 20.0f, {12, 12, 8, 8}, widgets::kPanelFill,
                        [&] { show_extractor_toolbar(app); });
  widgets::central_panel(area, "extractor-files", {12, 12, 8, 8}, widgets::kPageFill,
                         [&] { show_file_list(app); });
}

}  // namespace qv::views::extractor
