// Stored files whose length on disk is far beyond anything a phone holds,
// made at no cost as sparse files: reading one whole, copying the device
// databases out of the backup, and decrypting the catalogue.  None of them
// may size an allocation by that length, nor start a copy the temporary
// folder has no room for; a file that a truthful Size bounds reads as
// before.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/statvfs.h>

#include <fmt/format.h>

#include "fixture.h"
#include "fixture_addressbook.h"
#include "fixture_read_check.h"
#include "fixture_sms.h"
#include "qv/addressbook.h"
#include "qv/backup.h"
#include "qv/calls.h"
#include "qv/messages.h"

// The fixture specs are written with designated initializers that name only
// what a test cares about; g++ 12 warns about the fields left out.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace fs = std::filesystem;
using namespace qv;
using fixture::FileSpec;
using fixture::stored_file;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

namespace {

std::string describe(const auto& r) { return r ? "ok" : r.error().describe(); }

fs::path stored_path(const fs::path& folder, const std::string& domain, const std::string& path) {
  const std::string id = fixture::file_id_for(domain, path);
  return folder / id.substr(0, 2) / id;
}

// A length no temporary folder here has room for, and never less than
// 200 GiB: more than any allocation can take.
uint64_t huge_length(const fs::path& temp) {
  struct statvfs vfs {};
  uint64_t free = 0;
  if (::statvfs(temp.c_str(), &vfs) == 0) free = static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize;
  return std::max<uint64_t>(uint64_t{200} << 30, (free + (uint64_t{1} << 30)) / 16 * 16);
}

class LargeStoredFiles : public fixture::PlainAndEncrypted {
 protected:
  // read_file of the stored file of `domain`/`path` (see read_checked).
  Result<Bytes> read_whole(const fs::path& folder, const std::string& domain, const std::string& path,
                           uint64_t limit = backup::kMaxReadBytes) {
    return read_checked<Bytes>(folder, [&](backup::Backup& b) -> Result<Bytes> {
      auto entry = backup::find_file(b, domain, path);
      if (!entry || !*entry) return fail(CoreError::other("not in the catalogue"));
      return backup::read_file(b, **entry, limit);
    });
  }
  uint64_t huge() { return huge_length(temp_root_.program_temp()); }
};

INSTANTIATE_TEST_SUITE_P(PlainAndEncrypted, LargeStoredFiles, ::testing::Bool(), fixture::plain_or_encrypted_name);

TEST_P(LargeStoredFiles, ReadingWholeRefusesWhatCouldExceedTheLimitBeforeReadingIt) {
  const std::string picture = "Library/SMS/Attachments/0a/00/IMG_0001.JPG";
  const std::string blank = "Library/SMS/Attachments/0b/00/IMG_0002.JPG";
  const Bytes photo(5000, 0x4A);
  const fs::path folder = write({stored_file("MediaDomain", picture, photo), stored_file("MediaDomain", blank, {})});
  // The photo's Size stays 5000; the blank one's is 0, which bounds nothing.
  fixture::extend_sparse(stored_path(folder, "MediaDomain", picture), huge());
  fixture::extend_sparse(stored_path(folder, "MediaDomain", blank), huge());

  struct Case {
    std::string path;
    bool size_bounds_it;  // only an encrypted file is cut at its Size
  };
  for (const Case& c : {Case{picture, encrypted()}, Case{blank, false}}) {
    SCOPED_TRACE(c.path);
    auto r = read_whole(folder, "MediaDomain", c.path);
    if (c.size_bounds_it) {
      EXPECT_EQ(describe(r), "ok");
      EXPECT_EQ(r.value_or(Bytes{}), photo);
    } else {
      EXPECT_EQ(describe(r),
                fmt::format("io error at {}: too large to read into memory (more than {} bytes)",
                            stored_path(folder, "MediaDomain", c.path).string(), backup::kMaxReadBytes));
    }
  }
}

TEST_P(LargeStoredFiles, ReadingWholeTakesAFileUpToTheLimitItIsGiven) {
  const Bytes note(100, 'n');
  const fs::path folder = write({stored_file("HomeDomain", "Library/Notes/note.txt", note)});
  for (const uint64_t limit : {uint64_t{100}, uint64_t{99}}) {
    auto r = read_whole(folder, "HomeDomain", "Library/Notes/note.txt", limit);
    if (limit == 100) {
      EXPECT_EQ(r.value_or(Bytes{}), note);
    } else {
      EXPECT_THAT(describe(r), HasSubstr(": too large to read into memory (more than 99 bytes)"));
    }
  }
}

// The message database, the address book and the call history, each
// stored with a huge hole after its real bytes.  An encrypted copy stops at
// the catalogue's Size and the data is all there; a plain copy would have
// to write the whole length, so it is not begun.
TEST_P(LargeStoredFiles, DatabaseCopiesStopAtTheirSizeOrAreNotBegun) {
  fixture::SmsDb sms;
  const int64_t ann = sms.add_handle("+15550100001");
  const int64_t chat = sms.add_chat({.identifier = "+15550100001", .participants = {ann}});
  sms.add_message(chat, {.guid = "G1", .text = "Hi", .date = 700000000, .handle_id = ann});
  const fs::path folder = write({
      sms.file_spec(),
      fixture::address_book_file(fixture::address_book_bytes({{.first = "Ann", .phones = {"+1 555 010 0001"}}})),
      fixture::call_history_file(fixture::call_history_bytes({{.address = "5550100001", .date = 7.0e8}})),
  });
  const uint64_t length = huge();
  fixture::extend_sparse(stored_path(folder, "HomeDomain", "Library/SMS/sms.db"), length);
  fixture::extend_sparse(stored_path(folder, "HomeDomain", "Library/AddressBook/AddressBook.sqlitedb"), length);
  fixture::extend_sparse(stored_path(folder, "HomeDomain", "Library/CallHistoryDB/CallHistory.storedata"), length);

  auto book = read_checked<AddressBook>(folder, [](backup::Backup& b) { return addressbook::load_address_book(b); });
  auto calls = read_checked<std::vector<CallRecord>>(folder, [](backup::Backup& b) {
    return calls::read_call_history(b, AddressBook{});
  });
  // A plain backup's message database is read in place, where the hole
  // after the database costs nothing.
  auto chats = read_checked<std::vector<Chat>>(folder, [](backup::Backup& b) -> Result<std::vector<Chat>> {
    auto db = messages::open_message_database(b, AddressBook{});
    if (!db) return fail(db.error());
    return messages::list_chats(*db);
  });
  ASSERT_EQ(describe(chats), "ok");
  ASSERT_EQ(chats->size(), 1u);
  EXPECT_EQ(chats->front().participants.front().id, "+15550100001");

  if (encrypted()) {
    ASSERT_EQ(describe(book), "ok");
    ASSERT_EQ(book->contacts.size(), 1u);
    EXPECT_EQ(book->contacts.front().first, "Ann");
    ASSERT_EQ(describe(calls), "ok");
    ASSERT_EQ(calls->size(), 1u);
    EXPECT_EQ(calls->front().address, "5550100001");
  } else {
    const std::string room = fmt::format("needs {} bytes and the folder has", length);
    EXPECT_THAT(describe(book), AllOf(StartsWith("io error at "), HasSubstr("quorvel-ab-"), HasSubstr(room)));
    EXPECT_THAT(describe(calls), AllOf(StartsWith("io error at "), HasSubstr("quorvel-calls-"), HasSubstr(room)));
  }
}

// An encrypted message database whose Size bounds nothing (0) and whose
// stored file is huge: the decrypted copy could not fit, so it is not
// begun and the database does not open.
TEST_P(LargeStoredFiles, AnEncryptedDatabaseWithoutSizeThatCannotFitIsNotCopied) {
  if (!encrypted()) GTEST_SKIP() << "a plain message database is read in place";
  // Size 0 in the catalogue: an empty database entry, whose stored file is
  // then given the huge length.
  fixture::SmsDb sms;
  FileSpec empty = sms.file_spec();
  empty.contents = {};
  const fs::path folder = write({empty});
  const uint64_t length = huge();
  fixture::extend_sparse(stored_path(folder, "HomeDomain", "Library/SMS/sms.db"), length);

  auto opened = read_checked<bool>(folder, [](backup::Backup& b) -> Result<bool> {
    auto db = messages::open_message_database(b, AddressBook{});
    if (!db) return fail(db.error());
    return true;
  });
  EXPECT_THAT(describe(opened), AllOf(StartsWith("io error at "), HasSubstr("quorvel-sms-"),
                                      HasSubstr(fmt::format("needs {} bytes and the folder has", length))));
}

// The catalogue itself, with a hole after its real bytes.  In place (plain)
// the hole costs nothing; decrypted, a catalogue that cannot fit the
// temporary folder is refused before anything is written, and one that
// fits is decrypted a piece at a time into a catalogue that works.
TEST_P(LargeStoredFiles, TheCatalogueIsDecryptedAPieceAtATimeAndOnlyWhenItFits) {
  const fs::path folder = write({stored_file("HomeDomain", "Library/Notes/note.txt", fixture::to_bytes("a note"))});
  const auto password = encrypted() ? std::optional<std::string_view>(kPassword) : std::nullopt;
  const fs::path catalogue = folder / "Manifest.db";
  const uint64_t real = fs::file_size(catalogue);

  // Several pieces longer, and still room for it.
  fixture::extend_sparse(catalogue, real + (uint64_t{9} << 20));
  {
    const std::string before = fixture::folder_digest(folder);
    auto b = backup::open_backup(folder, password);
    ASSERT_EQ(describe(b), "ok");
    auto note = backup::find_file(*b, "HomeDomain", "Library/Notes/note.txt");
    ASSERT_TRUE(note && *note) << describe(note);
    EXPECT_EQ(backup::read_file(*b, **note).value_or(Bytes{}), fixture::to_bytes("a note"));
    EXPECT_EQ(fixture::folder_digest(folder), before);
  }
  EXPECT_THAT(temp_root_.leftovers(), IsEmpty());

  const uint64_t length = huge();
  fixture::extend_sparse(catalogue, length);
  const std::string before = fixture::folder_digest(folder);
  auto b = backup::open_backup(folder, password);
  if (encrypted()) {
    EXPECT_THAT(describe(b), AllOf(StartsWith("io error at "), HasSubstr("Manifest.db: "),
                                   HasSubstr(fmt::format("needs {} bytes and the folder has", length))));
  } else {
    EXPECT_EQ(describe(b), "ok");
  }
  b = fail(CoreError::other("closed"));
  EXPECT_THAT(temp_root_.leftovers(), IsEmpty());
  EXPECT_EQ(fixture::folder_digest(folder), before);
}

}  // namespace
