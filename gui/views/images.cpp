// Stand-ins until attachment pictures are decoded: no attachment has a
// thumbnail yet.
#include "views/images.h"

#include <algorithm>
#include <array>

namespace qv::views::images {

Texture::Texture(Texture&& other) noexcept : id_(other.id_), width_(other.width_), height_(other.height_) {
  other.id_ = ImTextureID{};
}
Texture& Texture::operator=(Texture&& other) noexcept {
  if (this != &other) {
    id_ = other.id_;
    width_ = other.width_;
    height_ = other.height_;
    other.id_ = ImTextureID{};
  }
  return *this;
}
Texture::~Texture() = default;

Texture Texture::upload(const DecodedImage&) { return Texture(); }

bool is_image_name(std::string_view name) {
  static constexpr std::array<std::string_view, 5> kEndings{".jpg", ".jpeg", ".png", ".gif", ".webp"};
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  return std::any_of(kEndings.begin(), kEndings.end(), [&](std::string_view ending) {
    if (name.size() < ending.size()) return false;
    const std::string_view tail = name.substr(name.size() - ending.size());
    return std::equal(tail.begin(), tail.end(), ending.begin(), [&](char a, char b) { return lower(a) == b; });
  });
}

std::optional<Bytes> read_attachment_bytes(const backup::Backup*, const Attachment&) { return std::nullopt; }

std::optional<DecodedImage> decode_image(std::span<const uint8_t>, int) { return std::nullopt; }

ImVec2 thumbnail_draw_size(int width, int height) {
  constexpr float kMaxPoints = 260.0f;
  const float w = static_cast<float>(width);
  const float h = static_cast<float>(height);
  const float longer = std::max(w, h);
  const float scale = longer > 0.0f ? std::min(kMaxPoints / longer, 1.0f) : 1.0f;
  return ImVec2(w * scale, h * scale);
}

const Texture* ThumbnailCache::lookup(const backup::Backup*, const Attachment&) { return nullptr; }

}  // namespace qv::views::images
