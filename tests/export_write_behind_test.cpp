// The text and JSON files written out by the export's write-behind thread,
// against the same files written by their writers themselves: the same
// bytes and the same error, on disks that fill up anywhere in the file,
// and when a message fails before or after the disk is full.  A file that
// fails is not put in place: the one an earlier export left stays whole.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <optional>

#include "export_internal.h"
#include "fixture.h"
#include "fixture_export.h"
#include "qv/export_.h"
#include "test_env.h"

namespace qv::export_ {
namespace {

namespace fs = std::filesystem;

struct Written {
  std::optional<std::string> error;  // the writer's, as the user reads it
  std::string bytes;

  bool operator==(const Written&) const = default;
};

void PrintTo(const Written& w, std::ostream* os) {
  *os << (w.error ? *w.error : std::string("ok")) << ", " << w.bytes.size() << " bytes";
}

enum class Format { Text, Json };

// About 2,000 messages of varied length (some texts of several kilobytes),
// so that a file takes many buffers; with `bad_at`, that message's text is
// not well-formed UTF-8.
std::vector<Message> conversation(std::optional<size_t> bad_at) {
  std::vector<Message> messages(2000);
  for (size_t i = 0; i < messages.size(); ++i) {
    Message& m = messages[i];
    m.rowid = static_cast<int64_t>(i + 1);
    m.guid = fmt::format("GUID-{}", i);
    m.is_from_me = i % 3 == 0;
    m.date = fixture::utc(2024, 1, 1 + static_cast<unsigned>(i % 28), 12, 0, static_cast<unsigned>(i % 60));
    m.text = std::string(1 + (i * 37) % (i % 50 == 0 ? 6000 : 300), static_cast<char>('a' + i % 26));
  }
  if (bad_at) messages[*bad_at].text = "cut \xE2\x82";
  return messages;
}

// What an earlier export left at the file's name.
constexpr std::string_view kEarlier = "an earlier export\n";

class WriteBehindTest : public ::testing::Test {
 protected:
  void SetUp() override { env_.set("TZ", "UTC0"); }

  Written write(Format format, const std::vector<Message>& messages, std::optional<rlim_t> limit, bool behind) {
    Chat chat;
    chat.rowid = 3;
    chat.guid = "chat";
    const AttachmentLinks links;
    const ChatExport view{chat, messages, links, "Me", "Phone", fixture::utc(2024, 3, 1)};
    const fs::path path = tmp_ / "messages";
    fixture::write_bytes(path, fixture::to_bytes(kEarlier));
    std::optional<detail::WriteBehindScope> scope;
    if (behind) scope.emplace();
    std::optional<fixture::ScopedFileSizeLimit> small_disk;
    if (limit) small_disk.emplace(*limit);
    const auto r = format == Format::Json ? write_json(view, path) : write_text(view, path);
    small_disk.reset();
    Written w;
    if (!r) w.error = r.error().describe();
    w.bytes = fixture::read_text(path);
    return w;
  }

  fixture::ScopedEnv env_;
  fixture::TempDir tmp_;
};

TEST_F(WriteBehindTest, SameBytesAndErrorsAsWritingInPlace) {
  for (const std::optional<size_t> bad_at : {std::optional<size_t>(), std::optional<size_t>(1200)}) {
    const auto messages = conversation(bad_at);
    for (const Format format : {Format::Text, Format::Json}) {
      if (format == Format::Text && bad_at) continue;  // the text export takes any bytes
      const std::string what = fmt::format("{}, bad message {}", format == Format::Json ? "json" : "text",
                                           bad_at ? std::to_string(*bad_at) : "none");
      // The whole file, as written without a bad message.
      const Written whole = write(format, conversation(std::nullopt), std::nullopt, false);
      ASSERT_FALSE(whole.error) << what;
      const rlim_t size = whole.bytes.size();
      ASSERT_GT(size, 200'000u) << what;
      const Written unlimited = write(format, messages, std::nullopt, false);
      EXPECT_EQ(unlimited.error.has_value(), bad_at.has_value()) << what;
      EXPECT_EQ(write(format, messages, std::nullopt, true), unlimited) << what;
      const rlim_t limits[] = {0, 100, 8191, 8192, 8193, size / 2, size - 20'000, size - 5'000, size - 1, size};
      for (const rlim_t limit : limits) {
        SCOPED_TRACE(fmt::format("{}, disk full at {}", what, limit));
        const Written in_place = write(format, messages, limit, false);
        EXPECT_EQ(write(format, messages, limit, true), in_place);
        EXPECT_EQ(in_place.error.has_value(), limit < size || bad_at.has_value());
        EXPECT_EQ(in_place.bytes, in_place.error ? std::string(kEarlier) : whole.bytes);
      }
    }
  }
}

}  // namespace
}  // namespace qv::export_
