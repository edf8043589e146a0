// fixture_read_check.h: a test suite run over backups written plain and
// encrypted (the test parameter), which reads each backup through the
// program's temporary copies and checks that the reading left no trace:
//
//   class ReadThings : public fixture::PlainAndEncrypted {};
//   INSTANTIATE_TEST_SUITE_P(PlainAndEncrypted, ReadThings, ::testing::Bool(), fixture::plain_or_encrypted_name);
//   TEST_P(ReadThings, ...) {
//     const fs::path folder = write({fixture::address_book_file(...)});
//     auto r = read_checked<AddressBook>(folder, [](backup::Backup& b) { return addressbook::load_address_book(b); });
//   }
//
// Header only: it needs GoogleTest, which only the test programs link.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fixture.h"
#include "qv/backup.h"
#include "qv/error.h"
#include "test_env.h"

namespace qv::fixture {

inline std::string plain_or_encrypted_name(const ::testing::TestParamInfo<bool>& info) {
  return info.param ? "Encrypted" : "Plain";
}

class PlainAndEncrypted : public ::testing::TestWithParam<bool> {
 protected:
  static constexpr const char* kPassword = "s3cret";

  bool encrypted() const { return GetParam(); }

  // A new backup folder holding `files`, encrypted with kPassword when the
  // parameter says so.
  std::filesystem::path write(std::vector<FileSpec> files) {
    BackupSpec spec;
    spec.files = std::move(files);
    if (encrypted()) spec.password = kPassword;
    return write_backup(tmp_.path(), fmt::format("backup-{}", ++count_), spec);
  }

  // Opens the backup, runs `read` on it and closes it again, checking on the
  // way that `read` left no copy behind, nothing else stays in the temporary
  // folder once the backup is closed, and the backup folder is unchanged.
  template <class T, class Read>
  Result<T> read_checked(const std::filesystem::path& folder, Read read) {
    const std::string before = folder_digest(folder);
    Result<T> result = fail(CoreError::other("not read"));
    {
      auto b = backup::open_backup(folder, encrypted() ? std::optional<std::string_view>(kPassword) : std::nullopt);
      if (!b) {
        ADD_FAILURE() << b.error().describe();
        return fail(b.error());
      }
      const auto leftovers_before = temp_root_.leftovers();
      result = read(*b);
      EXPECT_EQ(temp_root_.leftovers(), leftovers_before) << "a copy was left behind";
    }
    EXPECT_THAT(temp_root_.leftovers(), ::testing::IsEmpty());
    EXPECT_EQ(folder_digest(folder), before) << "the backup folder changed";
    return result;
  }

  // The value of `r`, or a failed check and an empty value.
  template <class T>
  static T value_or_failure(Result<T> r) {
    if (!r) {
      ADD_FAILURE() << r.error().describe();
      return {};
    }
    return std::move(*r);
  }

  ScopedTempRoot temp_root_;
  TempDir tmp_;
  int count_ = 0;
};

}  // namespace qv::fixture
