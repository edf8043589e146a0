#include "app/app.h"

#include <imgui.h>
#include <imgui_internal.h>

#include <fmt/format.h>

#include <algorithm>
#include <functional>

#include "app/dialogs.h"
#include "app/export_worker.h"
#include "app/sidebar.h"
#include "app/status_bar.h"
#include "app/style.h"
#include "platform/dialogs.h"
#include "platform/platform.h"
#include "qv/unicode.h"
#include "views/backups.h"
#include "views/central.h"
#include "views/page_files.h"
#include "widgets/widgets.h"

namespace qv::app {
namespace {

constexpr float kSidebarWidth = 220.0f;
constexpr float kStatusMinHeight = 20.0f;
constexpr double kExportRepaintSeconds = 0.1;
constexpr float kThinScrollbar = 8.0f;

enum class Edge { None, Right, Top };

enum class Scroll { None, Vertical };

// A fixed, undecorated window that stands for one of the program's panels,
// with the separator line on its inner edge.  Gives the height its content
// took, margins included.  Scroll::Vertical: a content taller than the
// window scrolls, with the wheel and a thin scroll bar.
float panel_window(const char* name, ImVec2 pos, ImVec2 size, ImVec2 padding, ImU32 fill, Edge edge,
                   const std::function<void()>& body, Scroll scroll = Scroll::None) {
  ImGui::SetNextWindowPos(pos);
  ImGui::SetNextWindowSize(size);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, padding);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 0.0f);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0.0f);
  ImGui::PushStyleVar(ImGuiStyleVar_ScrollbarSize, kThinScrollbar);
  ImGui::PushStyleColor(ImGuiCol_WindowBg, fill);
  ImGuiWindowFlags flags = ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoCollapse |
                           ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoSavedSettings |
                           ImGuiWindowFlags_NoBringToFrontOnFocus;
  if (scroll == Scroll::None) flags |= ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoScrollWithMouse;
  ImGui::Begin(name, nullptr, flags);
  ImGui::PopStyleColor();
  ImGui::PopStyleVar(4);
  body();
  const ImGuiWindow* w = ImGui::GetCurrentWindow();
  const float content = (w->DC.CursorMaxPos.y - w->DC.CursorStartPos.y) + 2.0f * padding.y;
  if (edge != Edge::None) {
    ImDrawList* list = ImGui::GetWindowDrawList();
    const ImU32 colour = ImGui::GetColorU32(ImGuiCol_Separator);
    const ImVec2 max(pos.x + size.x, pos.y + size.y);
    list->PushClipRect(pos, max, false);
    if (edge == Edge::Right) list->AddLine(ImVec2(max.x - 0.5f, pos.y), ImVec2(max.x - 0.5f, max.y), colour, 1.0f);
    if (edge == Edge::Top) list->AddLine(ImVec2(pos.x, pos.y + 0.5f), ImVec2(max.x, pos.y + 0.5f), colour, 1.0f);
    list->PopClipRect();
  }
  ImGui::End();
  return content;
}

// Opens one of the program's windows: no close button, not resizable,
// sized to its content, centred the first time it is ever shown.
bool begin_dialog(const std::string& title) {
  const ImGuiViewport* vp = ImGui::GetMainViewport();
  ImGui::SetNextWindowPos(ImVec2(vp->WorkPos.x + vp->WorkSize.x * 0.5f, vp->WorkPos.y + vp->WorkSize.y * 0.5f),
                          ImGuiCond_FirstUseEver, ImVec2(0.5f, 0.5f));
  const std::string shown(widgets::shown(title, widgets::TextStyle::Body));
  dialogs::keep_next_window_inside(shown.c_str());
  return ImGui::Begin(shown.c_str(), nullptr, ImGuiWindowFlags_NoResize | ImGuiWindowFlags_AlwaysAutoResize);
}

