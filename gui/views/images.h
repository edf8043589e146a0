// views/images.h: attachment pictures on screen: the thumbnails of the
// conversation pane and the picture of the image viewer window.
//
// Everything here runs on the UI thread, but for the thumbnails' decodes,
// which may run beside it on the program's workers (qv/work.h).  Pictures
// come from a backup,
// which may be damaged or hostile: nothing here trusts their headers.  A
// picture is read and decoded like this:
//
//   bytes --read_picture_header--> format, stored size, EXIF orientation
//         (too large: stop; nothing has been decoded)
//         --decode at the stored orientation, straight to the final size
//           (JPEG: the decoder's own 1/2, 1/4 or 1/8 first; then an area
//           average)--> --turn upright--> DecodedImage --upload--> Texture
//
// Shrinking before turning gives the same picture as turning first: an
// area average commutes with flips and quarter turns.
#pragma once

#include <imgui.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "qv/backup.h"
#include "qv/messages.h"
#include "qv/work.h"
#include "views/image_decode.h"

namespace qv::views::images {

// How textures reach the toolkit.  The window installs the OpenGL upload;
// without hooks (the headless tests and benchmarks) a texture is a stand-in
// id that holds no pixels.  `upload` gets the texture's registered name
// ("att-{}", "viewer-{}") and gives the id to draw with; `release` gets
// every id given out, once, when its Texture goes.
struct TextureHooks {
  std::function<ImTextureID(std::string_view name, const DecodedImage& image)> upload;
  std::function<void(ImTextureID id)> release;
};
// Replaces the hooks (empty hooks: the stand-in).  Textures still alive are
// released through the hooks in force when they go.
void set_texture_hooks(TextureHooks hooks);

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

  // Registers `image` with the toolkit under `name`.
  static Texture upload(const DecodedImage& image, std::string_view name = {});

  ImTextureID id() const { return id_; }
  int width() const { return width_; }
  int height() const { return height_; }
  // The bytes of its pixels (width * height * 4).
  size_t pixel_bytes() const { return static_cast<size_t>(width_) * static_cast<size_t>(height_) * 4; }

 private:
  void release();
  ImTextureID id_{};
  int width_ = 0;
  int height_ = 0;
};

// Whether a file name counts as a picture name: it ends, ASCII case aside,
// in ".jpg", ".jpeg", ".png", ".gif" or ".webp".
bool is_image_name(std::string_view name);

// Why an attachment's file gave no bytes: not in the backup (no backup, no
// device path, not in the catalogue, unreadable), or larger than any
// picture (`size`, as its catalogue record or the stored file says; nothing
// was read).
struct PictureReadFailure {
  enum class Kind { NotInBackup, TooLarge } kind = Kind::NotInBackup;
  uint64_t size = 0;
};

// The attachment's file as stored in the backup (decrypted).  A file of
// more than kMaxPictureFileBytes is refused before a byte of it is read.
std::expected<Bytes, PictureReadFailure> read_attachment_bytes(const backup::Backup* backup,
                                                               const Attachment& attachment);

// ---- Drawing ----------------------------------------------------------------

// The size in points a thumbnail of `width` x `height` pixels is drawn at:
// its longer edge at most 260 points, never enlarged.
ImVec2 thumbnail_draw_size(int width, int height);

// The size the image viewer draws a `width` x `height` texture at in the
// space `available`: scaled by the smaller of the two ratios (the height's
// when the width's is not a number), never above 1, never negative.
ImVec2 viewer_draw_size(int width, int height, ImVec2 available);

// The name "Open in default viewer" writes the picture under: the
// sanitized file name with its picture ending kept whole (only the stem is
// shortened to fit 150 bytes), or, when the name has no picture ending, the
// sanitized name followed by the ending of the picture's real format.  So
// the launcher is only ever handed a picture ending.
std::string viewer_file_name(std::string_view filename, PictureFormat format);

// ---- Thumbnails -------------------------------------------------------------

// The thumbnail decodes running beside the UI thread, in the whole program:
// those of every cache, and those of a cache already dropped (another
// conversation), until they end.  Together they hold at most one picture's
// decoding memory (kMaxDecodeBytes) and are at most one per worker (no
// more than 8); decodes started ahead of need take at most half of that
// memory and four places, fewer when fewer decodes may run at all.  A
// decode holds its room from when it is admitted until it ends.  A decode
// the budget refuses is done on the UI thread when its picture is needed,
// as without helpers.
class DecodeBudget {
 public:
  // `most_decodes`: how many decodes may hold room at once.  The program's
  // one budget (decode_budget()) allows one per worker, no more than 8;
  // tests make budgets of their own to see its limits at other counts.
  explicit DecodeBudget(size_t most_decodes) : most_decodes_(most_decodes) {}

  // Takes room for a decode of `cost` bytes; false when there is none.
  bool take(uint64_t cost, bool ahead);
  void give_back(uint64_t cost);
  size_t running() const;  // decodes holding room
  uint64_t bytes() const;  // their costs
  size_t most_decodes() const { return most_decodes_; }
  // Of those, how many may be decodes started ahead: four, or
  // most_decodes() when that is fewer.
  size_t most_ahead() const;

