// make_gui_backups: writes the backups the desktop program's end-to-end
// test opens, laid out under a home folder the way the program finds them
// (USERPROFILE=<home>, APPDATA unset).
//
//   make_gui_backups <home> [conversations]
//
// Two backups in <home>/Apple/MobileSync/Backup:
//   "Ann's iPhone"   encrypted, password "quorvel-e2e", 2024-03-09: the newest,
//                    so the program opens it first and asks for the password
//   "Work iPhone"    not encrypted, 2023-11-02
// [conversations] sets how many conversations each holds (default 6).
#include <cstdio>
#include <cstdlib>
#include <string>

#include "fixture_gui.h"

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: make_gui_backups <home> [conversations]\n");
    return 2;
  }
  const std::filesystem::path root = qv::fixture::standard_backup_root(argv[1]);
  qv::fixture::GuiBackupSpec ann;
  qv::fixture::GuiBackupSpec work;
  if (argc == 3) ann.conversations = work.conversations = std::atoi(argv[2]);
  ann.password = "quorvel-e2e";
  work.device_name = "Work iPhone";
  work.unique_id = "00008030-000B2C3D4E5F6071";
  work.date = qv::Timestamp::from_civil(2023, 11, 2, 9, 30, 0);
  qv::fixture::write_gui_backup(root, "00008101-000A1B2C3D4E5F60", ann);
  qv::fixture::write_gui_backup(root, "00008030-000B2C3D4E5F6071", work);
  std::printf("%s\n", root.string().c_str());
  return 0;
}
