// The text layer: which font draws each character, the private-use mapping
// for what ImGui's 16-bit glyph table cannot hold, and the atlas rebuilds.
//
// Invariants:
//  1. Every ImGui font of the atlas is one of `fonts` and is never deleted
//     or replaced: rebuilds refill the same ImFont objects, so pointers held
//     by the rest of the program stay good.
//  2. A BMP code point seen in a style is in that style's `seen` bit set;
//     from the next begin_frame on it is placed: in the ImGui ranges of
//     exactly one source, or as a layer-drawn custom glyph, or nowhere (the
//     font's fallback glyph, U+FFFD, then shows).
//  3. Private-use code point 0xE000 + i stands for `slots[i].text` for the
//     layer's whole life, in every style.  Real private-use characters get
//     slots too, so `unmap` is exact.
//  4. A frame whose text brought nothing new leaves `pending_*` empty, and
//     begin_frame then returns without touching the atlas.

#include "text/text_layer.h"

#include <imgui_freetype.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <unordered_map>
#include <utility>

#include "text/emoji.h"
#include "text/font_source.h"
#include "text/utf8.h"

namespace qv::text {

using detail::FontSource;
using detail::GlyphImage;
using detail::Presentation;

namespace {

constexpr char32_t kFirstSlot = 0xE000;
constexpr char32_t kLastSlot = 0xF8FF;
constexpr char32_t kEllipsis = 0x2026;
constexpr char32_t kInvalidByte = 0x110000;  // marks a byte that is not UTF-8

constexpr bool is_private_use(char32_t cp) { return cp >= kFirstSlot && cp <= kLastSlot; }

// Code points the fast path of `prepare` cannot hand to ImGui as they are.
constexpr bool needs_mapping(char32_t cp) {
  return cp > 0xFFFF || is_private_use(cp) || cp == 0xFE0F || cp == 0xFE0E || cp == 0x20E3;
}

int index_of(Style s) { return static_cast<int>(s); }
// 0 proportional, 1 monospace.
int family_of(int style) { return style == index_of(Style::Mono) ? 1 : 0; }

struct StringHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

struct BitSet64k {
  std::vector<uint64_t> words = std::vector<uint64_t>(65536 / 64, 0);
  bool test(char32_t cp) const { return (words[cp >> 6] >> (cp & 63)) & 1; }
  void set(char32_t cp) { words[cp >> 6] |= uint64_t{1} << (cp & 63); }
};

}  // namespace

float style_size(Style style) {
  switch (style) {
    case Style::Small: return 12;
    case Style::Body: return 15;
    case Style::Button: return 14;
    case Style::Heading: return 20;
    case Style::Mono: return 13;
  }
  return 15;
}

const char* style_name(Style style) {
  switch (style) {
    case Style::Small: return "Small";
    case Style::Body: return "Body";
    case Style::Button: return "Button";
    case Style::Heading: return "Heading";
    case Style::Mono: return "Mono";
  }
  return "Body";
}

struct TextLayer::Impl {
  // Where one glyph comes from.
  struct Piece {
    int source;
    unsigned glyph;
  };
  // How a BMP code point is placed in one family.
  struct Placement {
    Resolution::Kind kind;
    Piece piece{-1, 0};
  };
  // One mapped piece of text, shown as private-use code point kFirstSlot+i.
  struct Slot {
    std::string text;
    std::u32string code_points;
    Presentation presentation;
    uint8_t styles_noted = 0;
    uint8_t styles_done = 0;
    std::array<std::optional<std::pair<Resolution::Kind, std::vector<Piece>>>, 2> pieces;
  };
  struct CustomGlyph {
    ImWchar code_point;
    GlyphImage image;
  };
  struct StyleState {
    float size = 0;  // line height in pixels
    float em = 0;    // em of the family's base font at that height
    BitSet64k seen;
    BitSet64k done;
    std::map<int, std::vector<ImWchar>> ranges;  // source -> code points it draws
    std::vector<CustomGlyph> custom;
  };

  Options options;
  FT_Library ft = nullptr;
  std::vector<std::unique_ptr<FontSource>> sources;
  std::array<std::vector<int>, 2> families;  // source ids, base first
  int emoji_source = -1;                     // "os-emoji-0"
  int symbol_source = -1;                    // "os-emoji-1"
  std::vector<int> installed_sources;
  std::unique_ptr<platform::InstalledFonts> installed;
  std::array<std::unordered_map<char32_t, Placement>, 2> placements;

