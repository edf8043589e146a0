// fixture_gui.h: backups laid out the way the desktop program finds them,
// for its tests, its end-to-end run and its frame benchmark.
//
//   qv::fixture::TempDir home;
//   qv::fixture::GuiBackupSpec spec;           // "Ann's iPhone", 6 chats
//   auto folder = qv::fixture::write_gui_backup(qv::fixture::standard_backup_root(home.path()),
//                                               "00008101-000A", spec);
//   // with USERPROFILE=home (and APPDATA unset) discovery finds it
//
// The conversations look like a person's: one-to-one chats with contacts
// from the address book, a named group, texts of varying length, own
// replies, a photo attachment, an edited and a recently deleted message.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "fixture.h"
#include "qv/timestamp.h"

namespace qv::fixture {

struct GuiBackupSpec {
  std::string device_name = "Ann's iPhone";
  std::optional<Timestamp> date = Timestamp::from_civil(2024, 3, 9, 17, 5, 0);
  int conversations = 6;
  int messages_per_conversation = 12;
  std::optional<std::string> password;  // set: an encrypted backup
  std::string unique_id = "00008101-000A1B2C3D4E5F60";
};

// "{home}/Apple/MobileSync/Backup": the backup root under USERPROFILE.
std::filesystem::path standard_backup_root(const std::filesystem::path& home);

// Writes the backup into root/folder_name (root is created) and gives that
// folder.
std::filesystem::path write_gui_backup(const std::filesystem::path& root, const std::string& folder_name,
                                       const GuiBackupSpec& spec);

}  // namespace qv::fixture
