// images.cpp: textures, reading attachment files, the thumbnail cache and
// the sizes pictures are drawn at.  Decoding is in image_decode.cpp.
#include "views/images.h"

#include <imgui.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <thread>
#include <utility>

#include "qv/unicode.h"
#include "qv/work.h"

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

std::expected<Bytes, PictureReadFailure> read_attachment_bytes(const backup::Backup* backup,
                                                               const Attachment& attachment) {
  const PictureReadFailure missing{};
  if (backup == nullptr || !attachment.device_path) return std::unexpected(missing);
  const std::string relative = qv::messages::attachment_relative_path(*attachment.device_path);
  auto entry = backup::find_file(*backup, "MediaDomain", relative);
  if (!entry || !*entry) return std::unexpected(missing);
  // Both sizes are the backup's word: the catalogue's, and the stored
  // file's (a sparse file may claim any size).  Neither is read into
  // memory when it is larger than any picture.
  uint64_t size = (*entry)->size;
  std::error_code ec;
  const std::filesystem::path stored = backup::resolve_file_path(*backup, (*entry)->file_id);
  if (std::filesystem::is_regular_file(std::filesystem::symlink_status(stored, ec))) {
    const uintmax_t on_disk = std::filesystem::file_size(stored, ec);
    if (!ec) size = std::max<uint64_t>(size, on_disk);
  }
  if (size > kMaxPictureFileBytes) return std::unexpected(PictureReadFailure{PictureReadFailure::Kind::TooLarge, size});
  auto bytes = backup::read_file(*backup, **entry);
  if (!bytes) return std::unexpected(missing);
  return std::move(*bytes);
}

// ---- Sizes ----------------------------------------------------------------------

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

namespace {

constexpr int kThumbnailEdge = 520;

// The bytes of an attachment worth decoding for a thumbnail, or nothing.
std::optional<Bytes> thumbnail_bytes(const backup::Backup* backup, const Attachment& attachment) {
  if (!is_image_name(attachment.filename)) return std::nullopt;
  auto bytes = read_attachment_bytes(backup, attachment);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

// What decoding `bytes` may hold in memory at once: the file and the
// decoder's buffers as its header states them.
uint64_t decode_cost(const Bytes& bytes) {
  const auto header = read_picture_header(bytes);
  return bytes.size() + (header ? header->decode_bytes : 0);
}

// A picture whose decode may take more than a quarter of the cap is never
// decoded ahead; four decodes started ahead then hold no more than the
// budget keeps for them.  Fewer than four where fewer decodes may run at
// all (DecodeBudget::most_ahead): on two cores, four decodes ahead would be
// twice what the budget allows beside the UI thread.
constexpr uint64_t kAloneCost = kMaxDecodeBytes / 4;
constexpr size_t kMostStarted = 4;

}  // namespace

// ---- The decodes beside the UI thread -------------------------------------------

bool DecodeBudget::take(uint64_t cost, bool ahead) {
  std::lock_guard lock(mutex_);
  const size_t most = ahead ? most_ahead() : most_decodes_;
  const uint64_t room = ahead ? kMaxDecodeBytes / 2 : kMaxDecodeBytes;
  if (running_ >= most || cost > room || bytes_ > room - cost) return false;
  ++running_;
  bytes_ += cost;
  return true;
}

void DecodeBudget::give_back(uint64_t cost) {
  std::lock_guard lock(mutex_);
  --running_;
  bytes_ -= cost;
}

size_t DecodeBudget::running() const {
  std::lock_guard lock(mutex_);
  return running_;
}

uint64_t DecodeBudget::bytes() const {
  std::lock_guard lock(mutex_);
  return bytes_;
}

size_t DecodeBudget::most_ahead() const { return std::min(kMostStarted, most_decodes_); }

DecodeBudget& decode_budget() {
  // Made once, never destroyed: decodes may end after static objects go.
  static DecodeBudget* const budget = new DecodeBudget(std::min<size_t>(work::most_workers(), 8));
  return *budget;
}

// A decode beside the UI thread: what it reads, what it gives, and its
// share of the budget.  The share goes back as soon as the decode ends (its
// file and its decoder's buffers are gone then; the picture is small), so
// that the next picture of a batch may start at once; a decode dropped
// before it began gives it back when it goes.
struct ThumbnailCache::Decode {
  explicit Decode(Bytes b) : bytes(std::move(b)) {}
  ~Decode() { give_back(); }
  Decode(const Decode&) = delete;
  Decode& operator=(const Decode&) = delete;