  std::vector<Slot> slots;
  std::unordered_map<std::string, int, StringHash, std::equal_to<>> slot_by_text;

  ImFontAtlas atlas;
  std::array<ImFont*, kStyleCount> fonts{};
  std::array<StyleState, kStyleCount> styles;
  std::vector<std::vector<ImWchar>> range_storage;  // alive while the atlas refers to it
  std::function<void(ImFontAtlas&)> uploader;
  int builds = 0;

  std::vector<std::pair<int, char32_t>> pending_chars;
  std::vector<std::pair<int, int>> pending_slots;

  // Mapped copies of the texts that needed mapping, per style, with the
  // frame that last used them: the same rows come back every frame.  Those
  // not used in the last frame are dropped by begin_frame when the cache
  // has grown.
  struct Mapped {
    std::string shown;
    uint64_t used;
  };
  std::array<std::unordered_map<std::string, Mapped, StringHash, std::equal_to<>>, kStyleCount> mapped;
  uint64_t frame = 1;
  size_t mapped_used = 0;  // entries used in the current frame
  std::vector<char32_t> scratch_cps;
  std::vector<size_t> scratch_offsets;

  // The platform's clipboard functions, wrapped by wrap_clipboard.
  const char* (*backend_get_clipboard)(void*) = nullptr;
  void (*backend_set_clipboard)(void*, const char*) = nullptr;
  void* backend_clipboard_data = nullptr;
  std::string clipboard_text;
  std::string typed;  // see input_character
  bool typed_waited = false;
  TextLayer* owner = nullptr;

  ~Impl() {
    atlas.Clear();
    sources.clear();
    if (ft != nullptr) FT_Done_FreeType(ft);
  }

  // ---- sources -------------------------------------------------------------

  int add_source(const platform::FontFile& file, std::string name) {
    for (size_t i = 0; i < sources.size(); ++i)
      if (sources[i]->file() == file) return static_cast<int>(i);
    auto s = FontSource::open(ft, file, std::move(name));
    if (!s) return -1;
    sources.push_back(std::move(s));
    return static_cast<int>(sources.size()) - 1;
  }

  // ImGui's own ASCII font, when no family file can be used.
  int builtin_source() {
    for (size_t i = 0; i < sources.size(); ++i)
      if (sources[i]->name() == "built-in") return static_cast<int>(i);
    ImFontAtlas scratch;
    scratch.AddFontDefault();
    const ImFontConfig& cfg = scratch.ConfigData[0];
    const auto* data = static_cast<const uint8_t*>(cfg.FontData);
    auto s = FontSource::open_memory(ft, std::vector<uint8_t>(data, data + cfg.FontDataSize), "built-in");
    if (!s) return -1;
    sources.push_back(std::move(s));
    return static_cast<int>(sources.size()) - 1;
  }

  void open_fonts() {
    for (const auto& f : options.fonts.proportional) {
      const int id = add_source(f, f.path.filename().string());
      if (id >= 0 && sources[static_cast<size_t>(id)]->is_scalable() && !sources[static_cast<size_t>(id)]->is_colour())
        families[0].push_back(id);
    }
    for (const auto& f : options.fonts.monospace) {
      const int id = add_source(f, f.path.filename().string());
      if (id >= 0 && sources[static_cast<size_t>(id)]->is_scalable() && !sources[static_cast<size_t>(id)]->is_colour())
        families[1].push_back(id);
    }
    for (auto& family : families)
      if (family.empty()) family.push_back(builtin_source());
    const auto& fb = options.fonts.fallbacks;
    if (fb[0].file) emoji_source = add_source(*fb[0].file, fb[0].name);
    if (fb[1].file) symbol_source = add_source(*fb[1].file, fb[1].name);
  }

  FontSource& source(int id) { return *sources[static_cast<size_t>(id)]; }
  const FontSource& source(int id) const { return *sources[static_cast<size_t>(id)]; }

  std::optional<Piece> try_source(int id, char32_t cp) {
    if (id < 0) return std::nullopt;
    const unsigned g = source(id).glyph_index(cp);
    if (g == 0) return std::nullopt;
    return Piece{id, g};
  }

