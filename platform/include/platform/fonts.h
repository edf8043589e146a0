// platform/fonts.h: which font files on this computer draw the program's text.
//
// The program draws with two families, proportional and monospace.  Each is
// a list of font files asked in order for every character, followed by two
// fallback fonts that both families share:
//
//   position  registered name  the program wants      here (Debian package)
//   0         "os-emoji-0"     the system emoji font  Noto Color Emoji (fonts-noto-color-emoji)
//   1         "os-emoji-1"     the system symbol font Symbola (fonts-symbola)
//
// The family files come from Debian's font packages (fonts-dejavu-core,
// fonts-noto-core, fonts-noto-cjk).  A file that is missing or unreadable is
// left out without a message; the other fallback keeps its own name.
// Characters that no listed font has can still be found among the fonts
// installed on the computer with `InstalledFonts`.
#pragma once

#include <array>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qv::platform {

// One face of a font file.
struct FontFile {
  std::filesystem::path path;
  int face_index = 0;  // face within a collection (.ttc); 0 for a plain font file
  bool operator==(const FontFile&) const = default;
};

// A fallback font: its fixed registered name and the file that serves it.
struct FallbackFont {
  std::string name;               // "os-emoji-{i}" with i its position
  std::optional<FontFile> file;   // nothing when no file for it could be read
};

struct FontFamilies {
  // Base font first, then fonts for the scripts it lacks.
  std::vector<FontFile> proportional;
  // The monospace base font, then the proportional list.
  std::vector<FontFile> monospace;
  // Behind both lists, in this order.
  std::array<FallbackFont, 2> fallbacks;
};

// The families of this computer.
FontFamilies system_font_families();

// The same lookup with every font path taken under `root` instead of "/";
// lets tests show what happens when some files are missing.
FontFamilies font_families_under(const std::filesystem::path& root);

// The fonts installed on the computer, as the system's font configuration
// lists them (read once, at construction).  Used for the characters no
// font of the families has.
class InstalledFonts {
 public:
  InstalledFonts();
  ~InstalledFonts();
  InstalledFonts(const InstalledFonts&) = delete;
  InstalledFonts& operator=(const InstalledFonts&) = delete;

  // An installed outline font that has a glyph for `code_point`: upright,
  // regular weight and normal width preferred, then by path so the choice
  // is stable.  Nothing when no installed font has it, or when the font
  // list could not be read.
  std::optional<FontFile> font_for(char32_t code_point) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qv::platform
