/*
 * Checks how calls::read_call_history turns the rows of a call history database into CallRecords.
 * Each test describes its calls as CallSpecs, the fixture writes them into a backup on disk, and
 * the backup is opened again and read together with the contacts of its address book. The tests
 * cover sort order, name lookup, dates, addresses of odd storage kinds, rows that are dropped, and
 * the errors of missing or damaged databases. Rows are identified by rowid, so a test can tell
 * which ones came back and in what order.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>
#include <vector>

#include "fixture.h"
#include "fixture_addressbook.h"
#include "fixture_read_check.h"
#include "qv/addressbook.h"
#include "qv/backup.h"
#include "qv/calls.h"
#include "test_env.h"

namespace fs = std::filesystem;
using namespace qv;
using fixture::BackupSpec;
using fixture::CallSpec;
using fixture::SqlNull;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace {

// Stored call dates count seconds from Apple's epoch, while Timestamp::from_unix takes Unix
// seconds. Expected dates are therefore written as kApple plus the stored number.
constexpr int64_t kApple = Timestamp::kAppleEpochUnixSeconds;

// The nanoseconds count forward from the second, also before the epoch: a stored -1.5 is second -2
// plus 500,000,000 ns.
std::optional<Timestamp> unix_time(int64_t seconds, uint32_t nanos = 0) { return Timestamp::from_unix(seconds, nanos); }

// Keeps the order of the list, so one ElementsAre checks both which rows were returned and how
// they were sorted.
std::vector<int64_t> rowids(const std::vector<CallRecord>& calls) {
  std::vector<int64_t> out;
  for (const auto& c : calls) out.push_back(c.rowid);
  return out;
}

class ReadCallHistory : public fixture::PlainAndEncrypted {
 protected:
  // SQLite converts values to suit a column's declared type, for instance the text "1" to the
  // integer 1 in an INTEGER column. Tests that need a value to keep its storage kind pass false
  // for declared_types.
  fs::path write_calls(const std::vector<CallSpec>& calls, bool declared_types = true) {
    return write({fixture::call_history_file(fixture::call_history_bytes(calls, declared_types))});
  }

  // Loads the backup's address book (empty when it has none) and reads the
  // calls with it.
  Result<std::vector<CallRecord>> read(const fs::path& folder) {
    // The address book has to be loaded first, because read_call_history fills in contact names
    // while it reads.
    return read_checked<std::vector<CallRecord>>(folder, [](backup::Backup& b) {
      auto book = addressbook::load_address_book(b);
      // EXPECT and not ASSERT: the lambda returns a value, and ASSERT would need a void function.
      // A failed load is recorded here and the read goes on with an empty book.
      EXPECT_TRUE(book) << book.error().describe();
      return calls::read_call_history(b, book ? *book : AddressBook{});
    });
  }
  std::vector<CallRecord> read_ok(const fs::path& folder) { return value_or_failure(read(folder)); }
};

// Bool() supplies false and true, so each TEST_P below runs twice, once for each kind of backup.
INSTANTIATE_TEST_SUITE_P(PlainAndEncrypted, ReadCallHistory, ::testing::Bool(), fixture::plain_or_encrypted_name);

TEST_P(ReadCallHistory, NewestFirstWithTheAddressBooksNames) {
  // No call here names a pk, and the expected rowids 1 to 4 follow the order in which the calls
  // are listed.
  const fs::path folder = write({
      fixture::address_book_file(fixture::address_book_bytes({
          {.first = "Ann", .last = "Lee", .phones = {"+1 (555) 010-0101"}, .emails = {"ann@example.com"}},
          {.nickname = "Grandma", .phones = {"020 7946 0000"}},
      })),
      fixture::call_history_file(fixture::call_history_bytes({
          {.address = "5550100101", .date = 700000000.5, .duration = 61.25, .originated = 1, .answered = 1,
           .call_type = 1},
          {.address = "+44 20 7946 0000", .date = 700000100.0, .duration = 0.0, .answered = 0},
          {.address = "Ann@Example.com", .date = 699999999.0, .service_provider = "com.apple.FaceTime",
           .call_type = 8},
          {.address = "+1 555 010 0999", .date = 600000000.0},
      })),
  });
  const auto calls = read_ok(folder);
  // By date: 700000100, 700000000.5, 699999999, 600000000. ASSERT stops the test here, since the
  // lines below index into the list.
  ASSERT_THAT(rowids(calls), ElementsAre(2, 1, 3, 4));

  EXPECT_EQ(calls[0].address, "+44 20 7946 0000");
  // The book has "020 7946 0000" and the call "+44 20 7946 0000": the match has to see past the
  // country code and the leading zero.
  EXPECT_EQ(calls[0].contact_name, std::optional<std::string>("Grandma"));
  EXPECT_FALSE(calls[0].originated);
  EXPECT_FALSE(calls[0].answered);

  const CallRecord& ann = calls[1];
  EXPECT_EQ(ann.address, "5550100101");
  // The half second of 700000000.5 must survive as 500,000,000 ns.
  EXPECT_EQ(ann.date, unix_time(kApple + 700000000, 500'000'000));
  EXPECT_EQ(ann.duration, 61.25);
  EXPECT_TRUE(ann.originated);
  EXPECT_TRUE(ann.answered);
  EXPECT_EQ(ann.service_provider, "com.apple.Telephony");
  EXPECT_EQ(ann.call_type, 1);
  EXPECT_EQ(ann.contact_name, std::optional<std::string>("Ann Lee"));

  EXPECT_EQ(calls[2].contact_name, std::optional<std::string>("Ann Lee"));
  EXPECT_EQ(calls[2].service_provider, "com.apple.FaceTime");
  EXPECT_EQ(calls[2].call_type, 8);
  EXPECT_EQ(calls[3].contact_name, std::nullopt);
}

TEST_P(ReadCallHistory, DatesFromRealAndIntegerSeconds) {
  struct Case {
    fixture::SqlValue zdate;
    std::optional<Timestamp> expected;
  };
  // A stored zero means no date, whether integer or real, yet 0.5 is a date. Numbers too large for
  // a Timestamp also give no date and not an error.
  const Case cases[] = {
      {700000000.25, unix_time(kApple + 700000000, 250'000'000)},
      {int64_t{700000000}, unix_time(kApple + 700000000)},
      {-1.5, unix_time(kApple - 2, 500'000'000)},
      {0.5, unix_time(kApple, 500'000'000)},
      {int64_t{0}, std::nullopt},
      {0.0, std::nullopt},
      {SqlNull{}, std::nullopt},
      {1e300, std::nullopt},                     // beyond the date range
      {int64_t{9'000'000'000'000'000'000}, std::nullopt},
  };
  // The results must not depend on whether the column has a declared type, which can change how
  // SQLite stores a number.
  for (bool declared : {true, false}) {
    std::vector<CallSpec> specs;
    for (size_t i = 0; i < std::size(cases); ++i) {
      // The pk is the case's position plus one, so rowid - 1 leads back to the case whatever order
      // the calls are returned in.
      specs.push_back({.date = cases[i].zdate, .pk = static_cast<int64_t>(i + 1)});
    }
    const auto calls = read_ok(write_calls(specs, declared));
    // A date that cannot be used must not cost the row itself.
    ASSERT_EQ(calls.size(), std::size(cases));
    for (const auto& call : calls) {
      EXPECT_EQ(call.date, cases[call.rowid - 1].expected) << "row " << call.rowid << (declared ? "" : " untyped");
    }
  }
}

TEST_P(ReadCallHistory, ZeroSortsAmongTheNumbersAndNullLast) {
  const auto calls = read_ok(write_calls({
      {.date = 5.0, .pk = 1},
      {.date = SqlNull{}, .pk = 2},
      {.date = int64_t{0}, .pk = 3},
      {.date = int64_t{10}, .pk = 4},
      {.date = 7.5, .pk = 5},
      {.date = -3.0, .pk = 6},
  }));
  // The stored values run 10, 7.5, 5, 0, -3, NULL. Row 3 has no date once read but still sorts as
  // the number 0, ahead of -3, so the order follows the stored value and not the converted date.
  EXPECT_THAT(rowids(calls), ElementsAre(4, 5, 1, 3, 6, 2));
  EXPECT_EQ(calls[3].date, std::nullopt);
  EXPECT_EQ(calls[5].date, std::nullopt);
}

TEST_P(ReadCallHistory, AddressOfEveryKind) {
  const auto calls = read_ok(write_calls(
      {
          {.address = "+1 (555) 010-0101", .pk = 1},
          {.address = std::string("555\xff" "0101"), .pk = 2},            // text with a bad byte
          {.address = Bytes{'5', '5', 0xC3, 0x28, '1'}, .pk = 3},          // blob, bad sequence
          {.address = Bytes{'a', 0xC3, 0xA9, '@', 'x'}, .pk = 4},          // blob, valid
          {.address = int64_t{5550100101}, .pk = 5},
          {.address = 5.5, .pk = 6},
          {.address = SqlNull{}, .pk = 7},
          {.address = Bytes{0xF0, 0x9F, 0x98}, .pk = 8},                  // cut-off character
      },
      /*declared_types=*/false));
  std::map<int64_t, std::string> by_row;
  for (const auto& c : calls) by_row[c.rowid] = c.address;
  // This check has to precede the lookups: operator[] adds an empty string for a missing row,
  // which would let rows 5 to 7 pass without being there.
  EXPECT_EQ(by_row.size(), 8u);
  EXPECT_EQ(by_row[1], "+1 (555) 010-0101");
  EXPECT_EQ(by_row[2], "555\uFFFD0101");
  // 0xC3 opens a two-byte character but 0x28 cannot continue it. The first byte alone is replaced
  // and the "(" is kept.
  EXPECT_EQ(by_row[3], "55\uFFFD(1");
  EXPECT_EQ(by_row[4], "a\u00e9@x");
  // Numbers are not turned into digits: an integer or real address reads as empty, just like NULL,
  // and the row stays.
  EXPECT_EQ(by_row[5], "");
  EXPECT_EQ(by_row[6], "");
  EXPECT_EQ(by_row[7], "");
  // Three bytes of a four-byte character give one replacement mark, not three.
  EXPECT_EQ(by_row[8], "\uFFFD");
}