  // The font that draws cp in a family, in the order the header gives.
  std::optional<Piece> find(int family, char32_t cp, Presentation presentation) {
    if (presentation == Presentation::Emoji)
      if (auto p = try_source(emoji_source, cp)) return p;
    for (int id : families[static_cast<size_t>(family)])
      if (auto p = try_source(id, cp)) return p;
    if (presentation != Presentation::Text)
      if (auto p = try_source(emoji_source, cp)) return p;
    if (auto p = try_source(symbol_source, cp)) return p;
    for (int id : installed_sources)
      if (auto p = try_source(id, cp)) return p;
    if (options.use_installed_fonts) {
      if (!installed) installed = std::make_unique<platform::InstalledFonts>();
      if (auto file = installed->font_for(cp)) {
        const size_t before = sources.size();
        const int id = add_source(*file, file->path.filename().string());
        if (id >= 0 && sources.size() > before) installed_sources.push_back(id);
        if (auto p = try_source(id, cp)) return p;
      }
    }
    if (presentation == Presentation::Text)
      if (auto p = try_source(emoji_source, cp)) return p;
    return std::nullopt;
  }

  Placement& placement(int family, char32_t cp) {
    auto& map = placements[static_cast<size_t>(family)];
    if (auto it = map.find(cp); it != map.end()) return it->second;
    Placement p{Resolution::Kind::Replacement};
    if (detail::is_default_ignorable(cp)) {
      p.kind = Resolution::Kind::Invisible;
    } else if (cp >= 0x20 && !(cp >= 0x7F && cp < 0xA0)) {
      const auto pres = detail::has_emoji_presentation(cp) ? Presentation::Emoji : Presentation::Default;
      if (auto piece = find(family, cp, pres)) {
        const bool drawn_by_layer = source(piece->source).is_colour() || !source(piece->source).is_scalable();
        p.kind = drawn_by_layer ? Resolution::Kind::Colour : Resolution::Kind::Glyph;
        p.piece = *piece;
      }
    }
    return map.emplace(cp, p).first->second;
  }

  // What a slot is drawn with in a family.
  std::pair<Resolution::Kind, std::vector<Piece>>& slot_pieces(int family, Slot& slot) {
    auto& cached = slot.pieces[static_cast<size_t>(family)];
    if (cached) return *cached;
    const auto& cps = slot.code_points;
    std::vector<Piece> pieces;
    bool whole = false;
    if (slot.presentation == Presentation::Emoji && emoji_source >= 0) {
      if (cps.size() == 1) {
        if (auto p = try_source(emoji_source, cps[0])) { pieces.push_back(*p); whole = true; }
      } else {
        // The emoji font's own substitutions make one picture of a flag,
        // a skin-tone or a ZWJ sequence where it has one.
        const auto glyphs = source(emoji_source).shape(cps);
        if (!glyphs.empty() && std::find(glyphs.begin(), glyphs.end(), 0u) == glyphs.end()) {
          for (unsigned g : glyphs) pieces.push_back({emoji_source, g});
          whole = true;
        }
      }
    }
    size_t drawable = 0, missing = 0;
    if (!whole) {
      // Each character by itself, the joiners and selectors as nothing.
      for (char32_t cp : cps) {
        if (detail::is_default_ignorable(cp)) continue;
        ++drawable;
        if (auto p = find(family, cp, slot.presentation)) { pieces.push_back(*p); continue; }
        ++missing;
        if (auto r = find(family, detail::kReplacement, Presentation::Default)) pieces.push_back(*r);
      }
    }
    Resolution::Kind kind = Resolution::Kind::Glyph;
    if (!whole && drawable == 0) {
      kind = Resolution::Kind::Invisible;
    } else if (!whole && drawable == 1 && missing == 1) {
      kind = Resolution::Kind::Replacement;  // ImGui's fallback glyph shows it
      pieces.clear();
    } else {
      for (const Piece& p : pieces)
        if (source(p.source).is_colour()) kind = Resolution::Kind::Colour;
    }
    cached.emplace(kind, std::move(pieces));
    return *cached;
  }

  GlyphImage render(const std::vector<Piece>& pieces, float em) {
    std::vector<GlyphImage> images;
    for (const Piece& p : pieces)
      if (auto img = source(p.source).render(p.glyph, em)) images.push_back(std::move(*img));
    if (images.empty()) return {};
    return detail::join_images(images);
  }

  // ---- noting text ---------------------------------------------------------

