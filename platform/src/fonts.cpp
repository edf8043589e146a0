#include "platform/fonts.h"

#include <fontconfig/fontconfig.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <tuple>

namespace qv::platform {
namespace {

struct Candidate {
  const char* relative_path;  // under the root, without a leading slash
  int face_index;
};

// DejaVu Sans leads: wide coverage (Latin, Greek, Cyrillic, Hebrew, Arabic,
// arrows, symbols) and metrics close to the sizes the styles were chosen for.
// The Noto files fill the scripts it lacks; the CJK collection's face 0 is
// "Noto Sans CJK JP", which covers Chinese, Japanese and Korean alike.
constexpr Candidate kProportional[] = {
    {"usr/share/fonts/truetype/dejavu/DejaVuSans.ttf", 0},
    {"usr/share/fonts/truetype/noto/NotoSans-Regular.ttf", 0},
    {"usr/share/fonts/truetype/noto/NotoSansHebrew-Regular.ttf", 0},
    {"usr/share/fonts/truetype/noto/NotoSansArabic-Regular.ttf", 0},
    {"usr/share/fonts/truetype/noto/NotoSansDevanagari-Regular.ttf", 0},
    {"usr/share/fonts/truetype/noto/NotoSansThai-Regular.ttf", 0},
    {"usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc", 0},
};

constexpr Candidate kMonospace[] = {
    {"usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf", 0},
};

// Per fallback position, the files that can stand in for it, best first.
constexpr Candidate kEmojiFonts[] = {
    {"usr/share/fonts/truetype/noto/NotoColorEmoji.ttf", 0},
};
constexpr Candidate kSymbolFonts[] = {
    {"usr/share/fonts/truetype/ancient-scripts/Symbola_hint.ttf", 0},
    {"usr/share/fonts/truetype/noto/NotoSansSymbols2-Regular.ttf", 0},
};

bool readable_file(const std::filesystem::path& p) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(p, ec)) return false;
  std::ifstream in(p, std::ios::binary);
  return in.good();
}

template <size_t N>
void add_existing(const std::filesystem::path& root, const Candidate (&list)[N],
                  std::vector<FontFile>& out) {
  for (const auto& c : list) {
    auto p = root / c.relative_path;
    if (readable_file(p)) out.push_back({std::move(p), c.face_index});
  }
}

template <size_t N>
std::optional<FontFile> first_existing(const std::filesystem::path& root,
                                       const Candidate (&list)[N]) {
  std::vector<FontFile> found;
  add_existing(root, list, found);
  if (found.empty()) return std::nullopt;
  return found.front();
}

}  // namespace

FontFamilies font_families_under(const std::filesystem::path& root) {
  FontFamilies f;
  add_existing(root, kProportional, f.proportional);
  add_existing(root, kMonospace, f.monospace);
  f.monospace.insert(f.monospace.end(), f.proportional.begin(), f.proportional.end());
  f.fallbacks[0] = {"os-emoji-0", first_existing(root, kEmojiFonts)};
  f.fallbacks[1] = {"os-emoji-1", first_existing(root, kSymbolFonts)};
  return f;
}

FontFamilies system_font_families() { return font_families_under("/"); }

// fontconfig keeps its own configuration object here, so nothing global is
// initialised or left behind when the list is dropped.
struct InstalledFonts::Impl {
  struct Entry {
    FcCharSet* charset;  // owned by `set`
    FontFile file;
    int rank;            // lower is preferred
  };
  FcConfig* config = nullptr;
  FcFontSet* set = nullptr;
  std::vector<Entry> entries;

  ~Impl() {
    if (set != nullptr) FcFontSetDestroy(set);
    if (config != nullptr) FcConfigDestroy(config);
  }
};

InstalledFonts::InstalledFonts() : impl_(std::make_unique<Impl>()) {
  impl_->config = FcInitLoadConfigAndFonts();
  if (impl_->config == nullptr) return;
  FcPattern* pattern = FcPatternCreate();
  FcObjectSet* objects = FcObjectSetBuild(FC_FILE, FC_INDEX, FC_CHARSET, FC_WEIGHT, FC_SLANT,
                                          FC_WIDTH, FC_OUTLINE, nullptr);
  if (pattern != nullptr && objects != nullptr)
    impl_->set = FcFontList(impl_->config, pattern, objects);
  if (objects != nullptr) FcObjectSetDestroy(objects);
  if (pattern != nullptr) FcPatternDestroy(pattern);
  if (impl_->set == nullptr) return;

  for (int i = 0; i < impl_->set->nfont; ++i) {
    FcPattern* font = impl_->set->fonts[i];
    FcChar8* file = nullptr;
    FcCharSet* charset = nullptr;
    FcBool outline = FcFalse;
    if (FcPatternGetString(font, FC_FILE, 0, &file) != FcResultMatch) continue;
    if (FcPatternGetCharSet(font, FC_CHARSET, 0, &charset) != FcResultMatch) continue;
    // Bitmap-only faces (the colour emoji font among them) cannot be drawn
    // at every size by the atlas builder.
    if (FcPatternGetBool(font, FC_OUTLINE, 0, &outline) != FcResultMatch || !outline) continue;
    int index = 0, weight = FC_WEIGHT_REGULAR, slant = FC_SLANT_ROMAN, width = FC_WIDTH_NORMAL;
    FcPatternGetInteger(font, FC_INDEX, 0, &index);
    FcPatternGetInteger(font, FC_WEIGHT, 0, &weight);
    FcPatternGetInteger(font, FC_SLANT, 0, &slant);
    FcPatternGetInteger(font, FC_WIDTH, 0, &width);
    const int rank = (slant != FC_SLANT_ROMAN ? 4000 : 0) + std::abs(width - FC_WIDTH_NORMAL) * 10 +
                     std::abs(weight - FC_WEIGHT_REGULAR);
    impl_->entries.push_back(
        {charset, FontFile{reinterpret_cast<const char*>(file), index}, rank});
  }
  std::sort(impl_->entries.begin(), impl_->entries.end(), [](const auto& a, const auto& b) {
    return std::tie(a.rank, a.file.path, a.file.face_index) <
           std::tie(b.rank, b.file.path, b.file.face_index);
  });
}

InstalledFonts::~InstalledFonts() = default;

std::optional<FontFile> InstalledFonts::font_for(char32_t code_point) const {
  for (const auto& e : impl_->entries)
    if (FcCharSetHasChar(e.charset, code_point)) return e.file;
  return std::nullopt;
}

}  // namespace qv::platform