TEST_P(ReadCallHistory, RowsWithValuesOfTheWrongKindAreSkipped) {
  const auto calls = read_ok(write_calls(
      {
          {.date = 3.0, .originated = int64_t{2}, .pk = 1},  // counts as originated
          {.originated = 0.5, .pk = 2},
          {.originated = 1.0, .pk = 3},  // a real, even a whole one
          {.answered = 1.0, .pk = 4},
          {.call_type = std::string("1"), .pk = 5},
          {.service_provider = Bytes{'x'}, .pk = 6},
          {.service_provider = std::string("bad\xff"), .pk = 7},
          {.date = std::string("yesterday"), .pk = 8},
          {.duration = Bytes{1}, .pk = 9},
          {.pk = SqlNull{}},
          {.pk = std::string("11")},
          {.date = SqlNull{}, .duration = SqlNull{}, .originated = SqlNull{}, .answered = SqlNull{},
           .service_provider = SqlNull{}, .call_type = SqlNull{}, .pk = 12},
          {.date = 2.0, .duration = int64_t{42}, .pk = 13},
      },
      /*declared_types=*/false));
  // Rows 1 and 13 have dates 3.0 and 2.0, and row 12 has none and comes last. The other ten rows
  // are dropped without failing the read.
  ASSERT_THAT(rowids(calls), ElementsAre(1, 13, 12));
  EXPECT_TRUE(calls[0].originated);
  // An integer is accepted where a real is usual, but the reverse is not: the flags stored as 1.0
  // in rows 3 and 4 cost them their place.
  EXPECT_EQ(calls[1].duration, 42.0);
  // NULL is not a value of the wrong kind: the row is kept and its fields take their empty values.
  const CallRecord& empty = calls[2];
  EXPECT_EQ(empty.date, std::nullopt);
  EXPECT_EQ(empty.duration, 0.0);
  EXPECT_FALSE(empty.originated);
  EXPECT_FALSE(empty.answered);
  EXPECT_EQ(empty.service_provider, "");
  EXPECT_EQ(empty.call_type, 0);
}