// The image viewer: titled with the file name (shown as it is, also when
// empty: the window's identity is the fixed part after "###"), resizable,
// first 0.8 x 0.85 of the program's window and centred there.
bool begin_viewer_window(const std::string& filename) {
  const ImGuiViewport* vp = ImGui::GetMainViewport();
  ImGui::SetNextWindowPos(ImVec2(vp->WorkPos.x + vp->WorkSize.x * 0.5f, vp->WorkPos.y + vp->WorkSize.y * 0.5f),
                          ImGuiCond_FirstUseEver, ImVec2(0.5f, 0.5f));
  ImGui::SetNextWindowSize(ImVec2(vp->Size.x * 0.8f, vp->Size.y * 0.85f), ImGuiCond_FirstUseEver);
  const std::string title = std::string(widgets::shown(filename, widgets::TextStyle::Body)) + "###image-viewer";
  dialogs::keep_next_window_inside(title.c_str());
  return ImGui::Begin(title.c_str(), nullptr);
}

// Writes the viewed file for the launcher into "quorvel-view" in the
// private temporary folder.  Named by its real format when its name is not
// a picture's, so the launcher only ever opens a picture.
std::expected<std::filesystem::path, std::string> write_view_copy(const views::images::ImageViewer& viewer) {
  auto temp = platform::temp_dir();
  if (!temp) return std::unexpected(temp.error());
  auto folder = temp->private_folder("quorvel-view");
  if (!folder) return std::unexpected(folder.error());
  const auto header = views::images::read_picture_header(viewer.bytes);
  const std::string name = views::images::viewer_file_name(
      viewer.attachment.filename, header ? header->format : views::images::PictureFormat::Jpeg);
  const std::string_view bytes(reinterpret_cast<const char*>(viewer.bytes.data()), viewer.bytes.size());
  if (auto written = platform::write_document(*folder, name, bytes, 0600); !written) {
    return std::unexpected(written.error());
  }
  return folder->path_of(name);
}

}  // namespace

App App::create() {
  apply_style();
  App app;
  app.backups = backup::discover_backups({});
  if (!app.backups.empty()) app.open_backup(0, std::nullopt);
  return app;
}

const BackupInfo* App::selected_backup_info() const {
  if (!selected_backup || *selected_backup >= backups.size()) return nullptr;
  return &backups[*selected_backup];
}

// ---- Opening backups --------------------------------------------------------

void App::show_password_prompt(const std::filesystem::path& folder, std::optional<std::string> error) {
  password_prompt = PasswordPrompt{folder, std::string(), std::move(error)};
  ++password_prompt_serial;
}

void App::open_backup(size_t index, std::optional<std::string> given_password) {
  if (index >= backups.size()) return;
  const BackupInfo info = backups[index];
  selected_backup = index;
  loaded_backup.reset();

  open_error.reset();
  selected_chat.reset();
  messages.clear();
  loaded_chat.reset();
  thumbnails = {};
  messages_view = {};
  extractor = {};
  contacts = {};
  phone = {};
  recovered = {};

  if (!given_password && info.is_encrypted) {
    show_password_prompt(info.path, std::nullopt);
    return;
  }
  auto opened = backup::open_backup(info.path, given_password ? std::optional<std::string_view>(*given_password)
                                                              : std::nullopt);
  if (!opened) {
    if (opened.error().is(CoreError::Kind::WrongPassword)) {
      show_password_prompt(info.path, "Wrong password");
    } else {
      open_error = fmt::format("Could not open backup: {}", opened.error().describe());
    }
    return;
  }
  password = std::move(given_password);
  // Opening does not measure the folder; discovery did.
  opened->info.size = info.size;

  auto book = addressbook::load_address_book(*opened);
  auto db = messages::open_message_database(*opened, book ? std::move(*book) : AddressBook{});
  if (!db) {
    open_error = fmt::format("Could not open messages database: {}", db.error().describe());
    return;  // `opened` goes here, and with it the temporary folder
  }
  auto chats = messages::list_chats(*db);
  std::vector<Chat> chat_list = chats ? std::move(*chats) : std::vector<Chat>{};
  status = fmt::format("{}: {} conversations", info.device_name, chat_list.size());
  loaded_backup.emplace(LoadedBackup{std::move(chat_list), std::move(*db), std::move(*opened)});
}

void App::select_conversation(int64_t chat_rowid) {
  if (loaded_chat == chat_rowid || !loaded_backup) return;
  auto list = messages::list_messages(loaded_backup->db, chat_rowid);
  messages = list ? std::move(*list) : std::vector<Message>{};
  loaded_chat = chat_rowid;
  thumbnails = {};
  details_message.reset();
  image_viewer.reset();
}

