// views/images.h: attachment pictures on screen: the thumbnails of the
// conversation pane and the picture of the image viewer window.
//
// Everything here runs on the UI thread.  Pictures come from a backup,
// which may be damaged or hostile: nothing here trusts their headers.
#pragma once

#include <imgui.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "qv/backup.h"
#include "qv/messages.h"

namespace qv::views::images {

// A decoded picture: RGBA, 8 bits per channel, not premultiplied, rows top
// to bottom.
struct DecodedImage {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> pixels;  // width * height * 4
};

// A picture handed to the toolkit (a GPU texture in the program, a stand-in
// in the headless tests), released when dropped.
class Texture {
 public:
  Texture() = default;
  Texture(Texture&& other) noexcept;
  Texture& operator=(Texture&& other) noexcept;
  Texture(const Texture&) = delete;
  Texture& operator=(const Texture&) = delete;
  ~Texture();

  // Registers `image` with the toolkit.
  static Texture upload(const DecodedImage& image);

  ImTextureID id() const { return id_; }
  int width() const { return width_; }
  int height() const { return height_; }

 private:
  ImTextureID id_{};
  int width_ = 0;
  int height_ = 0;
};

// Whether a file name counts as a picture name: it ends, ASCII case aside,
// in ".jpg", ".jpeg", ".png", ".gif" or ".webp".
bool is_image_name(std::string_view name);

// The attachment's file as stored in the backup (decrypted), or nothing:
// no backup, no device path, not in the catalogue, unreadable.
std::optional<Bytes> read_attachment_bytes(const backup::Backup* backup, const Attachment& attachment);

// Decodes JPEG, PNG, GIF or WebP content, turns it upright by its EXIF
// orientation and shrinks it so neither edge exceeds `max_edge`; nothing
// when it does not decode.
std::optional<DecodedImage> decode_image(std::span<const uint8_t> bytes, int max_edge);

// The size in points a thumbnail of `width` x `height` pixels is drawn at:
// its longer edge at most 260 points, never enlarged.
ImVec2 thumbnail_draw_size(int width, int height);

// Thumbnail textures of the loaded conversation's attachments, by
// attachment ROWID.  Emptied whenever a backup is opened or another
// conversation is loaded.
class ThumbnailCache {
 public:
  // The thumbnail of `attachment` (longer edge at most 520 pixels), read and
  // decoded the first time it is asked for; nullptr when it has none.  A
  // failure is remembered: nothing is read again for that attachment.
  const Texture* lookup(const backup::Backup* backup, const Attachment& attachment);
};

// The picture shown enlarged in the image viewer window.
struct ImageViewer {
  Texture texture;        // longer edge at most 2400 pixels
  Attachment attachment;  // a copy of the one shown
  Bytes bytes;            // the file as read from the backup, not decoded
};

}  // namespace qv::views::images