  void note_char(int style, char32_t cp) {
    StyleState& st = styles[static_cast<size_t>(style)];
    if (st.seen.test(cp)) return;
    st.seen.set(cp);
    pending_chars.emplace_back(style, cp);
  }

  void note_slot(int style, int slot) {
    Slot& s = slots[static_cast<size_t>(slot)];
    const auto bit = static_cast<uint8_t>(1u << style);
    if (s.styles_noted & bit) return;
    s.styles_noted |= bit;
    pending_slots.emplace_back(style, slot);
  }

  // The slot that stands for `text`, made when new; -1 when all are taken.
  int slot_for(std::string_view text, std::span<const char32_t> cps) {
    if (auto it = slot_by_text.find(text); it != slot_by_text.end()) return it->second;
    if (slots.size() > kLastSlot - kFirstSlot) return -1;
    Slot s;
    s.text = std::string(text);
    s.code_points.assign(cps.begin(), cps.end());
    s.presentation = detail::presentation_of(cps);
    slots.push_back(std::move(s));
    const int id = static_cast<int>(slots.size()) - 1;
    slot_by_text.emplace(std::string(text), id);
    return id;
  }

  // Whether a sequence of two or more code points needs a slot: a BMP
  // character with a selector that asks for what it gets anyway does not.
  static bool sequence_needs_slot(std::span<const char32_t> seq) {
    if (seq.size() == 2 && seq[0] <= 0xFFFF && !is_private_use(seq[0])) {
      const bool emoji = detail::has_emoji_presentation(seq[0]);
      if (seq[1] == 0xFE0F && emoji) return false;
      if (seq[1] == 0xFE0E && !emoji) return false;
    }
    return true;
  }

  std::string map_text(std::string_view text, int style) {
    scratch_cps.clear();
    scratch_offsets.clear();
    for (size_t i = 0; i < text.size();) {
      const auto d = detail::decode_utf8(text, i);
      const bool invalid = d.code_point == detail::kReplacement && d.length != 3;
      scratch_cps.push_back(invalid ? kInvalidByte : d.code_point);
      scratch_offsets.push_back(i);
      i += d.length;
    }
    scratch_offsets.push_back(text.size());
    std::string out;
    out.reserve(text.size() + 8);
    const std::span<const char32_t> cps(scratch_cps);
    for (size_t i = 0; i < cps.size();) {
      if (cps[i] == kInvalidByte) {
        detail::append_utf8(out, detail::kReplacement);
        note_char(style, detail::kReplacement);
        ++i;
        continue;
      }
      size_t len = detail::emoji_sequence_length(cps.subspan(i));
      const bool sequence = len > 1 && std::find(cps.begin() + static_cast<ptrdiff_t>(i),
                                                 cps.begin() + static_cast<ptrdiff_t>(i + len),
                                                 kInvalidByte) == cps.begin() + static_cast<ptrdiff_t>(i + len);
      if (!sequence) len = 1;
      const auto seq = cps.subspan(i, len);
      const bool slot_needed = sequence ? sequence_needs_slot(seq) : (seq[0] > 0xFFFF || is_private_use(seq[0]));
      if (!slot_needed) {
        out.append(text.substr(scratch_offsets[i], scratch_offsets[i + len] - scratch_offsets[i]));
        for (char32_t cp : seq) note_char(style, cp);
      } else {
        const std::string_view piece = text.substr(scratch_offsets[i], scratch_offsets[i + len] - scratch_offsets[i]);
        const int slot = slot_for(piece, seq);
        if (slot < 0) {
          // Out of private-use code points: shown as the mark, not restorable.
          detail::append_utf8(out, detail::kReplacement);
          note_char(style, detail::kReplacement);
        } else {
          detail::append_utf8(out, kFirstSlot + static_cast<char32_t>(slot));
          note_slot(style, slot);
        }
      }
      i += len;
    }
    return out;
  }

  std::string_view mapped_text(std::string_view text, int style) {
    auto& cache = mapped[static_cast<size_t>(style)];
    auto it = cache.find(text);
    if (it == cache.end()) it = cache.emplace(std::string(text), Mapped{map_text(text, style), 0}).first;
    if (it->second.used != frame) {
      it->second.used = frame;
      ++mapped_used;
    }
    return it->second.shown;
  }

