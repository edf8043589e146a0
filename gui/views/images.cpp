// images.cpp: textures, reading attachment files, the thumbnail cache and
// the sizes pictures are drawn at.  Decoding is in image_decode.cpp.
#include "views/images.h"

#include <imgui.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>

#include "qv/unicode.h"

namespace qv::views::images {
namespace {

TextureHooks& hooks() {
  static TextureHooks h;
  return h;
}

// Stand-in ids: distinct, never null, never the font atlas's.
ImTextureID stand_in_id() {
  static uintptr_t next = 0x10000;
  return reinterpret_cast<ImTextureID>(next++);
}

// The frame lookups are stamped with; -1 outside any ImGui frame, where no
// entry is protected from eviction.
int current_frame() { return ImGui::GetCurrentContext() != nullptr ? ImGui::GetFrameCount() : -1; }

}  // namespace

// ---- Textures -----------------------------------------------------------------

void set_texture_hooks(TextureHooks h) { hooks() = std::move(h); }

Texture::Texture(Texture&& other) noexcept : id_(other.id_), width_(other.width_), height_(other.height_) {
  other.id_ = ImTextureID{};
}

Texture& Texture::operator=(Texture&& other) noexcept {
  if (this != &other) {
    release();
    id_ = other.id_;
    width_ = other.width_;
    height_ = other.height_;
    other.id_ = ImTextureID{};
  }
  return *this;
}

Texture::~Texture() { release(); }

void Texture::release() {
  if (id_ != ImTextureID{} && hooks().release) hooks().release(id_);
  id_ = ImTextureID{};
}

Texture Texture::upload(const DecodedImage& image, std::string_view name) {
  Texture t;
  t.id_ = hooks().upload ? hooks().upload(name, image) : stand_in_id();
  t.width_ = image.width;
  t.height_ = image.height;
  return t;
}

// ---- Names and reading --------------------------------------------------------

// is_image_name and viewer_file_name: page_files.cpp, with the other names
// of files the pages write.

std::optional<Bytes> read_attachment_bytes(const backup::Backup* backup, const Attachment& attachment) {
  if (backup == nullptr || !attachment.device_path) return std::nullopt;
  const std::string relative = qv::messages::attachment_relative_path(*attachment.device_path);
  auto entry = backup::find_file(*backup, "MediaDomain", relative);
  if (!entry || !*entry) return std::nullopt;
  auto bytes = backup::read_file(*backup, **entry);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

// ---- Sizes ----------------------------------------------------------------------

PixelSize fitted_size(int width, int height, int max_edge) {
  if (width <= max_edge && height <= max_edge) return {width, height};
  const double scale = std::min(static_cast<double>(max_edge) / width, static_cast<double>(max_edge) / height);
  auto edge = [scale](int e) { return std::max(1, static_cast<int>(std::lround(e * scale))); };
  return {edge(width), edge(height)};
}

ImVec2 thumbnail_draw_size(int width, int height) {
  constexpr float kMaxPoints = 260.0f;
  const float w = static_cast<float>(width);
  const float h = static_cast<float>(height);
  const float longer = std::max(w, h);
  const float scale = longer > 0.0f ? std::min(kMaxPoints / longer, 1.0f) : 1.0f;
  return ImVec2(w * scale, h * scale);
}

ImVec2 viewer_draw_size(int width, int height, ImVec2 available) {
  const float w = static_cast<float>(width);
  const float h = static_cast<float>(height);
  // fmin takes the other ratio when one is not a number (0 / 0).
  float scale = std::fmin(available.x / w, available.y / h);
  scale = std::fmin(scale, 1.0f);
  if (!(scale > 0.0f)) scale = 0.0f;  // a negative space, or no number at all
  return ImVec2(w * scale, h * scale);
}

// ---- Thumbnails -------------------------------------------------------------------

const Texture* ThumbnailCache::lookup(const backup::Backup* backup, const Attachment& attachment) {
  const int frame = current_frame();
  if (auto it = entries_.find(attachment.rowid); it != entries_.end()) {
    Entry& e = it->second;
    if (!e.texture) return nullptr;
    e.frame = frame;
    lru_.splice(lru_.begin(), lru_, e.recent);
    return &*e.texture;
  }

  constexpr int kThumbnailEdge = 520;
  std::optional<DecodedImage> picture;
  if (is_image_name(attachment.filename)) {
    if (auto bytes = read_attachment_bytes(backup, attachment)) picture = decode_image(*bytes, kThumbnailEdge);
  }
  Entry& e = entries_[attachment.rowid];
  if (!picture) return nullptr;
  e.texture = Texture::upload(*picture, fmt::format("att-{}", attachment.rowid));
  e.frame = frame;
  lru_.push_front(attachment.rowid);
  e.recent = lru_.begin();
  bytes_ += e.texture->pixel_bytes();
  evict(frame);
  return &*e.texture;
}

void ThumbnailCache::evict(int frame) {
  while (bytes_ > budget_ && !lru_.empty()) {
    const auto victim = entries_.find(lru_.back());
    // Everything from here on was drawn in this frame: kept until the next.
    if (frame >= 0 && victim->second.frame == frame) break;
    bytes_ -= victim->second.texture->pixel_bytes();
    lru_.pop_back();
    entries_.erase(victim);
  }
}

}  // namespace qv::views::images