 private:
  const size_t most_decodes_;
  mutable std::mutex mutex_;
  size_t running_ = 0;
  uint64_t bytes_ = 0;
};
DecodeBudget& decode_budget();

// Thumbnail textures of the loaded conversation's attachments, by
// attachment ROWID.  Emptied whenever a backup is opened or another
// conversation is loaded.
//
// The textures held are kept within a budget of pixel bytes: when a new one
// takes the total above it, those drawn least recently are released (never
// one drawn in the current frame, which the caller may still be drawing
// with).  A released thumbnail is decoded again when it is next drawn.
// Failures stay remembered; they hold no pixels.
class ThumbnailCache {
 public:
  static constexpr size_t kDefaultBudgetBytes = size_t{256} << 20;

  ThumbnailCache() = default;
  explicit ThumbnailCache(size_t budget_bytes) : budget_(budget_bytes) {}
  ThumbnailCache(ThumbnailCache&& other) noexcept;
  // Decodes started and not begun are dropped; those running are left to
  // finish on their own: a new conversation never waits for the last one's
  // pictures.
  ThumbnailCache& operator=(ThumbnailCache&& other) noexcept;
  ~ThumbnailCache();

  // The thumbnail of `attachment` (longer edge at most 520 pixels), read and
  // decoded the first time it is asked for; nullptr when it has none.  A
  // failure is remembered: nothing is read again for that attachment.  The
  // pointer stays valid until the next lookup in a later frame.
  const Texture* lookup(const backup::Backup* backup, const Attachment& attachment);

  // Makes the thumbnails of `attachments` that are not looked up yet, as
  // `lookup` would, with the decodes side by side beside this thread as far
  // as the decode budget admits: the files are read here (the backup's
  // catalogue serves one thread) and every decode has ended before this
  // returns.  A batch larger than the budget admits at once goes on beside
  // as each decode ends, so it costs about as many of the slowest decode as
  // it has rounds.  A picture the budget does not admit even then is
  // decoded here.
  void prefetch(const backup::Backup* backup, std::span<const Attachment* const> attachments);

  // Starts decoding the thumbnails of `attachments` (nearest first) beside
  // this thread and returns at once: pictures the view is heading for, so
  // that `lookup` and `prefetch` find them done, or nearly, when they come
  // into view.  The files are read here.  Four decodes at a time (fewer
  // when the budget allows fewer decodes at all, see there), none
  // that may take more than a quarter of kMaxDecodeBytes (those are
  // remembered, not read again here, and wait for `prefetch`), and only
  // while the decode budget has room for decodes ahead.  Decodes that
  // finished since the last call become textures here.
  void start(const backup::Backup* backup, std::span<const Attachment* const> attachments);

  size_t pixel_bytes() const { return bytes_; }   // of the textures held
  size_t textures() const { return lru_.size(); }
  size_t failures() const { return entries_.size() - lru_.size(); }
  size_t started() const { return started_.size(); }  // decodes started and not kept yet
  // The pictures decoded on the thread that asked (by lookup, by prefetch
  // beyond what the budget admitted beside it, or for a decode started and
  // not begun when it was needed) rather than on a worker.
  size_t decoded_here() const { return decoded_here_; }

 private:
  struct Entry {
    std::optional<Texture> texture;  // nothing: the attachment has no thumbnail
    int frame = 0;                   // when it was last drawn
    std::list<int64_t>::iterator recent;  // its place in lru_ (textures only)
  };
  struct Started;  // a decode started ahead
  struct Decode;   // a decode beside the UI thread, or here when none admits it
  void evict(int frame);
  const Texture* store(int64_t rowid, std::optional<DecodedImage> picture, int frame);
  // Stores what `decode` gave, counting where it ran.
  const Texture* keep(int64_t rowid, Decode& decode, int frame);
  // Waits for the started decode of `rowid` (runs it, when no worker
  // began it) and keeps its result.
  const Texture* finish_started(int64_t rowid, int frame);
  // Drops the decodes started and not begun; leaves those running.
  void leave_started();

  size_t budget_ = kDefaultBudgetBytes;
  size_t bytes_ = 0;
  size_t decoded_here_ = 0;
  std::unordered_map<int64_t, Entry> entries_;
  std::list<int64_t> lru_;  // ROWIDs of the textures held, most recently drawn first
  std::unordered_map<int64_t, std::shared_ptr<Started>> started_;  // by attachment ROWID
  std::unordered_set<int64_t> not_ahead_;  // ROWIDs too costly to start ahead
  std::unique_ptr<work::Group> ahead_;     // the decodes started ahead
};

// The picture shown enlarged in the image viewer window.
struct ImageViewer {
  Texture texture;        // longer edge at most 2400 pixels
  Attachment attachment;  // a copy of the one shown
  Bytes bytes;            // the file as read from the backup, not decoded
};

}  // namespace qv::views::images
