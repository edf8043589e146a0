/*
 * Opens fonts with FreeType, draws their glyphs as premultiplied RGBA images, shapes sequences
 * with HarfBuzz, and joins and packs the images for the atlas. Both ways of opening end in the
 * same check, so a source that is handed out has its Unicode map selected and either outlines or a
 * fixed size. Drawing sets the size of the source's one FT_Face and overwrites its glyph slot, so
 * pixels are copied out at once and calls on one source must not overlap. Pixels stay
 * premultiplied through resizing and joining; only the final packing divides the alpha out.
 */
#include "text/font_source.h"

#include <hb.h>

#include <algorithm>
#include <cmath>
#include <fstream>

namespace qv::text::detail {
namespace {

// Weights of the source samples that cover each destination sample when
// n_src samples are resized to n_dst by averaging (a box filter): a
// 109-pixel emoji becomes a 15-pixel one without losing thin strokes.
struct Tap {
  int index;
  float weight;
};

// Destination sample i covers the source from i * ratio to (i + 1) * ratio, and each source sample
// weighs as much as it overlaps that span. From 3 samples to 2, sample 0 covers 0 to 1.5: overlaps
// 1 and 0.5 become weights 2/3 and 1/3.
std::vector<std::vector<Tap>> box_taps(int n_src, int n_dst) {
  std::vector<std::vector<Tap>> taps(static_cast<size_t>(n_dst));
  const double ratio = static_cast<double>(n_src) / n_dst;
  for (int i = 0; i < n_dst; ++i) {
    const double start = i * ratio;
    const double end = (i + 1) * ratio;
    double total = 0;
    for (int k = static_cast<int>(std::floor(start)); k < std::min<double>(std::ceil(end), n_src); ++k) {
      const double w = std::min<double>(end, k + 1) - std::max<double>(start, k);
      if (w <= 0) continue;
      taps[static_cast<size_t>(i)].push_back({k, static_cast<float>(w)});
      total += w;
    }
    // Weights must sum to 1, or a flat area would change its brightness.
    for (auto& t : taps[static_cast<size_t>(i)]) t.weight = static_cast<float>(t.weight / total);
  }
  return taps;
}

// Premultiplied pixels resized to w x h.
std::vector<uint8_t> resize(const std::vector<uint8_t>& src, int sw, int sh, int w, int h) {
  // Works in two passes, columns first and then rows. The middle result stays in floats so that
  // values are rounded once. Premultiplied input keeps the colour of transparent pixels from
  // bleeding into the edges.
  const auto tx = box_taps(sw, w);
  const auto ty = box_taps(sh, h);
  std::vector<float> rows(static_cast<size_t>(w) * sh * 4, 0.0f);
  for (int y = 0; y < sh; ++y)
    for (int x = 0; x < w; ++x)
      for (const Tap& t : tx[static_cast<size_t>(x)])
        for (int c = 0; c < 4; ++c)
          rows[(static_cast<size_t>(y) * w + x) * 4 + c] +=
              t.weight * src[(static_cast<size_t>(y) * sw + t.index) * 4 + c];
  std::vector<uint8_t> out(static_cast<size_t>(w) * h * 4);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      for (int c = 0; c < 4; ++c) {
        float v = 0;
        for (const Tap& t : ty[static_cast<size_t>(y)])
          v += t.weight * rows[(static_cast<size_t>(t.index) * w + x) * 4 + c];
        out[(static_cast<size_t>(y) * w + x) * 4 + c] =
            static_cast<uint8_t>(std::clamp(std::lround(v), 0L, 255L));
      }
  return out;
}

}  // namespace

std::unique_ptr<FontSource> FontSource::open(FT_Library library, const platform::FontFile& file,
                                             std::string name) {
  std::unique_ptr<FontSource> s(new FontSource());
  s->file_ = file;
  s->name_ = std::move(name);
  if (FT_New_Face(library, file.path.c_str(), file.face_index, &s->face_) != 0) {
    s->face_ = nullptr;
    return nullptr;
  }
  if (!s->finish_open()) return nullptr;
  return s;
}

std::unique_ptr<FontSource> FontSource::open_memory(FT_Library library, std::vector<uint8_t> bytes,
                                                    std::string name) {
  std::unique_ptr<FontSource> s(new FontSource());
  s->name_ = std::move(name);
  // FreeType reads this buffer in place for as long as the face lives, so the bytes move into the
  // source before the face is opened and must not change afterwards.
  s->bytes_ = std::move(bytes);
  // There is no file behind this source; the flag makes bytes() return the buffer instead of
  // trying to read one.
  s->bytes_read_ = true;
  if (FT_New_Memory_Face(library, s->bytes_.data(), static_cast<FT_Long>(s->bytes_.size()), 0, &s->face_) != 0) {
    s->face_ = nullptr;
    return nullptr;
  }
  if (!s->finish_open()) return nullptr;
  return s;
}

bool FontSource::finish_open() {
  // The atlas builder needs the Unicode map; a bitmap font needs a size.
  if (FT_Select_Charmap(face_, FT_ENCODING_UNICODE) != 0) return false;
  if (!FT_IS_SCALABLE(face_) && face_->num_fixed_sizes == 0) return false;
  // A font with fixed sizes only counts as colour even when its glyphs are monochrome, which sends
  // it to render and not to the atlas builder.
  colour_ = FT_HAS_COLOR(face_) || !FT_IS_SCALABLE(face_);
  return true;
}

FontSource::~FontSource() {
  if (shaper_ != nullptr) hb_font_destroy(shaper_);
  // The FT_Library must still be alive here, which is why the text layer clears its sources before
  // it calls FT_Done_FreeType.
  if (face_ != nullptr) FT_Done_Face(face_);
}

bool FontSource::is_scalable() const { return FT_IS_SCALABLE(face_); }

unsigned FontSource::glyph_index(char32_t cp) const { return FT_Get_Char_Index(face_, cp); }

std::span<const uint8_t> FontSource::bytes() {
  if (!bytes_read_) {
    // Set before the attempt, so a failed read is not tried again and later calls return the same
    // empty span.
    bytes_read_ = true;
    std::ifstream in(file_.path, std::ios::binary | std::ios::ate);
    const std::streamoff size = in ? static_cast<std::streamoff>(in.tellg()) : -1;
    if (size > 0) {
      bytes_.resize(static_cast<size_t>(size));
      in.seekg(0);
      // A partial read is dropped whole: callers test for empty and would take a cut-off font for
      // a good one.
      if (!in.read(reinterpret_cast<char*>(bytes_.data()), size)) bytes_.clear();
    }
  }
  return bytes_;
}

float FontSource::em_for_line_height(float size) const {
  // The descender is negative below the baseline, so the difference is the full height. With
  // ascender 1900, descender -500 and 2048 units per em, a line height of 15 gives an em of 15 *
  // 2048 / 2400 = 12.8.
  const float height = static_cast<float>(face_->ascender - face_->descender);
  if (!FT_IS_SCALABLE(face_) || height <= 0) return size;
  return size * static_cast<float>(face_->units_per_EM) / height;
}

float FontSource::line_height_for_em(float em) const {
  const float height = static_cast<float>(face_->ascender - face_->descender);
  if (!FT_IS_SCALABLE(face_) || face_->units_per_EM == 0) return em;
  return em * height / static_cast<float>(face_->units_per_EM);
}

std::optional<GlyphImage> FontSource::render(unsigned glyph, float em) const {
  float scale = 1.0f;
  if (FT_IS_SCALABLE(face_)) {
    // FreeType takes 1/64 points, and at 72 dpi a point is a pixel: an em of 12.8 is passed as
    // 819.
    if (FT_Set_Char_Size(face_, 0, static_cast<FT_F26Dot6>(std::lround(em * 64)), 72, 72) != 0)
      return std::nullopt;
  } else {
    // A bitmap font has a few fixed sizes: draw the largest, scale it down.
    int best = 0;
    for (int i = 1; i < face_->num_fixed_sizes; ++i)
      if (face_->available_sizes[i].y_ppem > face_->available_sizes[best].y_ppem) best = i;
    if (FT_Select_Size(face_, best) != 0) return std::nullopt;
    // y_ppem is in 1/64 pixels too: 6976 means 109.
    const float ppem = static_cast<float>(face_->available_sizes[best].y_ppem) / 64.0f;
    if (ppem <= 0) return std::nullopt;
    scale = em / ppem;
  }
  FT_Int32 flags = FT_LOAD_DEFAULT | FT_LOAD_TARGET_LIGHT;
  if (FT_HAS_COLOR(face_)) flags |= FT_LOAD_COLOR;
  if (FT_Load_Glyph(face_, glyph, flags) != 0) return std::nullopt;
  FT_GlyphSlot slot = face_->glyph;
  if (slot->format != FT_GLYPH_FORMAT_BITMAP && FT_Render_Glyph(slot, FT_RENDER_MODE_NORMAL) != 0)
    return std::nullopt;

  const FT_Bitmap& bm = slot->bitmap;
  GlyphImage img;
  img.width = static_cast<int>(bm.width);
  img.height = static_cast<int>(bm.rows);
  img.left = slot->bitmap_left;
  img.top = slot->bitmap_top;
  img.advance = static_cast<float>(slot->advance.x) / 64.0f;
  img.colored = bm.pixel_mode == FT_PIXEL_MODE_BGRA;
  img.rgba.resize(static_cast<size_t>(img.width) * img.height * 4);
  const int pitch = bm.pitch < 0 ? -bm.pitch : bm.pitch;
  for (int y = 0; y < img.height; ++y) {
    // With a negative pitch the bottom row is stored first, so rows are read from the end: of
    // three rows, y 0 reads stored row 2.
    const uint8_t* row = bm.buffer + static_cast<ptrdiff_t>(bm.pitch >= 0 ? y : img.height - 1 - y) * pitch;
    uint8_t* out = img.rgba.data() + static_cast<size_t>(y) * img.width * 4;
    for (int x = 0; x < img.width; ++x, out += 4) {
      switch (bm.pixel_mode) {
        // Coverage in all four channels is premultiplied white.
        case FT_PIXEL_MODE_GRAY: out[0] = out[1] = out[2] = out[3] = row[x]; break;
        case FT_PIXEL_MODE_MONO:
          // Eight pixels share a byte, leftmost in the top bit: x 10 tests mask 0x20 of byte 1.
          out[0] = out[1] = out[2] = out[3] = (row[x >> 3] & (0x80 >> (x & 7))) ? 255 : 0;
          break;
        case FT_PIXEL_MODE_BGRA:  // already premultiplied
          out[0] = row[x * 4 + 2];
          out[1] = row[x * 4 + 1];
          out[2] = row[x * 4 + 0];
          out[3] = row[x * 4 + 3];
          break;
        default: return std::nullopt;
      }
    }
  }
  if (scale != 1.0f) {
    if (img.width > 0 && img.height > 0) {
      const int w = std::max(1, static_cast<int>(std::lround(img.width * scale)));
      const int h = std::max(1, static_cast<int>(std::lround(img.height * scale)));
      img.rgba = resize(img.rgba, img.width, img.height, w, h);
      img.width = w;
      img.height = h;
    }
    // Done for empty images too, so that a blank glyph still moves the pen by the scaled distance.
    img.left = static_cast<int>(std::lround(img.left * scale));
    img.top = static_cast<int>(std::lround(img.top * scale));
    img.advance *= scale;
  }
  return img;
}

std::vector<unsigned> FontSource::shape(std::span<const char32_t> sequence) const {
  if (shaper_ == nullptr) {
    // A source opened from memory has no path and cannot be shaped; the caller then draws the
    // characters one by one.
    if (file_.path.empty()) return {};
    hb_blob_t* blob = hb_blob_create_from_file_or_fail(file_.path.c_str());
    if (blob == nullptr) return {};
    hb_face_t* face = hb_face_create(blob, static_cast<unsigned>(file_.face_index));
    // Drops only this function's reference: the face holds its own to the blob, as the font does
    // to the face.
    hb_blob_destroy(blob);
    shaper_ = hb_font_create(face);
    hb_face_destroy(face);
  }
  hb_buffer_t* buf = hb_buffer_create();
  hb_buffer_add_utf32(buf, reinterpret_cast<const uint32_t*>(sequence.data()),
                      static_cast<int>(sequence.size()), 0, static_cast<int>(sequence.size()));
  hb_buffer_guess_segment_properties(buf);
  hb_shape(shaper_, buf, nullptr, 0);
  unsigned count = 0;
  const hb_glyph_info_t* info = hb_buffer_get_glyph_infos(buf, &count);
  std::vector<unsigned> glyphs;
  glyphs.reserve(count);
  // After shaping, codepoint holds a glyph index of the font, 0 where it has no glyph. Positions
  // are not used, so the HarfBuzz font needs no size.
  for (unsigned i = 0; i < count; ++i) glyphs.push_back(info[i].codepoint);
  hb_buffer_destroy(buf);
  return glyphs;
}

GlyphImage join_images(std::span<const GlyphImage> pieces) {
  if (pieces.size() == 1) return pieces[0];
  GlyphImage out;
  // Bounds of all pieces, pen positions rounded to whole pixels.
  float pen = 0;
  int x0 = 0, x1 = 0, top = 0, bottom = 0;
  bool any = false;
  std::vector<int> at;
  for (const GlyphImage& p : pieces) {
    // Blank pieces get an entry as well, because the drawing loop below pairs at[i] with
    // pieces[i].
    at.push_back(static_cast<int>(std::lround(pen)) + p.left);
    pen += p.advance;
    out.colored = out.colored || p.colored;
    if (p.width == 0 || p.height == 0) continue;
    const int px0 = at.back(), px1 = at.back() + p.width, pt = p.top, pb = p.top - p.height;
    // The first visible piece sets the bounds outright; merging it with the initial zeros would
    // stretch the image to the pen origin.
    if (!any) { x0 = px0; x1 = px1; top = pt; bottom = pb; any = true; continue; }
    x0 = std::min(x0, px0); x1 = std::max(x1, px1);
    top = std::max(top, pt); bottom = std::min(bottom, pb);
  }
  out.advance = pen;
  if (!any) return out;
  out.left = x0;
  out.top = top;
  out.width = x1 - x0;
  out.height = top - bottom;
  out.rgba.assign(static_cast<size_t>(out.width) * out.height * 4, 0);
  for (size_t i = 0; i < pieces.size(); ++i) {
    const GlyphImage& p = pieces[i];
    for (int y = 0; y < p.height; ++y)
      for (int x = 0; x < p.width; ++x) {
        const uint8_t* s = &p.rgba[(static_cast<size_t>(y) * p.width + x) * 4];
        uint8_t* d = &out.rgba[(static_cast<size_t>(top - p.top + y) * out.width + (at[i] - x0 + x)) * 4];
        const int keep = 255 - s[3];
        // Premultiplied "over", with 127 added to round the division. Alpha 128 on an opaque pixel
        // gives 128 + (255 * 127 + 127) / 255 = 255.
        for (int c = 0; c < 4; ++c) d[c] = static_cast<uint8_t>(s[c] + (d[c] * keep + 127) / 255);
      }
  }
  return out;
}

std::vector<uint32_t> atlas_pixels(const GlyphImage& image) {
  std::vector<uint32_t> out(static_cast<size_t>(image.width) * image.height);
  for (size_t i = 0; i < out.size(); ++i) {
    const uint8_t* p = &image.rgba[i * 4];
    const uint32_t a = p[3];
    // Fully transparent pixels stay 0, which also keeps the division below from dividing by zero.
    if (a == 0) continue;
    // Undoes the premultiplying with rounding: 64 at alpha 128 gives (64 * 255 + 64) / 128 = 128.
    // The cap keeps a colour above its alpha from spilling into the next channel's bits.
    const auto straight = [a](uint32_t c) { return std::min<uint32_t>(255, (c * 255 + a / 2) / a); };
    out[i] = straight(p[0]) | (straight(p[1]) << 8) | (straight(p[2]) << 16) | (a << 24);
  }
  return out;
}

}  // namespace qv::text::detail
