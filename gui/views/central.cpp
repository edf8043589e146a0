/*
 * Runs once per frame to turn App::section into a drawn page. Sections that read the backup are
 * checked first and end in an empty state while App::loaded_backup is unset, so their page
 * functions are reached only with a backup open. Backups, Recovered, Phone and the placeholder
 * pages are drawn through the plain frame here, while Messages, Contacts and Backup Extractor are
 * called directly and divide the area themselves.
 */
#include "views/central.h"

#include "app/app.h"
#include "views/backups.h"
#include "views/contacts.h"
#include "views/extractor.h"
#include "views/messages.h"
#include "views/phone.h"
#include "views/placeholder.h"
#include "views/recovered.h"
#include "widgets/widgets.h"

namespace qv::views {
namespace {

using app::Section;

constexpr widgets::Margins kPlainMargins{16, 16, 16, 16};

// The plain frame: a 16-point margin, no fill of its own.
void plain_frame(const char* id, const std::function<void()>& body) {
  widgets::central_panel(widgets::current_area(), id, kPlainMargins, IM_COL32(0, 0, 0, 0), body);
}

// A section missing from this list goes straight to its page even with no backup open, so a new
// page that depends on App::loaded_backup has to be added here.
bool needs_backup(Section s) {
  return s == Section::Messages || s == Section::Recovered || s == Section::Phone || s == Section::Contacts ||
         s == Section::BackupExtractor;
}

void no_backup_loaded(const app::App& app) {
  if (app.section == Section::Messages) {
    widgets::empty_state("No backup loaded",
                         "Pick a backup in the sidebar, or create one with the Apple Devices app / Finder.");
    // Why the last open failed, centred below the subtitle.
    if (app.open_error) {
      widgets::centred_label(*app.open_error, widgets::TextStyle::Body, widgets::style_size(widgets::TextStyle::Body),
                             widgets::kErrorColour);
    }
    return;
  }
  widgets::empty_state("No backup loaded", "Pick a backup in the sidebar.");
}

}  // namespace

void show_central_panel(app::App& app) {
  // Copied once, so the backup check and the switch work on the same section.
  const Section section = app.section;
  if (needs_backup(section) && !app.loaded_backup) {
    no_backup_loaded(app);
    return;
  }
  // There is no default label: a Section value without a case draws nothing, and a compiler that
  // checks enum switches can report it.
  switch (section) {
    case Section::Backups:
      plain_frame("backups-page", [&] { backups::show_backups_page(app); });
      break;
    case Section::Messages:
      messages::show_messages_page(app);
      break;
    case Section::Recovered:
      plain_frame("recovered-page", [&] { recovered::show_recovered_page(app); });
      break;
    case Section::Phone:
      plain_frame("phone-page", [&] { phone::show_phone_page(app); });
      break;
    case Section::Contacts:
      contacts::show_contacts_page(app);
      break;
    case Section::BackupExtractor:
      extractor::show_extractor_page(app);
      break;
    case Section::WhatsApp:
    case Section::Calendars:
    case Section::Notes:
    case Section::VoiceMemos:
    case Section::Safari:
    case Section::Photos:
    case Section::FileSystem:
    case Section::Apps:
    case Section::QuickTransfer:
    case Section::IosManagement:
      plain_frame("placeholder-page", [&] { show_placeholder_page(section); });
      break;
  }
}

}  // namespace qv::views
