/*
 * Draws a page that only describes a section, from fixed texts and without keeping any state
 * between frames. The status line and the requirements at the end both depend on
 * app::needs_device, so they agree with each other. The descriptions come from a separate switch,
 * which has to be kept in step with the sections by hand.
 */
#include "views/placeholder.h"

#include "widgets/widgets.h"

namespace qv::views {

using app::Section;

std::string_view placeholder_status(Section section) {
  return app::needs_device(section) ? "Needs a connected device" : "Not available in this build yet";
}

// The views returned are of literals, so they stay valid for as long as the program runs.
std::string_view placeholder_description(Section section) {
  switch (section) {
    case Section::WhatsApp:
      return "Reads ChatStorage.sqlite and media from the WhatsApp app group inside the backup. Export to HTML, "
             "PDF, CSV and text like Messages.";
    case Section::Calendars:
      return "Reads Calendar.sqlitedb from the backup. Export to ICS and CSV.";
    case Section::Notes:
      return "Reads NoteStore.sqlite from the backup. Export to text, HTML and PDF with attachments.";
    case Section::VoiceMemos:
      return "Lists recordings from the backup. Export as M4A with the recording titles.";
    case Section::Safari:
      return "Reads History.db, Bookmarks.db and the reading list from the backup. Export to HTML and CSV.";
    case Section::Photos:
      return "Browses the camera roll in the backup by album and date. Export originals, convert HEIC to JPEG.";
    case Section::FileSystem:
      return "Browse the device like a drive and copy files both ways over USB. Arrives with device support.";
    case Section::Apps:
      return "List installed apps, back up app documents, install apps. Arrives with device support.";
    case Section::QuickTransfer:
      return "Drop music, photos, movies and documents onto the device. Arrives with device support.";
    case Section::IosManagement:
      return "Device info, battery and storage, iOS update, restart, supervision. Arrives with device support.";
    // Takes in every section not named above. Because of it the compiler does not warn about a
    // section added to the enum and forgotten here; its description is simply empty.
    default:
      return "";
  }
}

void show_placeholder_page(Section section) {
  widgets::section_heading(app::label(section), "");
  widgets::sized_label(placeholder_status(section), 16.0f, widgets::kTextColour);
  widgets::label(placeholder_description(section), widgets::TextStyle::Body, widgets::kGrey, /*wrap=*/true);
  // Asks the same question as placeholder_status, so the requirements appear just under "Needs a
  // connected device".
  if (app::needs_device(section)) {
    widgets::add_space(12.0f);
    widgets::strong_label("Device connection requirements");
    widgets::label(
        "Windows: the Apple Devices app (Microsoft Store) or iTunes must be installed; it provides the USB driver "
        "and Apple Mobile Device Service. macOS: built in.",
        widgets::TextStyle::Body, widgets::kGrey, /*wrap=*/true);
  }
}

}  // namespace qv::views