void App::open_image_viewer(const Attachment& attachment) {
  const backup::Backup* backup = loaded_backup ? &loaded_backup->backup : nullptr;
  auto bytes = views::images::read_attachment_bytes(backup, attachment);
  if (!bytes) {
    if (bytes.error().kind == views::images::PictureReadFailure::Kind::TooLarge) {
      report_failure(fmt::format("{} is too large to show ({})", attachment.filename,
                                 views::backups::format_size(bytes.error().size)));
    } else {
      report_failure(fmt::format("{} is not in the backup", attachment.filename));
    }
    return;
  }
  constexpr int kViewerEdge = 2400;
  std::optional<views::images::DecodedImage> picture = views::images::decode_image(*bytes, kViewerEdge);
  if (!picture) {
    report_failure(fmt::format("Could not decode {}", attachment.filename));
    return;
  }
  views::images::Texture texture =
      views::images::Texture::upload(*picture, fmt::format("viewer-{}", attachment.rowid));
  image_viewer.emplace(views::images::ImageViewer{std::move(texture), attachment, std::move(*bytes)});
}

void App::save_viewed_image() {
  if (!image_viewer) return;
  const std::optional<std::filesystem::path> path =
      platform::save_file(views::saved_file_name(image_viewer->attachment.filename));
  if (!path) return;
  // The folder as the save dialog named it; the file written whole beside
  // the name and put in its place, so a failed save leaves what was there.
  const std::filesystem::path parent = path->has_parent_path() ? path->parent_path() : std::filesystem::path(".");
  auto folder = platform::Folder::open(parent);
  const std::string_view bytes(reinterpret_cast<const char*>(image_viewer->bytes.data()), image_viewer->bytes.size());
  auto written = folder ? platform::write_document(*folder, path->filename().string(), bytes, 0666)
                        : std::expected<void, std::string>(
                              std::unexpected(platform::reason_without_path(parent, folder.error())));
  if (!written) {
    // The file named as the exports name one they could not write.
    const CoreError error = CoreError::io(platform::path_to_text(*path), written.error());
    report_failure(fmt::format("Save failed: {}", error.describe()));
    return;
  }
  status = fmt::format("Saved {}", platform::path_to_text(*path));
}

void App::open_viewed_image_externally() {
  if (!image_viewer) return;
  auto file = write_view_copy(*image_viewer);
  if (!file) {
    report_failure(fmt::format("Could not write temp file: {}", file.error()));
    return;
  }
  platform::open_path(*file);  // a launcher that fails is not reported
}

void App::close_image_viewer() { image_viewer.reset(); }

void App::rescan_backups() {
  // The selection is an index into a list that a rescan may reorder: it
  // follows the folder it stood for, so exports and printing never act on
  // another backup than the one the user sees chosen.
  std::optional<std::filesystem::path> follow;
  if (loaded_backup) {
    follow = loaded_backup->backup.info.path;
  } else if (password_prompt) {
    follow = password_prompt->backup_path;
  } else if (const BackupInfo* info = selected_backup_info()) {
    follow = info->path;
  }
  backups = backup::discover_backups(extra_backup_folders);
  selected_backup.reset();
  if (follow) {
    for (size_t i = 0; i < backups.size(); ++i) {
      if (backups[i].path == *follow) {
        selected_backup = i;
        break;
      }
    }
  }
  status = fmt::format("{} backups found", backups.size());
}

void App::unlock() {
  if (!password_prompt) return;
  PasswordPrompt prompt = std::move(*password_prompt);
  password_prompt.reset();
  // The window names its backup by folder; the list may have changed under
  // it, so its position is looked up now.
  for (size_t i = 0; i < backups.size(); ++i) {
    if (backups[i].path == prompt.backup_path) {
      open_backup(i, std::move(prompt.input));
      return;
    }
  }
}

void App::cancel_password() {
  password_prompt.reset();
  selected_backup.reset();
}

// ---- Export -----------------------------------------------------------------

