/*
 * Holds what the sidebar shows for a section in one constant table, which the accessors read by
 * using the enumerator's value as the row index.
 */
#include "app/section.h"

namespace qv::app {
namespace {

struct SectionInfo {
  std::string_view label;
  std::string_view letter;
  Rgb colour;
  bool needs_device;
};

// Rows must stand in enumerator order: Calendars is 6, so row 6 gives "D" and red. Moving a row
// without its enumerator would mix up labels and badges, and one row too few still compiles,
// leaving an empty last entry.
constexpr std::array<SectionInfo, kSectionCount> kInfo = {{
    {"Backups", "B", {142, 142, 147}, false},
    {"Messages", "M", {52, 199, 89}, false},
    {"Recovered", "R", {255, 159, 10}, false},
    {"WhatsApp", "W", {37, 211, 102}, false},
    {"Phone", "P", {48, 209, 88}, false},
    {"Contacts", "C", {162, 132, 94}, false},
    {"Calendars", "D", {255, 59, 48}, false},
    {"Notes", "N", {255, 204, 0}, false},
    {"Voice Memos", "V", {255, 69, 58}, false},
    {"Safari", "S", {10, 132, 255}, false},
    {"Photos", "I", {191, 90, 242}, false},
    {"File System", "F", {90, 200, 250}, true},
    {"Backup Extractor", "X", {100, 210, 255}, false},
    {"Apps", "A", {10, 132, 255}, true},
    {"Quick Transfer", "Q", {94, 92, 230}, true},
    {"iOS Management", "G", {142, 142, 147}, true},
}};

// The index is unchecked, so the value must be a declared enumerator.
const SectionInfo& info(Section s) { return kInfo[static_cast<size_t>(s)]; }

}  // namespace

std::string_view label(Section section) { return info(section).label; }
std::string_view letter(Section section) { return info(section).letter; }
Rgb colour(Section section) { return info(section).colour; }
bool needs_device(Section section) { return info(section).needs_device; }

const std::array<Section, kSectionCount>& all_sections() {
  static const std::array<Section, kSectionCount> sections = [] {
    std::array<Section, kSectionCount> s{};
    // The cast relies on the enumerators running from 0 without gaps.
    for (int i = 0; i < kSectionCount; ++i) s[static_cast<size_t>(i)] = static_cast<Section>(i);
    return s;
  }();
  return sections;
}

}  // namespace qv::app