  void age_mapped() {
    size_t total = 0;
    for (const auto& cache : mapped) total += cache.size();
    if (total > std::max<size_t>(4096, 2 * mapped_used))
      for (auto& cache : mapped) std::erase_if(cache, [&](const auto& e) { return e.second.used < frame; });
    ++frame;
    mapped_used = 0;
  }

  std::string_view prepare(std::string_view text, int style) {
    const StyleState& st = styles[static_cast<size_t>(style)];
    const size_t n = text.size();
    for (size_t i = 0; i < n;) {
      if (static_cast<unsigned char>(text[i]) < 0x80) { ++i; continue; }
      const auto d = detail::decode_utf8(text, i);
      if (needs_mapping(d.code_point) || (d.code_point == detail::kReplacement && d.length != 3))
        return mapped_text(text, style);
      if (!st.seen.test(d.code_point)) note_char(style, d.code_point);
      i += d.length;
    }
    return text;
  }

  int current_style() const {
    if (ImGui::GetCurrentContext() == nullptr) return index_of(Style::Body);
    const ImFont* f = ImGui::GetFont();
    for (int i = 0; i < kStyleCount; ++i)
      if (fonts[static_cast<size_t>(i)] == f) return i;
    return index_of(Style::Body);
  }

  // ---- the atlas -----------------------------------------------------------

  bool process_pending() {
    bool changed = false;
    for (const auto& [style, cp] : pending_chars) {
      StyleState& st = styles[static_cast<size_t>(style)];
      st.done.set(cp);
      Placement& p = placement(family_of(style), cp);
      switch (p.kind) {
        case Resolution::Kind::Glyph:
          st.ranges[p.piece.source].push_back(static_cast<ImWchar>(cp));
          changed = true;
          break;
        case Resolution::Kind::Colour: {
          GlyphImage img = render({p.piece}, st.em);
          if (img.width == 0) {  // FreeType could not draw it: never show nothing
            p.kind = Resolution::Kind::Replacement;
            break;
          }
          st.custom.push_back({static_cast<ImWchar>(cp), std::move(img)});
          changed = true;
          break;
        }
        case Resolution::Kind::Invisible:
          st.custom.push_back({static_cast<ImWchar>(cp), GlyphImage{}});
          changed = true;
          break;
        default: break;
      }
    }
    pending_chars.clear();
    for (const auto& [style, id] : pending_slots) {
      StyleState& st = styles[static_cast<size_t>(style)];
      Slot& slot = slots[static_cast<size_t>(id)];
      slot.styles_done |= static_cast<uint8_t>(1u << style);
      auto& [kind, pieces] = slot_pieces(family_of(style), slot);
      if (kind == Resolution::Kind::Replacement) continue;
      GlyphImage img;
      if (kind != Resolution::Kind::Invisible) {
        img = render(pieces, st.em);
        if (img.width == 0) {  // FreeType could not draw it: never show nothing
          kind = Resolution::Kind::Replacement;
          continue;
        }
      }
      st.custom.push_back({static_cast<ImWchar>(kFirstSlot + static_cast<char32_t>(id)), std::move(img)});
      changed = true;
    }
    pending_slots.clear();
    return changed;
  }

  static std::vector<ImWchar> to_ranges(std::vector<ImWchar> cps) {
    std::sort(cps.begin(), cps.end());
    cps.erase(std::unique(cps.begin(), cps.end()), cps.end());
    std::vector<ImWchar> ranges;
    for (size_t i = 0; i < cps.size();) {
      size_t j = i;
      while (j + 1 < cps.size() && cps[j + 1] == cps[j] + 1) ++j;
      ranges.push_back(cps[i]);
      ranges.push_back(cps[j]);
      i = j + 1;
    }
    ranges.push_back(0);
    return ranges;
  }

  void add_config(int style, int source_id, bool base) {
    StyleState& st = styles[static_cast<size_t>(style)];
    FontSource& src = source(source_id);
    const auto bytes = src.bytes();
    if (bytes.empty()) return;
    auto cps = st.ranges[source_id];
    if (cps.empty()) cps.push_back(' ');  // a base font with nothing of its own yet
    range_storage.push_back(to_ranges(std::move(cps)));
    ImFontConfig cfg;
    cfg.FontData = const_cast<uint8_t*>(bytes.data());  // read only; ImGui's type is not const
    cfg.FontDataSize = static_cast<int>(bytes.size());
    cfg.FontDataOwnedByAtlas = false;
    cfg.FontNo = src.file().face_index;
    cfg.SizePixels = base ? st.size : std::round(src.line_height_for_em(st.em));
    cfg.MergeMode = !base;
    cfg.GlyphRanges = range_storage.back().data();
    cfg.DstFont = fonts[static_cast<size_t>(style)];
    cfg.FontBuilderFlags = ImGuiFreeTypeBuilderFlags_LightHinting;
    std::snprintf(cfg.Name, sizeof cfg.Name, "%s %g %s", style_name(static_cast<Style>(style)),
                  static_cast<double>(st.size), src.name().c_str());
    // Pushed directly rather than through AddFont, which would make a new
    // ImFont (invariant 1) and copy the font file for every style.
    atlas.ConfigData.push_back(cfg);
  }

