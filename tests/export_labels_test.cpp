// The shared export texts: status, group events, reactions, dates, service
// names, folder names and the search predicate.
#include <gtest/gtest.h>

#include <filesystem>

#include "export_internal.h"
#include "qv/export_.h"
#include "qv/unicode.h"
#include "fixture_export.h"
#include "test_env.h"

namespace qv::export_ {
namespace {

Timestamp utc(int64_t y, unsigned mo, unsigned d, unsigned h = 0, unsigned mi = 0, unsigned s = 0, uint32_t ns = 0) {
  return *Timestamp::from_civil(y, mo, d, h, mi, s, ns);
}

Handle alice() { return fixture::handle(1, "+15550100", "Alice", Service::IMessage); }

// Leaves is_from_me unset, so a text that names an actor takes it from the handle. own() does the
// reverse: it sets no sender, and the name must come from the label the caller passes.
Message received_from(Handle h) {
  Message m;
  m.sender = std::move(h);
  return m;
}

Message own() {
  Message m;
  m.is_from_me = true;
  return m;
}

// An error beats everything, then a retraction date. After that own messages go by read,
// delivered, sent, in that order, and received ones only tell Sent from Received.
TEST(StatusLabel, FirstRuleThatAppliesWins) {
  struct Case {
    const char* name;
    bool from_me, read, delivered, sent;
    int64_t error;
    bool retracted;
    std::string_view want;
  };
  // Rows set more flags than their label needs, because the order is under test: with all four
  // flags on, error 1 gives Failed and error 0 gives Unsent or Read, depending on the retraction.
  const Case cases[] = {
      {"own failed and read", true, true, true, true, 1, false, "Failed"},
      {"unsent with error", true, false, false, false, 5, true, "Failed"},
      {"unsent read", true, true, true, true, 0, true, "Unsent"},
      {"own read", true, true, true, true, 0, false, "Read"},
      {"own delivered", true, false, true, true, 0, false, "Delivered"},
      {"own sent", true, false, false, true, 0, false, "Sent"},
      {"own without flags", true, false, false, false, 0, false, ""},
      {"received with sent flag", false, true, true, true, 0, false, "Sent"},
      {"received read", false, true, true, false, 0, false, "Received"},
      {"received without flags", false, false, false, false, 0, false, "Received"},
  };
  for (const Case& c : cases) {
    Message m;
    m.is_from_me = c.from_me;
    m.is_read = c.read;
    m.is_delivered = c.delivered;
    m.is_sent = c.sent;
    m.error = c.error;
    if (c.retracted) m.date_retracted = utc(2024, 1, 1);
    EXPECT_EQ(status_label(m), c.want) << c.name;
  }
}

TEST(DescribeGroupEvent, NamesOnlyTheActor) {
  struct Case {
    int64_t item_type, action;
    std::optional<std::string> want;
  };
  // nullopt means no text for that pair. For item type 1 the action picks the verb: 0 adds, 1
  // removes, and 2 has no text.
  const Case cases[] = {
      {1, 0, "Alice added a participant"},  {1, 1, "Alice removed a participant"}, {1, 2, std::nullopt},
      {2, 7, "Alice named the conversation"}, {3, 0, "Alice left the conversation"}, {4, 1, "Alice shared a location"},
      {0, 0, std::nullopt},                  {5, 0, std::nullopt},                  {-1, 0, std::nullopt},
  };
  for (const Case& c : cases) {
    Message m = received_from(alice());
    m.item_type = c.item_type;
    m.group_action_type = c.action;
    EXPECT_EQ(describe_group_event(m, "Me"), c.want) << c.item_type << "/" << c.action;
  }
  Message mine = own();
  mine.item_type = 1;
  EXPECT_EQ(describe_group_event(mine, "Me"), "Me added a participant");
  EXPECT_EQ(describe_group_event(mine, "Ann"), "Ann added a participant");
  Message unknown;
  unknown.item_type = 3;
  EXPECT_EQ(describe_group_event(unknown, "Me"), "Unknown left the conversation");
}

using fixture::reaction;

TEST(FormatReactions, JoinsStandingReactionsInOrder) {
  EXPECT_EQ(format_reactions({}), "");
  // The third argument of reaction() marks a removal. The fourth carries the emoji itself, which
  // replaces the kind's name in the text.
  const std::vector<Reaction> two = {reaction("love", "Me"), reaction("emoji", "Alice", false, "\xF0\x9F\x91\x8D")};
  EXPECT_EQ(format_reactions(two), "Me love; Alice \xF0\x9F\x91\x8D");
  EXPECT_EQ(format_reactions(std::vector{reaction("emoji", "Bob")}), "Bob emoji");
  EXPECT_EQ(format_reactions(std::vector{reaction("like", "Bob", false, "x")}), "Bob like");
  EXPECT_EQ(format_reactions(std::vector{reaction("love", "Bob", true), reaction("like", "Al", true)}), "");
}

TEST(FormatReactions, ReactionTakenBackLaterIsLeftOut) {
  // Alice loved, then took it back: the love row stays in the database.
  EXPECT_EQ(format_reactions(std::vector{reaction("love", "Alice"), reaction("love", "Alice", true)}), "");
  // A removal only takes back the same kind by the same sender.
  EXPECT_EQ(format_reactions(std::vector{reaction("love", "Alice"), reaction("like", "Alice", true),
                                         reaction("love", "Bob", true)}),
            "Alice love");
  // A removal before the reaction does not take it back; loving again after
  // taking back shows one love.
  EXPECT_EQ(format_reactions(std::vector{reaction("love", "Alice", true), reaction("love", "Alice")}), "Alice love");
  EXPECT_EQ(format_reactions(std::vector{reaction("love", "Alice"), reaction("love", "Alice", true),
                                         reaction("love", "Alice"), reaction("laugh", "Me")}),
            "Alice love; Me laugh");
}

TEST(DateTexts, AbsentDateGivesEmptyText) {
  EXPECT_EQ(format_local_time(std::nullopt), "");
  EXPECT_EQ(format_utc_time(std::nullopt), "");
}

TEST(DateTexts, UtcTextHasNoFraction) {
  // The fraction is cut, not rounded: rounding 59.999999999 up would carry all the way to
  // 2024-03-10T00:00:00Z.
  EXPECT_EQ(format_utc_time(utc(2024, 3, 9, 23, 59, 59, 999'999'999)), "2024-03-09T23:59:59Z");
  EXPECT_EQ(format_utc_time(utc(2001, 1, 1)), "2001-01-01T00:00:00Z");
  // Years that do not take four digits go through the library and match it.
  const Timestamp far = utc(12000, 6, 1, 1, 2, 3);
  EXPECT_EQ(format_utc_time(far), format_utc(far, "%Y-%m-%dT%H:%M:%SZ"));
  const Timestamp early = utc(999, 12, 31, 23, 0, 0);
  EXPECT_EQ(format_utc_time(early), format_utc(early, "%Y-%m-%dT%H:%M:%SZ"));
}

// Local texts, with and without the per-export offset cache: both must read
// exactly as the C library's local time.
class LocalTime : public ::testing::TestWithParam<bool> {
 protected:
  // With the parameter true, each call opens its own scope, which ends on return. Offsets
  // therefore never carry over to the next call, and a test may change TZ between two calls.
  std::string local(const Timestamp& t) {
    if (!GetParam()) return format_local_time(t);
    detail::LocalTimeScope scope;
    return format_local_time(t);
  }
  fixture::ScopedEnv env_;
};

// POSIX zone strings give the hours to add to local time to reach UTC, so JST-9 is nine hours
// ahead and 23:59:59 becomes 08:59:59 on the 10th. EST5 is five behind, giving 18:59:59.
TEST_P(LocalTime, JustBeforeMidnightUtcFallsOnTheNextLocalDayEastOfUtc) {
  env_.set("TZ", "JST-9");
  EXPECT_EQ(local(utc(2024, 3, 9, 23, 59, 59)), "2024-03-10 08:59:59");
  env_.set("TZ", "UTC0");
  EXPECT_EQ(local(utc(2024, 3, 9, 23, 59, 59)), "2024-03-09 23:59:59");
  env_.set("TZ", "EST5EDT,M3.2.0,M11.1.0");
  EXPECT_EQ(local(utc(2024, 3, 9, 23, 59, 59)), "2024-03-09 18:59:59");
}

TEST_P(LocalTime, FollowsDaylightSavingChanges) {
  env_.set("TZ", "EST5EDT,M3.2.0,M11.1.0");
  // Spring forward on 2024-03-10 at 07:00 UTC: 01:59:59 EST, then 03:00 EDT.
  EXPECT_EQ(local(utc(2024, 3, 10, 6, 59, 59)), "2024-03-10 01:59:59");
  EXPECT_EQ(local(utc(2024, 3, 10, 7, 0, 0)), "2024-03-10 03:00:00");
  // Fall back on 2024-11-03 at 06:00 UTC: 01:30 happens twice.
  EXPECT_EQ(local(utc(2024, 11, 3, 5, 30, 0)), "2024-11-03 01:30:00");
  // 05:30 minus four hours and 06:30 minus five both read 01:30, so the text alone does not tell
  // the two instants apart.
  EXPECT_EQ(local(utc(2024, 11, 3, 6, 30, 0)), "2024-11-03 01:30:00");
  EXPECT_EQ(local(utc(2024, 7, 1, 12, 0, 0)), "2024-07-01 08:00:00");
}

INSTANTIATE_TEST_SUITE_P(CachedAndPlain, LocalTime, ::testing::Bool());

TEST(LocalTimeCache, MatchesTheLibraryAcrossZonesAndChanges) {
  fixture::ScopedEnv env;
  const char* zones[] = {"EST5EDT,M3.2.0,M11.1.0", "CET-1CEST,M3.5.0,M10.5.0/3", "IST-5:30", "NPT-5:45",
                         "LHST-10:30LHDT-11,M10.1.0,M4.1.0", "UTC0", "<-0330>3:30<-0230>,M3.2.0,M11.1.0"};
  for (const char* zone : zones) {
    env.set("TZ", zone);
    // Opened after TZ is set and closed before the next zone, since kept offsets hold for one zone
    // only.
    detail::LocalTimeScope scope;
    // Every 7 minutes 13 seconds through 2024, both changes of each zone
    // included, plus far and odd instants.
    for (int64_t t = utc(2024, 1, 1).unix_seconds(); t < utc(2025, 1, 1).unix_seconds(); t += 433) {
      // 433 seconds is less than an eighth of an hour, so every hour of the year is hit at least
      // eight times, at shifting minutes.
      const Timestamp ts = *Timestamp::from_unix(t);
      ASSERT_EQ(format_local_time(ts), format_local(ts, "%Y-%m-%d %H:%M:%S")) << zone << " at " << t;
    }
    // The second before 1970 is -1 and the 2038 instant is 2^31, one past a signed 32-bit count.
    // Years 999 and 10000 lack four digits in UTC, yet the first already reads 1000 east of UTC
    // and the second still reads 9999 west of it.
    for (const Timestamp& ts : {utc(1900, 1, 1), utc(1969, 12, 31, 23, 59, 59), utc(2038, 1, 19, 3, 14, 8),
                                utc(5169, 1, 1), utc(999, 12, 31, 23, 59, 59), utc(10000, 1, 1)}) {
      EXPECT_EQ(format_local_time(ts), format_local(ts, "%Y-%m-%d %H:%M:%S")) << zone;
    }
    // One look at the zone per hour, not per message.
    EXPECT_GT(scope.cache().hours_examined(), 24u * 300u);
    // 2024 has 8,784 hours, so the limit of 8,818 leaves room for the six extra instants but not
    // for a look per text, of which there are about 73,000.
    EXPECT_LE(scope.cache().hours_examined(), 24u * 367u + 10u);
  }
}

// A day is answered from the cache's day table only once all its hours are
// known; the second walk reads from that table.  Days with a change of
// offset (a half-hour one at Lord Howe) and days before 1970 must read as
// the library's.
TEST(LocalTimeCache, SecondLookAtADayMatchesTooBefore1970AndOnChangeDays) {
  fixture::ScopedEnv env;
  for (const char* zone : {"America/New_York", "Australia/Lord_Howe", "EST5EDT,M3.2.0,M11.1.0"}) {
    env.set("TZ", zone);
    detail::LocalTimeScope scope;
    // The scope stays open over both passes. Opened inside this loop, it would start empty on the
    // second pass, which could then not read what the first had stored.
    for (int pass = 0; pass < 2; ++pass) {
      // The first range crosses 1970-01-01, where the count of seconds stops being negative. The
      // other two hold the 2023 changes: New York on 12 March and 5 November, Lord Howe on 2 April
      // and 1 October.
      for (const auto& [from, to] : {std::pair{utc(1968, 1, 1), utc(1970, 1, 2)}, std::pair{utc(2023, 3, 1), utc(2023, 4, 10)},
                                     std::pair{utc(2023, 9, 25), utc(2023, 11, 10)}}) {
        // A step of 599 seconds lands in every hour at least six times, so the first pass leaves
        // no hour inside a range unexamined, which the day table depends on.
        for (int64_t t = from.unix_seconds(); t < to.unix_seconds(); t += 599) {
          const Timestamp ts = *Timestamp::from_unix(t);
          ASSERT_EQ(format_local_time(ts), format_local(ts, "%Y-%m-%d %H:%M:%S")) << zone << " at " << t;
        }
      }
    }
  }
}

TEST(LocalTimeCache, ZoneWithLeapSecondsStillMatches) {
  if (!std::filesystem::exists("/usr/share/zoneinfo/right/UTC")) GTEST_SKIP() << "no leap-second zones here";
  fixture::ScopedEnv env;
  // In such a zone the library counts leap seconds in the time value, so local time differs from
  // UTC by odd seconds. An offset kept in whole minutes would show up as a mismatch.
  env.set("TZ", "right/UTC");
  detail::LocalTimeScope scope;
  for (const Timestamp& ts : {utc(2016, 12, 31, 23, 59, 59), utc(2017, 1, 1, 0, 0, 0), utc(2024, 6, 1, 12, 0, 0)}) {
    EXPECT_EQ(format_local_time(ts), format_local(ts, "%Y-%m-%d %H:%M:%S"));
  }
}

TEST(ServiceLabel, ShownNames) {
  EXPECT_EQ(label(Service::IMessage), "iMessage");
  EXPECT_EQ(label(Service::Sms), "SMS");
  EXPECT_EQ(label(Service::Rcs), "RCS");
  EXPECT_EQ(label(Service::Other), "Other");
}

TEST(TextRule, SeventyTwoEqualsSigns) {
  EXPECT_EQ(text_rule(), std::string(72, '='));
}

TEST(FormatExtension, OnePerFormat) {
  EXPECT_EQ(format_extension(ExportFormat::Html), "html");
  EXPECT_EQ(format_extension(ExportFormat::Text), "txt");
  EXPECT_EQ(format_extension(ExportFormat::Csv), "csv");
  EXPECT_EQ(format_extension(ExportFormat::Json), "json");
}

Chat chat_titled(std::optional<std::string> display_name, int64_t rowid) {
  Chat c;
  c.rowid = rowid;
  c.display_name = std::move(display_name);
  return c;
}

TEST(ChatFolderName, SafeTitleCutAt80BytesAndRowid) {
  EXPECT_EQ(chat_folder_name(chat_titled("Family", 42)), "Family [42]");
  EXPECT_EQ(chat_folder_name(chat_titled(std::nullopt, 7)), "file [7]");
  EXPECT_EQ(chat_folder_name(chat_titled("a/b: c?", 3)), "a_b_ c_ [3]");
  // 79 ASCII bytes and then a two-byte character across byte 80.
  const std::string long_title = std::string(79, 'x') + "\xC3\xA9" + "tail";
  // The character would end at byte 81, so it is dropped whole and 79 bytes remain. The bracketed
  // rowid is added after the cut and does not count towards the 80.
  EXPECT_EQ(chat_folder_name(chat_titled(long_title, 9)), std::string(79, 'x') + " [9]");
  // A three-byte character that ends exactly at byte 80 stays.
  const std::string fits = std::string(77, 'y') + "\xE2\x82\xAC" + "z";
  // 77 + 3 is exactly 80, so the limit is inclusive; the z at byte 81 is dropped.
  EXPECT_EQ(chat_folder_name(chat_titled(fits, 10)), std::string(77, 'y') + "\xE2\x82\xAC [10]");
  // The title from participants when there is no display name.
  Chat people = chat_titled(std::nullopt, 5);
  people.participants = {alice(), fixture::handle(2, "bob@example.com")};
  EXPECT_EQ(chat_folder_name(people), "Alice, bob@example.com [5]");
  EXPECT_EQ(chat_folder_name(chat_titled("Same", 1)), "Same [1]");
  EXPECT_EQ(chat_folder_name(chat_titled("Same", 2)), "Same [2]");
  EXPECT_EQ(chat_folder_name(chat_titled("x", -4)), "x [-4]");
}

// Each needle here is in lower case already, as typed or through unicode::to_lower. What the tests
// show is that the message's side gets lowered.
TEST(MessageMatches, TextSenderLabelOrAddressWithFullLowerCasing) {
  Message m = received_from(alice());
  m.text = "Grüße aus ΑΘΗΝΑ";
  m.subject = "Subject only";
  EXPECT_FALSE(message_matches(unicode::to_lower("GRÜSSE"), "Me", m));  // lower-casing, not case folding
  EXPECT_TRUE(message_matches("grüße", "Me", m));
  EXPECT_TRUE(message_matches("αθηνα", "Me", m));
  EXPECT_TRUE(message_matches("alice", "Me", m));
  EXPECT_TRUE(message_matches("5550100", "Me", m));
  EXPECT_FALSE(message_matches("subject", "Me", m));

  Message greek = received_from(fixture::handle(3, "ODYSSEUS@EXAMPLE.COM"));
  EXPECT_TRUE(message_matches("odysseus@", "Me", greek));
  greek.text = "ΟΔΥΣΣΕΥΣ";
  EXPECT_TRUE(message_matches(unicode::to_lower("ΟΔΥΣΣΕΥΣ"), "Me", greek));
  // The last capital sigma lowers to ς and the inner ones to σ. Lowering letter by letter would
  // put σ at the end too and miss the word as it is normally typed.
  EXPECT_TRUE(message_matches("οδυσσευς", "Me", greek));  // final sigma

  Message mine = own();
  EXPECT_TRUE(message_matches("ann", "Ann", mine));
  // An own message has no sender, so the label passed in is what gets searched: Ann in the call
  // above, Me here.
  EXPECT_FALSE(message_matches("ann", "Me", mine));
  Message attachment_only = received_from(alice());
  attachment_only.attachments.push_back(fixture::attachment(1, "holiday.jpg"));
  EXPECT_FALSE(message_matches("holiday", "Me", attachment_only));
}

}  // namespace
}  // namespace qv::export_