export_::ExportOptions App::export_job_options() const {
  export_::ExportOptions o;
  if (export_html) o.formats.push_back(export_::ExportFormat::Html);
  if (export_text) o.formats.push_back(export_::ExportFormat::Text);
  if (export_csv) o.formats.push_back(export_::ExportFormat::Csv);
  if (export_json) o.formats.push_back(export_::ExportFormat::Json);
  if (o.formats.empty()) o.formats.push_back(export_::ExportFormat::Html);
  if (!export_all_chats && selected_chat) o.chat_ids.push_back(*selected_chat);
  o.date_from = parse_date_bound(export_date_from, /*end=*/false);
  o.date_to = parse_date_bound(export_date_to, /*end=*/true);
  if (export_only_matching && !unicode::trim(message_query).empty()) o.query = message_query;
  o.me_label = me_label;
  o.include_attachments = export_include_attachments;
  o.skip_empty_chats = true;
  if (export_destination) o.destination = *export_destination;
  return o;
}

void App::start_export() {
  const BackupInfo* info = selected_backup_info();
  if (info == nullptr || !export_destination) return;
  auto [sender, receiver] = export_::make_export_channel();
  export_::ExportJob job{std::move(sender), info->path, export_job_options(), password};
  export_state.emplace(std::move(receiver));
  if (auto failure = start_export_worker(std::move(job))) {
    export_state->result = std::unexpected(fmt::format("could not start the export: {}", *failure));
  }
  show_export_dialog = false;
}

void App::drain_export_events() {
  if (!export_state) return;
  while (auto event = export_state->events.try_receive()) {
    if (auto* p = std::get_if<export_::ExportEvent::Progress>(&event->value)) {
      export_state->current = p->current;
      export_state->total = p->total;
      export_state->chat = std::move(p->chat);
    } else if (auto* f = std::get_if<export_::ExportEvent::Finished>(&event->value)) {
      export_state->result = std::move(f->outcome);
    }
  }
}

// ---- The frame --------------------------------------------------------------

void App::update() {
  repaint_within_.reset();
  if (export_state) {
    drain_export_events();
    repaint_within_ = kExportRepaintSeconds;
  }

  const ImGuiViewport* vp = ImGui::GetMainViewport();
  const ImVec2 origin = vp->WorkPos;
  const ImVec2 size = vp->WorkSize;
  const float sidebar_width = std::min(kSidebarWidth, size.x);

  panel_window("##sidebar", origin, ImVec2(sidebar_width, size.y), ImVec2(10.0f, 12.0f), widgets::kBarFill,
               Edge::Right, [this] { sidebar::show(*this); }, Scroll::Vertical);

  // The status bar is as high as its row was in the last frame.
  const float status_height = std::min(size.y, std::max(kStatusMinHeight, status_height_));
  const float right_width = std::max(0.0f, size.x - sidebar_width);
  status_height_ = panel_window("##status", ImVec2(origin.x + sidebar_width, origin.y + size.y - status_height),
                                ImVec2(right_width, status_height), ImVec2(12.0f, 4.0f), widgets::kBarFill,
                                Edge::Top, [this] { status_bar_panel(*this); });

  panel_window("##central", ImVec2(origin.x + sidebar_width, origin.y),
               ImVec2(right_width, std::max(0.0f, size.y - status_height)), ImVec2(0.0f, 0.0f), widgets::kPageFill,
               Edge::None, [this] { views::show_central_panel(*this); });

  if (password_prompt) {
    dialogs::PasswordSignals signals;
    if (begin_dialog("Backup password")) signals = dialogs::password_prompt(*this);
    ImGui::End();
    if (signals.cancel) cancel_password();
    if (signals.unlock) unlock();
  }

  // The conversation pane measures what is out of view a little per frame,
  // and decodes the pictures next to the view once it stands still.
  if (const auto pane = messages_view.pane.repaint_within()) {
    repaint_within_ = std::min(repaint_within_.value_or(*pane), *pane);
  }

  if (show_export_dialog) {
    dialogs::ExportSignals signals;
    if (begin_dialog(dialogs::export_window_title(*this))) signals = dialogs::export_options(*this);
    ImGui::End();
    if (signals.cancel_clicked) show_export_dialog = false;
    if (signals.export_clicked) start_export();
  }

  if (image_viewer) {
    dialogs::ViewerSignals signals;
    if (begin_viewer_window(image_viewer->attachment.filename)) signals = dialogs::image_viewer(*this);
    ImGui::End();
    // Escape closes it wherever the keyboard is.
    if (ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Escape), false)) signals.close_clicked = true;
    if (signals.save_clicked) save_viewed_image();
    if (signals.open_clicked) open_viewed_image_externally();
    if (signals.close_clicked) close_image_viewer();
  }
}

}  // namespace qv::app
