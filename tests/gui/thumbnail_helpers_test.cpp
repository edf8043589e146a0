// The thumbnails' decodes beside the UI thread: bounded over the whole
// program however often conversations change, going on beside as long as
// a frame has pictures, and made without any helper thread when none can
// be started.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <vector>

#include "fixture.h"
#include "fixture_pictures.h"
#include "no_new_threads.h"
#include "qv/backup.h"
#include "qv/work.h"
#include "views/images.h"

namespace qv::views::images {
namespace {

namespace fs = std::filesystem;

constexpr int kPictures = 4;

// A 4032 x 3024 photo, the size a phone takes: a decode of some tens of
// milliseconds, allowed ahead of need.  Each one different.
Bytes photo(int seed, int w = 4032, int h = 3024) {
  std::vector<uint8_t> px(static_cast<size_t>(w) * h * 3);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      uint8_t* p = &px[(static_cast<size_t>(y) * w + x) * 3];
      p[0] = static_cast<uint8_t>(x * 255 / w);
      p[1] = static_cast<uint8_t>(y * 255 / h);
      p[2] = static_cast<uint8_t>(seed * 60);
    }
  }
  return fixture::encode_jpeg(px, w, h, 90);
}

std::string relative(int i) { return fmt::format("Library/SMS/Attachments/0{}/IMG_{}.JPG", i, i); }

// A plain backup holding `count` photos of `w` x `h` in MediaDomain.
fs::path write_backup(const fs::path& parent, int count = kPictures, int w = 4032, int h = 3024) {
  fixture::BackupSpec spec;
  for (int i = 0; i < count; ++i) spec.files.push_back(fixture::stored_file("MediaDomain", relative(i), photo(i, w, h)));
  return fixture::write_backup(parent, "photos", spec);
}

std::vector<Attachment> attachments(int count = kPictures) {
  std::vector<Attachment> all(count);
  for (int i = 0; i < count; ++i) {
    all[i].rowid = i + 1;
    all[i].filename = fmt::format("IMG_{}.JPG", i);
    all[i].device_path = "~/" + relative(i);
  }
  return all;
}

std::vector<const Attachment*> pointers(const std::vector<Attachment>& all) {
  std::vector<const Attachment*> p;
  for (const Attachment& a : all) p.push_back(&a);
  return p;
}

size_t threads_alive() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// Waits (bounded, against a hang) until no decode holds room.
bool decodes_ended() {
  for (int i = 0; i < 60000 && decode_budget().running() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return decode_budget().running() == 0;
}

class ThumbnailHelpers : public testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
  fixture::TempDir tmp_;
};

TEST_F(ThumbnailHelpers, SwitchingConversationsNeverPilesUpDecodes) {
  auto backup = backup::open_backup(write_backup(tmp_.path()), std::nullopt);
  ASSERT_TRUE(backup);
  const std::vector<Attachment> all = attachments();
  const std::vector<const Attachment*> heading_for = pointers(all);
  const size_t before = threads_alive();
  size_t most_threads = before;
  ThumbnailCache cache;
  // Each round a conversation is loaded, its pictures are started ahead
  // and another conversation comes before they are done.
  for (int round = 0; round < 25; ++round) {
    cache = ThumbnailCache();
    cache.start(&*backup, heading_for);
    most_threads = std::max(most_threads, threads_alive());
  }
  cache = ThumbnailCache();
  EXPECT_LE(most_threads, before + work::most_workers());
  EXPECT_TRUE(decodes_ended());
}

TEST_F(ThumbnailHelpers, DecodesOfDroppedCachesCountAgainstTheOneBudget) {
  auto backup = backup::open_backup(write_backup(tmp_.path()), std::nullopt);
  ASSERT_TRUE(backup);
  const std::vector<Attachment> all = attachments();
  const std::vector<const Attachment*> heading_for = pointers(all);
  ThumbnailCache cache;
  size_t most_running = 0;
  uint64_t most_bytes = 0;
  for (int round = 0; round < 25; ++round) {
    cache = ThumbnailCache();
    cache.start(&*backup, heading_for);
    most_running = std::max(most_running, decode_budget().running());
    most_bytes = std::max(most_bytes, decode_budget().bytes());
  }
  EXPECT_GT(most_running, 0u);
  EXPECT_LE(most_running, 4u);
  EXPECT_LE(most_bytes, kMaxDecodeBytes / 2);
  cache = ThumbnailCache();
  EXPECT_TRUE(decodes_ended());
  // What remains after them all: nothing held, and a new conversation's
  // pictures are made as ever.
  EXPECT_EQ(decode_budget().bytes(), 0u);
  cache.prefetch(&*backup, heading_for);
  EXPECT_EQ(cache.textures(), static_cast<size_t>(kPictures));
}

