// app/section.h: the sixteen pages of the program, as the sidebar lists them.
//
// The enumerator's value is its code: it orders the navigation list.  Each
// section has a label, a one-letter badge on a coloured square, and a group:
// the twelve sections that read a backup ("BACKUP DATA") and the four that
// would need a connected device ("DEVICE").  The badge letter is not always
// the label's first letter (Calendars "D", Photos "I", Backup Extractor "X",
// iOS Management "G").
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace qv::app {

enum class Section : uint8_t {
  Backups = 0,
  Messages = 1,
  Recovered = 2,
  WhatsApp = 3,
  Phone = 4,
  Contacts = 5,
  Calendars = 6,
  Notes = 7,
  VoiceMemos = 8,
  Safari = 9,
  Photos = 10,
  FileSystem = 11,
  BackupExtractor = 12,
  Apps = 13,
  QuickTransfer = 14,
  IosManagement = 15,
};

inline constexpr int kSectionCount = 16;

struct Rgb {
  uint8_t r, g, b;
  bool operator==(const Rgb&) const = default;
};

std::string_view label(Section section);
std::string_view letter(Section section);
Rgb colour(Section section);
// True for the four DEVICE sections: File System, Apps, Quick Transfer and
// iOS Management.
bool needs_device(Section section);

// Every section in code order.
const std::array<Section, kSectionCount>& all_sections();

}  // namespace qv::app
