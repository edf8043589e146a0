// Stand-ins until attachment pictures are decoded: no attachment has a
// thumbnail yet.
#include "views/images.h"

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

bool is_image_name(std::string_view) { return false; }

std::optional<Bytes> read_attachment_bytes(const backup::Backup*, const Attachment&) { return std::nullopt; }

std::optional<DecodedImage> decode_image(std::span<const uint8_t>, int) { return std::nullopt; }

ImVec2 thumbnail_draw_size(int width, int height) {
  return ImVec2(static_cast<float>(width), static_cast<float>(height));
}

const Texture* ThumbnailCache::lookup(const backup::Backup*, const Attachment&) { return nullptr; }

}  // namespace qv::views::images