TEST_P(ReadCallHistory, NoCallHistoryGivesAnEmptyList) {
  // A backup without a call history file is a success with no calls, unlike the next test, where
  // the file is known but its content is absent.
  EXPECT_THAT(read_ok(write({})), IsEmpty());
}

TEST_P(ReadCallHistory, StoredFileMissing) {
  auto file = fixture::call_history_file(fixture::call_history_bytes({{}}));
  file.store = false;
  auto r = read(write({file}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), CoreError::Kind::FileNotFound);
  EXPECT_EQ(r.error().describe(), "file not found in backup: HomeDomain Library/CallHistoryDB/CallHistory.storedata");
}

TEST_P(ReadCallHistory, BadDatabasesGiveTheDatabaseError) {
  struct Case {
    const char* what;
    Bytes bytes;
    const char* error;
  };
  // Must come before the cases, whose initializers create their databases in this folder.
  fixture::TempDir scratch;
  const Case cases[] = {
      {"not SQLite", fixture::to_bytes(std::string(4096, 'x')), "sqlite error: file is not a database"},
      {"no ZCALLRECORD",
       fixture::sqlite_file(scratch / "a.db", "CREATE TABLE Z_METADATA (Z_VERSION INTEGER PRIMARY KEY, Z_UUID VARCHAR);"),
       "sqlite error: no such table: ZCALLRECORD"},
      {"no ZSERVICE_PROVIDER",
       fixture::sqlite_file(scratch / "b.db",
                            "CREATE TABLE ZCALLRECORD (Z_PK INTEGER PRIMARY KEY, ZADDRESS VARCHAR, ZDATE TIMESTAMP,"
                            " ZDURATION FLOAT, ZORIGINATED INTEGER, ZANSWERED INTEGER, ZCALLTYPE INTEGER);"),
       "sqlite error: no such column: ZSERVICE_PROVIDER"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case gets a backup of its own. Opening the backup has to work even so, because the
    // error expected is the one from the call database.
    auto r = read(write({fixture::call_history_file(c.bytes)}));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), CoreError::Kind::Sqlite);
    EXPECT_EQ(r.error().describe(), c.error);
  }
}

}  // namespace