// A burst of new pictures in one frame, three times what the budget admits
// at once: as each decode ends the next picture starts beside this thread,
// to the end of the batch, rather than the first round beside and the rest
// here one after another.
TEST_F(ThumbnailHelpers, ABurstLargerThanTheBudgetIsDecodedBesideToItsEnd) {
  const size_t most = decode_budget().most_decodes();
  if (most < 2) GTEST_SKIP() << "a single worker: the frame's thread takes the last decode as often as not";
  const int count = static_cast<int>(3 * most);
  auto backup = backup::open_backup(write_backup(tmp_.path(), count, 1600, 1200), std::nullopt);
  ASSERT_TRUE(backup);
  const std::vector<Attachment> all = attachments(count);
  ThumbnailCache cache;
  cache.prefetch(&*backup, pointers(all));
  ASSERT_EQ(cache.textures(), static_cast<size_t>(count));
  const size_t beside = static_cast<size_t>(count) - cache.decoded_here();
  EXPECT_GT(beside, most) << cache.decoded_here() << " of " << count << " decoded on this thread";
  EXPECT_EQ(decode_budget().running(), 0u);
}

// A decode started ahead holds its room until it ends, not until the view
// takes its picture: the pictures in view then have every place.
TEST_F(ThumbnailHelpers, ADecodeStartedAheadGivesItsRoomBackWhenItEnds) {
  auto backup = backup::open_backup(write_backup(tmp_.path()), std::nullopt);
  ASSERT_TRUE(backup);
  const std::vector<Attachment> all = attachments();
  ThumbnailCache cache;
  cache.start(&*backup, pointers(all));
  ASSERT_GT(cache.started(), 0u);
  const size_t started = cache.started();
  EXPECT_TRUE(decodes_ended());
  EXPECT_EQ(cache.started(), started);  // their pictures not taken yet
  cache.prefetch(&*backup, pointers(all));
  EXPECT_EQ(cache.textures(), static_cast<size_t>(kPictures));
}

// Decodes started ahead take four places at most, and never more than the
// budget has at all: on two cores, two; the rest stay for the frame's.
TEST(DecodeBudgetLimits, DecodesAheadTakeNoMorePlacesThanDecodesMayRun) {
  struct Case {
    size_t most_decodes;
    size_t most_ahead;
  };
  for (const Case c : {Case{1, 1}, Case{2, 2}, Case{3, 3}, Case{4, 4}, Case{8, 4}}) {
    SCOPED_TRACE(fmt::format("{} decodes at once", c.most_decodes));
    DecodeBudget budget(c.most_decodes);
    size_t ahead = 0;
    while (ahead < 16 && budget.take(1, true)) ++ahead;
    EXPECT_EQ(ahead, c.most_ahead);
    size_t in_view = 0;
    while (in_view < 16 && budget.take(1, false)) ++in_view;
    EXPECT_EQ(ahead + in_view, c.most_decodes);
  }
}

TEST_F(ThumbnailHelpers, WithoutAnyThreadAFramesPicturesAreDecodedOnTheUiThread) {
  const fs::path folder = write_backup(tmp_.path());
  EXPECT_EXIT(
      {
        if (!fixture::forbid_new_threads()) std::_Exit(2);
        auto backup = backup::open_backup(folder, std::nullopt);
        if (!backup) std::_Exit(3);
        const std::vector<Attachment> all = attachments();
        ThumbnailCache cache;
        cache.start(&*backup, pointers(all));
        cache.prefetch(&*backup, pointers(all));
        std::_Exit(cache.textures() == static_cast<size_t>(kPictures) ? 0 : 4);
      },
      testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace qv::views::images