  Bytes bytes;
  std::optional<DecodedImage> picture;
  std::optional<uint64_t> room;
  const std::thread::id asker = std::this_thread::get_id();
  bool beside = false;  // it ran on another thread than the one that made it

  bool take_room(uint64_t cost, bool ahead) {
    if (decode_budget().take(cost, ahead)) room = cost;
    return room.has_value();
  }
  void give_back() {
    if (room) decode_budget().give_back(*room);
    room.reset();
  }
  void run() {
    beside = std::this_thread::get_id() != asker;
    // Thrown or not, what the decode held is let go here.
    struct Ended {
      Decode& d;
      ~Ended() {
        d.bytes = Bytes();
        d.give_back();
      }
    } ended{*this};
    picture = decode_image(bytes, kThumbnailEdge);
  }
};

const Texture* ThumbnailCache::lookup(const backup::Backup* backup, const Attachment& attachment) {
  const int frame = current_frame();
  if (auto it = entries_.find(attachment.rowid); it != entries_.end()) {
    Entry& e = it->second;
    if (!e.texture) return nullptr;
    e.frame = frame;
    lru_.splice(lru_.begin(), lru_, e.recent);
    return &*e.texture;
  }
  if (started_.contains(attachment.rowid)) return finish_started(attachment.rowid, frame);
  std::optional<DecodedImage> picture;
  if (auto bytes = thumbnail_bytes(backup, attachment)) {
    ++decoded_here_;
    picture = decode_image(*bytes, kThumbnailEdge);
  }
  return store(attachment.rowid, std::move(picture), frame);
}

const Texture* ThumbnailCache::keep(int64_t rowid, Decode& decode, int frame) {
  if (!decode.beside) ++decoded_here_;
  return store(rowid, std::move(decode.picture), frame);
}

const Texture* ThumbnailCache::store(int64_t rowid, std::optional<DecodedImage> picture, int frame) {
  Entry& e = entries_[rowid];
  if (!picture) return nullptr;
  e.texture = Texture::upload(*picture, fmt::format("att-{}", rowid));
  e.frame = frame;
  lru_.push_front(rowid);
  e.recent = lru_.begin();
  bytes_ += e.texture->pixel_bytes();
  evict(frame);
  return &*e.texture;
}

void ThumbnailCache::prefetch(const backup::Backup* backup, std::span<const Attachment* const> attachments) {
  // Decodes that the budget admits run beside this thread.  A picture it
  // does not admit waits for the decodes of this batch to end, the oldest
  // first, each giving its room back as it ends; when none of them is left
  // and it is still not admitted (those of other caches, or its size), it
  // is decoded here.  So the batch runs as many at a time as the budget
  // allows, to its end, and this frame holds at most the budget's memory
  // and one picture's more.
  const int frame = current_frame();
  struct Job {
    const Attachment* attachment;
    std::shared_ptr<Decode> decode;
    work::Handle handle;  // none: decoded here
  };
  std::vector<Job> jobs;
  size_t oldest = 0;  // of the jobs, the first that may still be running
  work::Group group;
  std::vector<int64_t> started;
  for (const Attachment* a : attachments) {
    if (entries_.contains(a->rowid)) continue;
    if (started_.contains(a->rowid)) {
      started.push_back(a->rowid);
      continue;
    }
    std::optional<Bytes> bytes = thumbnail_bytes(backup, *a);
    if (!bytes) {
      store(a->rowid, std::nullopt, frame);
      continue;
    }
    const uint64_t cost = decode_cost(*bytes);
    auto decode = std::make_shared<Decode>(std::move(*bytes));
    bool admitted = decode->take_room(cost, false);
    for (; !admitted && oldest < jobs.size(); ++oldest) {
      // Run here when no worker has begun it.
      (void)jobs[oldest].handle.wait();
      admitted = decode->take_room(cost, false);
    }
    work::Handle handle;
    if (admitted) {
      handle = group.run([decode] { decode->run(); });
    } else {
      decode->run();
    }
    jobs.push_back(Job{a, std::move(decode), std::move(handle)});
  }
  // What a decode threw (no memory for it) leaves its picture out, as a
  // failed decode does.
  (void)group.wait();
  for (Job& job : jobs) keep(job.attachment->rowid, *job.decode, frame);
  // Those started earlier ran alongside.
  for (int64_t rowid : started) finish_started(rowid, frame);
}

// ---- Decodes started ahead ------------------------------------------------------

struct ThumbnailCache::Started {
  std::shared_ptr<Decode> decode;
  work::Handle handle;
};

ThumbnailCache::ThumbnailCache(ThumbnailCache&& other) noexcept
    : budget_(other.budget_),
      bytes_(std::exchange(other.bytes_, 0)),
      decoded_here_(std::exchange(other.decoded_here_, 0)),
      entries_(std::move(other.entries_)),
      lru_(std::move(other.lru_)),
      started_(std::move(other.started_)),
      not_ahead_(std::move(other.not_ahead_)),
      ahead_(std::move(other.ahead_)) {
  other.entries_.clear();
  other.lru_.clear();
  other.started_.clear();
  other.not_ahead_.clear();
}

ThumbnailCache& ThumbnailCache::operator=(ThumbnailCache&& other) noexcept {
  if (this != &other) {
    leave_started();
    budget_ = other.budget_;
    bytes_ = std::exchange(other.bytes_, 0);
    decoded_here_ = std::exchange(other.decoded_here_, 0);
    entries_ = std::move(other.entries_);
    lru_ = std::move(other.lru_);
    started_ = std::move(other.started_);
    not_ahead_ = std::move(other.not_ahead_);
    ahead_ = std::move(other.ahead_);
    other.entries_.clear();
    other.lru_.clear();
    other.started_.clear();
    other.not_ahead_.clear();
  }
  return *this;
}

ThumbnailCache::~ThumbnailCache() { leave_started(); }

void ThumbnailCache::leave_started() {
  // Those not begun are dropped; those running end on their own, holding
  // their share of the budget until then.
  if (ahead_) ahead_->leave();
  ahead_.reset();
  started_.clear();
}

const Texture* ThumbnailCache::finish_started(int64_t rowid, int frame) {
  auto it = started_.find(rowid);
  const std::shared_ptr<Started> job = std::move(it->second);
  started_.erase(it);
  // Decoded here when no worker began it.
  (void)job->handle.wait();
  return keep(rowid, *job->decode, frame);
}

void ThumbnailCache::start(const backup::Backup* backup, std::span<const Attachment* const> attachments) {
  const int frame = current_frame();
  std::vector<int64_t> done;
  for (const auto& [rowid, job] : started_) {
    if (job->handle.done()) done.push_back(rowid);
  }
  for (int64_t rowid : done) finish_started(rowid, frame);
  for (const Attachment* a : attachments) {
    if (started_.size() >= decode_budget().most_ahead()) break;
    if (entries_.contains(a->rowid) || started_.contains(a->rowid) || not_ahead_.contains(a->rowid)) continue;
    std::optional<Bytes> bytes = thumbnail_bytes(backup, *a);
    if (!bytes) {
      store(a->rowid, std::nullopt, frame);
      continue;
    }
    const uint64_t cost = decode_cost(*bytes);
    if (cost > kAloneCost) {
      not_ahead_.insert(a->rowid);
      continue;
    }
    auto job = std::make_shared<Started>(Started{std::make_shared<Decode>(std::move(*bytes)), work::Handle()});
    // No room: the picture is decoded when it comes into view, as without
    // this (those of other conversations may still hold it).
    if (!job->decode->take_room(cost, true)) break;
    if (!ahead_) ahead_ = std::make_unique<work::Group>();
    job->handle = ahead_->run([d = job->decode] { d->run(); });
    started_.emplace(a->rowid, std::move(job));
  }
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