  // What goes into a build.  A build that fails (a font the atlas builder
  // refuses although FreeType opened it) is retried with less, so the
  // program always has fonts.
  enum class Fonts { All, BaseOnly, BuiltIn };

  bool build(Fonts what) {
    atlas.ClearInputData();
    atlas.ClearTexData();
    range_storage.clear();
    range_storage.reserve(64);
    for (int style = 0; style < kStyleCount; ++style) {
      const int base = what == Fonts::BuiltIn ? builtin_source()
                                              : families[static_cast<size_t>(family_of(style))].front();
      const int first = atlas.ConfigData.size();
      add_config(style, base, true);
      if (atlas.ConfigData.size() == first) {
        // The base file can no longer be read: ImGui's own font stands in.
        families[static_cast<size_t>(family_of(style))].front() = builtin_source();
        add_config(style, families[static_cast<size_t>(family_of(style))].front(), true);
      }
      if (what == Fonts::All)
        for (const auto& [id, cps] : styles[static_cast<size_t>(style)].ranges)
          if (id != base && !cps.empty()) add_config(style, id, false);
    }
    struct Placed {
      int style;
      int rect;
      const CustomGlyph* glyph;
    };
    std::vector<Placed> placed;
    for (int style = 0; style < kStyleCount; ++style)
      for (const CustomGlyph& g : styles[static_cast<size_t>(style)].custom) {
        const GlyphImage& img = g.image;
        const int rect = atlas.AddCustomRectFontGlyph(
            fonts[static_cast<size_t>(style)], g.code_point, std::max(1, img.width), std::max(1, img.height),
            img.advance, ImVec2(static_cast<float>(img.left), static_cast<float>(-img.top)));
        placed.push_back({style, rect, &g});
      }
    atlas.TexPixelsUseColors = true;
    if (!atlas.Build()) return false;
    unsigned char* pixels = nullptr;
    int width = 0, height = 0;
    atlas.GetTexDataAsRGBA32(&pixels, &width, &height);
    auto* texels = reinterpret_cast<uint32_t*>(pixels);
    for (const Placed& p : placed) {
      const ImFontAtlasCustomRect* r = atlas.GetCustomRectByIndex(p.rect);
      const GlyphImage& img = p.glyph->image;
      if (texels != nullptr && r->IsPacked() && img.width > 0 && img.height > 0) {
        const auto rgba = detail::atlas_pixels(img);
        for (int y = 0; y < img.height; ++y)
          std::memcpy(texels + static_cast<size_t>(r->Y + y) * width + r->X,
                      rgba.data() + static_cast<size_t>(y) * img.width, static_cast<size_t>(img.width) * 4);
      }
      // Custom glyphs were given offsets from the baseline; ImGui places
      // them from the top of the line.
      ImFont* font = fonts[static_cast<size_t>(p.style)];
      auto* glyph = const_cast<ImFontGlyph*>(font->FindGlyphNoFallback(p.glyph->code_point));
      if (glyph == nullptr) continue;
      const float ascent = std::floor(font->Ascent + 0.5f);
      glyph->Y0 += ascent;
      glyph->Y1 += ascent;
      glyph->Colored = img.colored ? 1 : 0;
      glyph->Visible = img.width > 0 && img.height > 0 ? 1 : 0;
    }
    return true;
  }

  void rebuild() {
    if (!build(Fonts::All) && !build(Fonts::BaseOnly)) build(Fonts::BuiltIn);
    ++builds;
    if (uploader) uploader(atlas);
  }
};

// ---- TextLayer -----------------------------------------------------------

TextLayer::TextLayer() : TextLayer(Options{}) {}

TextLayer::TextLayer(Options options) : impl_(std::make_unique<Impl>()) {
  Impl& m = *impl_;
  m.owner = this;
  m.options = std::move(options);
  FT_Init_FreeType(&m.ft);
  m.open_fonts();
  m.atlas.FontBuilderIO = ImGuiFreeType::GetBuilderForFreeType();
  m.atlas.FontBuilderFlags = ImGuiFreeTypeBuilderFlags_LightHinting;
  // Body first: ImGui draws with Fonts[0] unless told otherwise.
  constexpr std::array<Style, kStyleCount> order = {Style::Body, Style::Small, Style::Button, Style::Heading,
                                                    Style::Mono};
  for (Style s : order) {
    ImFont* f = IM_NEW(ImFont);
    m.atlas.Fonts.push_back(f);
    m.fonts[static_cast<size_t>(index_of(s))] = f;
  }
  const float scale = m.options.pixel_scale > 0 ? m.options.pixel_scale : 1.0f;
  for (int i = 0; i < kStyleCount; ++i) {
    Impl::StyleState& st = m.styles[static_cast<size_t>(i)];
    st.size = std::round(style_size(static_cast<Style>(i)) * scale);
    st.em = m.source(m.families[static_cast<size_t>(family_of(i))].front()).em_for_line_height(st.size);
    // ASCII is always there; control characters are ImGui's business.
    for (char32_t cp = 0; cp < 0x20; ++cp) { st.seen.set(cp); st.done.set(cp); }
    for (char32_t cp = 0x20; cp < 0x80; ++cp) m.note_char(i, cp);
    m.note_char(i, kEllipsis);
    m.note_char(i, detail::kReplacement);
  }
  m.process_pending();
  m.rebuild();
}

TextLayer::~TextLayer() {
  if (current_layer() == this) set_current_layer(nullptr);
}

ImFontAtlas& TextLayer::atlas() { return impl_->atlas; }

ImFont* TextLayer::font(Style style) const { return impl_->fonts[static_cast<size_t>(index_of(style))]; }

void TextLayer::set_texture_uploader(std::function<void(ImFontAtlas&)> upload) {
  impl_->uploader = std::move(upload);
}

std::string_view TextLayer::prepare(std::string_view utf8, Style style) {
  return impl_->prepare(utf8, index_of(style));
}

std::string_view TextLayer::prepare(std::string_view utf8) {
  return impl_->prepare(utf8, impl_->current_style());
}

std::string TextLayer::unmap(std::string_view shown) const {
  std::string out;
  out.reserve(shown.size());
  for (size_t i = 0; i < shown.size();) {
    const auto d = detail::decode_utf8(shown, i);
    const char32_t cp = d.code_point;
    if (d.length == 3 && is_private_use(cp) && cp - kFirstSlot < impl_->slots.size())
      out += impl_->slots[cp - kFirstSlot].text;
    else
      out.append(shown.substr(i, d.length));
    i += d.length;
  }
  return out;
}

ImWchar TextLayer::input_character(char32_t c) {
  Impl& m = *impl_;
  const int style = m.current_style();
  if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return static_cast<ImWchar>(detail::kReplacement);
  if (c <= 0xFFFF && !is_private_use(c)) {
    if (c >= 0x20) m.note_char(style, c);
    return static_cast<ImWchar>(c);
  }
  std::string text;
  detail::append_utf8(text, c);
  const char32_t cps[1] = {c};
  const int slot = m.slot_for(text, cps);
  if (slot < 0) return static_cast<ImWchar>(detail::kReplacement);
  m.note_slot(style, slot);
  detail::append_utf8(m.typed, kFirstSlot + static_cast<char32_t>(slot));
  return 0;
}

std::string TextLayer::take_typed_text() { return std::exchange(impl_->typed, std::string()); }

void TextLayer::wrap_clipboard(ImGuiIO& io) {
  Impl& m = *impl_;
  m.backend_get_clipboard = io.GetClipboardTextFn;
  m.backend_set_clipboard = io.SetClipboardTextFn;
  m.backend_clipboard_data = io.ClipboardUserData;
  io.ClipboardUserData = &m;
  io.GetClipboardTextFn = [](void* data) -> const char* {
    auto* impl = static_cast<Impl*>(data);
    if (impl->backend_get_clipboard == nullptr) return nullptr;
    const char* text = impl->backend_get_clipboard(impl->backend_clipboard_data);
    if (text == nullptr) return nullptr;
    impl->clipboard_text = std::string(impl->prepare(text, impl->current_style()));
    return impl->clipboard_text.c_str();
  };
  io.SetClipboardTextFn = [](void* data, const char* text) {
    auto* impl = static_cast<Impl*>(data);
    if (impl->backend_set_clipboard == nullptr || text == nullptr) return;
    const std::string real = impl->owner->unmap(text);
    impl->backend_set_clipboard(impl->backend_clipboard_data, real.c_str());
  };
}

bool TextLayer::begin_frame() {
  Impl& m = *impl_;
  if (m.atlas.Locked) return false;  // inside a frame: the atlas may not change now
  m.age_mapped();
  // Typed text waits one frame for a field to take it.
  if (m.typed_waited) m.typed.clear();
  m.typed_waited = !m.typed.empty();
  if (m.pending_chars.empty() && m.pending_slots.empty()) return false;
  if (!m.process_pending()) return false;
  m.rebuild();
  return true;
}

bool TextLayer::has_pending() const { return !impl_->pending_chars.empty() || !impl_->pending_slots.empty(); }

int TextLayer::stand_ins_drawn(const ImDrawData& draw_data) const {
  // A glyph's quad takes its texture coordinates from its own rectangle of
  // the atlas (clipped text from a part of it), and no two glyphs share
  // one, so a vertex inside a fallback glyph's rectangle belongs to a
  // stand-in.
  struct Rect {
    float u0, v0, u1, v1;
  };
  std::array<Rect, kStyleCount> rects{};
  int count = 0;
  for (const ImFont* font : impl_->fonts) {
    const ImFontGlyph* g = font->FallbackGlyph;
    if (g != nullptr && g->Visible) rects[static_cast<size_t>(count++)] = {g->U0, g->V0, g->U1, g->V1};
  }
  int vertices = 0;
  for (int l = 0; l < draw_data.CmdListsCount; ++l) {
    for (const ImDrawVert& v : draw_data.CmdLists[l]->VtxBuffer) {
      for (int r = 0; r < count; ++r) {
        const Rect& f = rects[static_cast<size_t>(r)];
        if (v.uv.x >= f.u0 && v.uv.x <= f.u1 && v.uv.y >= f.v0 && v.uv.y <= f.v1) {
          ++vertices;
          break;
        }
      }
    }
  }
  return vertices / 4;  // four corners a glyph
}

Resolution TextLayer::resolve(std::string_view piece, Style style) const {
  const Impl& m = *impl_;
  const int st = index_of(style);
  const int family = family_of(st);
  Resolution r;
  if (auto it = m.slot_by_text.find(piece); it != m.slot_by_text.end()) {
    const Impl::Slot& slot = m.slots[static_cast<size_t>(it->second)];
    r.shown = static_cast<ImWchar>(kFirstSlot + static_cast<char32_t>(it->second));
    if (!(slot.styles_done & (1u << st)) || !slot.pieces[static_cast<size_t>(family)]) return r;
    const auto& [kind, pieces] = *slot.pieces[static_cast<size_t>(family)];
    r.kind = kind;
    if (!pieces.empty()) r.font = m.source(pieces.front().source).name();
    return r;
  }
  if (piece.empty()) return r;
  const auto d = detail::decode_utf8(piece, 0);
  if (d.code_point > 0xFFFF) return r;
  r.shown = static_cast<ImWchar>(d.code_point);
  if (!m.styles[static_cast<size_t>(st)].done.test(d.code_point)) return r;
  const auto& map = m.placements[static_cast<size_t>(family)];
  const auto it = map.find(d.code_point);
  if (it == map.end()) {
    // ASCII control characters, ImGui's own business: line breaks and tabs
    // move the pen, the others show its fallback glyph.
    const char32_t c = d.code_point;
    r.kind = c == '\n' || c == '\r' || c == '\t' ? Resolution::Kind::Invisible : Resolution::Kind::Replacement;
    return r;
  }
  r.kind = it->second.kind;
  if (it->second.piece.source >= 0) r.font = m.source(it->second.piece.source).name();
  return r;
}

int TextLayer::build_count() const { return impl_->builds; }

namespace {
TextLayer* g_current = nullptr;
}

void set_current_layer(TextLayer* layer) { g_current = layer; }
TextLayer* current_layer() { return g_current; }

}  // namespace qv::text
