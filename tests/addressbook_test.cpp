/*
 * Tests the address book code on two levels. The first tests hand contacts and handles built in
 * memory to the naming, normalizing, ordering and vCard functions; the later ones put an address
 * book database into a written backup, load it with load_address_book and check the contacts and
 * the handle map that come back. Cards are compared as exact text or read back with parse_vcard,
 * which shares no code with the writer. The last test takes real databases where they are present,
 * reads them directly with SQLite and expects the loaded book to agree.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fmt/format.h>

#include <map>
#include <string>
#include <vector>

#include "fixture.h"
#include "fixture_addressbook.h"
#include "fixture_read_check.h"
#include "qv/addressbook.h"
#include "qv/backup.h"
#include "test_env.h"

namespace fs = std::filesystem;
using namespace qv;
using fixture::BackupSpec;
using fixture::MultiValueSpec;
using fixture::PersonSpec;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace {

// Spelled out here so that the missing-file error, which names the domain and then this path, is
// checked against text the loader did not supply.
constexpr const char* kAbPath = "Library/AddressBook/AddressBook.sqlitedb";

// Keeps the book's own order, so one ElementsAre on the result checks both who is listed and how
// the list is sorted.
std::vector<std::string> display_names(const AddressBook& book) {
  std::vector<std::string> out;
  for (const auto& c : book.contacts) out.push_back(addressbook::display_name(c));
  return out;
}

// Turns "no name" into a visible "(none)", so a failed comparison prints something readable and an
// empty name that was found would still differ from none.
std::string lookup(const AddressBook& book, std::string_view handle) {
  auto name = addressbook::name_for_handle(book, handle);
  return name ? std::string(*name) : "(none)";
}

// Stores the strings exactly as given, blanks included, since several tests depend on untrimmed
// fields. The rowid is not set here; a caller that needs one assigns it afterwards.
Contact contact(std::string first, std::string last, std::string organization = {},
                std::vector<std::string> phones = {}, std::vector<std::string> emails = {}) {
  Contact c;
  c.first = std::move(first);
  c.last = std::move(last);
  c.organization = std::move(organization);
  c.phones = std::move(phones);
  c.emails = std::move(emails);
  return c;
}

// ---------------------------------------------------------------------------
// Names, handles and order

TEST(DisplayName, JoinsTrimmedNamesElseOrganization) {
  struct Case {
    const char* first;
    const char* last;
    const char* organization;
    const char* expected;
  };
  // The first row shows that the organization is ignored as soon as either name part has something
  // left after trimming. In the third, the blank first name trims to nothing, and the joining
  // space has to go with it.
  const Case cases[] = {
      {"Ann", "Lee", "Acme", "Ann Lee"},
      {"  Ann ", "\tLee  ", "", "Ann Lee"},
      {"   ", "Lee", "", "Lee"},  // no leading blank
      {"Ann", "", "", "Ann"},
      {"", "", "  Apple Inc. ", "Apple Inc."},
      {" ", "\n", "   ", ""},  // a blank organization is no name
      {"\u3000Zo\u00eb\u00a0", "\u2003", "", "Zo\u00eb"},  // Unicode white space trims too
  };
  for (const auto& c : cases) {
    EXPECT_EQ(addressbook::display_name(contact(c.first, c.last, c.organization)), c.expected)
        << "first='" << c.first << "' last='" << c.last << "'";
  }
}

// A handle with an "@" is treated as an email and keeps its shape apart from trimming and case;
// anything else is reduced to digits. "0044 20 7946 0000" holds fourteen digits, 00442079460000,
// of which the last ten are 2079460000; shorter numbers stay whole, leading zero included. Letters
// are dropped rather than mapped to keypad digits, so "1-800-MY-APPLE" leaves 1800.
TEST(NormalizeHandle, EmailsLowerAsciiNumbersKeepLastTenDigits) {
  const std::pair<const char*, const char*> cases[] = {
      {"+1 (555) 010-0101", "5550100101"},
      {"555.010.0101", "5550100101"},
      {"5550100101", "5550100101"},
      {"0044 20 7946 0000", "2079460000"},  // country code of any length
      {"+44 (0) 20-7946-0000", "2079460000"},
      {"12345", "12345"},
      {"  010 5678  ", "0105678"},
      {"1-800-MY-APPLE", "1800"},
      {"  Ann.Lee@Example.COM ", "ann.lee@example.com"},
      {"\u00c4NN@EXAMPLE.com", "\u00c4nn@example.com"},  // only ASCII capitals change
      {"   ", ""},
      {"", ""},
      {"no digits", ""},
      {"\u0661\u0662\u0663", ""},  // other scripts' digits are dropped
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(addressbook::normalize_handle(in), out) << in;
}

TEST(NameForHandle, EmptyBookAndEmptyKeysFindNothing) {
  AddressBook book;
  EXPECT_EQ(addressbook::name_for_handle(book, "5550100101"), std::nullopt);
  // The map is keyed by normalized handles, so an entry added by hand must already be in that
  // form; only the handle being looked up is normalized.
  book.names_by_handle["5550100101"] = "Ann Lee";
  EXPECT_EQ(lookup(book, "+1 555 010 0101"), "Ann Lee");
  // Both handles normalize to the empty string, which must count as no key at all, even in a book
  // that has entries.
  EXPECT_EQ(addressbook::name_for_handle(book, "   "), std::nullopt);
  EXPECT_EQ(addressbook::name_for_handle(book, "no digits"), std::nullopt);
}

TEST(CompareContacts, IgnoresCaseWithFullUnicodeLowering) {
  std::vector<Contact> list;
  for (const char* name : {"\u00c9va", "Zed", "bob", "Ab Cd", "\u00e9mile", "Jo", "\u0130z", "ia", "Alice",
                           "\u00e1lvaro", "ab"}) {
    list.push_back(contact(name, ""));
  }
  // The last names are empty, so the first names alone decide the order. "ab" comes before "Ab Cd"
  // because, once lowered, it is a prefix of it.
  std::stable_sort(list.begin(), list.end(), addressbook::compare_contacts);
  std::vector<std::string> names;
  for (const auto& c : list) names.push_back(c.first);
  // "İ" lowers to "i" + U+0307, so "İz" sorts right after "ia"; "É" lowers to
  // "é", so "Éva" sorts after "émile"; non-ASCII letters follow ASCII ones.
  EXPECT_THAT(names, ElementsAre("ab", "Ab Cd", "Alice", "bob", "ia", "\u0130z", "Jo", "Zed", "\u00e1lvaro",
                                 "\u00e9mile", "\u00c9va"));
  // Names that differ only in case are equivalent: neither may sort before the other. Answering
  // true both ways would break the strict weak ordering that the sort algorithms require.
  EXPECT_FALSE(addressbook::compare_contacts(contact("ANN", ""), contact("ann", "")));
  EXPECT_FALSE(addressbook::compare_contacts(contact("ann", ""), contact("ANN", "")));
}

// ---------------------------------------------------------------------------
// vCard text

TEST(ToVcard, PlainContact) {
  // N takes the last name first and always has five components, the three unused ones left empty,
  // while FN carries the display name. With an empty organization there is no ORG line, and the
  // phone keeps its punctuation instead of being normalized.
  EXPECT_EQ(addressbook::to_vcard(contact("Ann", "Lee", "", {"+1 (555) 010-0101"}, {"ann@example.com"})),
            "BEGIN:VCARD\r\n"
            "VERSION:3.0\r\n"
            "N:Lee;Ann;;;\r\n"
            "FN:Ann Lee\r\n"
            "TEL;TYPE=VOICE:+1 (555) 010-0101\r\n"
            "EMAIL:ann@example.com\r\n"
            "END:VCARD\r\n");
}

// N and ORG are written from the raw fields but FN from the trimmed display name, so the same
// first name appears as " Ann " in one line and "Ann" in the other.
TEST(ToVcard, EscapesNamesOrganizationAndEmail) {
  EXPECT_EQ(addressbook::to_vcard(contact(" Ann ", "Smith;Jones", "   ", {}, {"a,b@example.com"})),
            "BEGIN:VCARD\r\n"
            "VERSION:3.0\r\n"
            "N:Smith\\;Jones; Ann ;;;\r\n"  // as stored: not trimmed
            "FN:Ann Smith\\;Jones\r\n"
            "ORG:   \r\n"  // blank, but not empty
            "EMAIL:a\\,b@example.com\r\n"
            "END:VCARD\r\n");
  // CR LF, a lone CR and a lone LF each become a single escaped \n. The backslash in A\B is
  // doubled, yet those that introduce the \n escapes are not, so the writer must not double its
  // own escapes. With both names empty, FN falls back to the organization.
  EXPECT_EQ(addressbook::to_vcard(contact("", "", "A\\B\r\nC\rD\nE")),
            "BEGIN:VCARD\r\nVERSION:3.0\r\nN:;;;;\r\nFN:A\\\\B\\nC\\nD\\nE\r\nORG:A\\\\B\\nC\\nD\\nE\r\nEND:VCARD\r\n");
}

// A phone value with line breaks in it could otherwise close the card and open another. Only the
// breaks are escaped; commas, semicolons and backslashes go out untouched, unlike in the other
// text values.
TEST(ToVcard, PhoneLineBreaksCannotEndTheCard) {
  const std::string card =
      addressbook::to_vcard(contact("Ann", "", "", {"555\r\nEND:VCARD\r\nBEGIN:VCARD", "1\r2\n3", "555,0101;9\\x"}));
  // Compared as plain text because parse_vcard would report the bare comma and the \x in the last
  // number as failures.
  EXPECT_EQ(card,
            "BEGIN:VCARD\r\n"
            "VERSION:3.0\r\n"
            "N:;Ann;;;\r\n"
            "FN:Ann\r\n"
            "TEL;TYPE=VOICE:555\\nEND:VCARD\\nBEGIN:VCARD\r\n"
            "TEL;TYPE=VOICE:1\\n2\\n3\r\n"
            "TEL;TYPE=VOICE:555,0101;9\\x\r\n"  // otherwise as stored
            "END:VCARD\r\n");
}

// A small vCard 3.0 reader, independent of the writer: splits CR LF lines,
// unfolds continuation lines, and splits each property into its name (with
// parameters) and its value components, undoing the text escapes.
struct Property {
  // Everything before the first colon, so "TEL;TYPE=VOICE" is kept as one string and its semicolon
  // does not split anything.
  std::string name;
  std::vector<std::string> components;  // split at unescaped ";"
};

// Works in two passes: first the text becomes unfolded lines, then each line becomes a property.
// Problems are reported with ADD_FAILURE and reading goes on, because the fatal ASSERT macros
// cannot be used in a function that returns a value.
std::vector<Property> parse_vcard(const std::string& text) {
  std::vector<std::string> lines;
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t end = text.find("\r\n", pos);
    if (end == std::string::npos) {
      ADD_FAILURE() << "text does not end with CR LF";
      break;
    }
    std::string line = text.substr(pos, end - pos);
    // The search above stops only at CR LF pairs, so a CR or LF standing alone would still be
    // inside the line and is caught here.
    EXPECT_EQ(line.find_first_of("\r\n"), std::string::npos) << "bare line break in: " << line;
    // A line starting with a blank or tab continues the one before it: that one character is
    // dropped and the rest appended. On the very first line there is nothing to append to, hence
    // the check before back().
    if (!line.empty() && (line[0] == ' ' || line[0] == '\t')) {
      if (lines.empty()) ADD_FAILURE() << "continuation without a line";
      else lines.back() += line.substr(1);
    } else {
      lines.push_back(std::move(line));
    }
    pos = end + 2;
  }
  std::vector<Property> props;
  for (const auto& line : lines) {
    const size_t colon = line.find(':');
    if (colon == std::string::npos) {
      ADD_FAILURE() << "no colon in: " << line;
      continue;
    }
    // Starts with one empty component, so back() is valid from the first character and an empty
    // value still yields one component. "N:Lee;Ann;;;" therefore gives five: "Lee", "Ann" and
    // three empty ones.
    Property p{line.substr(0, colon), {""}};
    for (size_t i = colon + 1; i < line.size(); ++i) {
      const char c = line[i];
      if (c == '\\' && i + 1 < line.size()) {
        // Moving i past the escaped character keeps it from being looked at again, so
        // "Smith\;Jones" stays one component, "Smith;Jones". A backslash that ends the line has
        // nothing to escape and is kept as an ordinary character.
        const char e = line[++i];
        if (e == 'n' || e == 'N') p.components.back() += '\n';
        else if (e == '\\' || e == ',' || e == ';') p.components.back() += e;
        else ADD_FAILURE() << "bad escape \\" << e << " in: " << line;
      } else if (c == ';') {
        p.components.emplace_back();
      } else if (c == ',') {
        // Reported as a failure but kept in the value, so the comparisons that follow still see
        // the whole text.
        ADD_FAILURE() << "unescaped comma in a text value: " << line;
        p.components.back() += c;
      } else {
        p.components.back() += c;
      }
    }
    props.push_back(std::move(p));
  }
  return props;
}

TEST(ToVcard, FollowsVcard30) {
  // The first and third numbers are the same on purpose: the card must repeat a duplicate and keep
  // the stored order.
  const Contact c = contact("Zo\u00eb \u00c9lodie", "N\u00fa\u00f1ez, Jr.", "Acme\r\nResearch; Dev\\Ops",
                            {"+33 1 23 45 67 89", "(555) 010-0101", "+33 1 23 45 67 89"},
                            {"zoe@example.fr", "z.nunez@example.com"});
  const auto props = parse_vcard(addressbook::to_vcard(c));
  std::vector<std::string> names;
  for (const auto& p : props) names.push_back(p.name);
  EXPECT_THAT(names, ElementsAre("BEGIN", "VERSION", "N", "FN", "ORG", "TEL;TYPE=VOICE", "TEL;TYPE=VOICE",
                                 "TEL;TYPE=VOICE", "EMAIL", "EMAIL", "END"));
  // Fatal, because the checks below index up to props[10] and would read past the end of a shorter
  // list.
  ASSERT_EQ(props.size(), 11u);
  EXPECT_THAT(props[0].components, ElementsAre("VCARD"));
  EXPECT_THAT(props[1].components, ElementsAre("3.0"));
  EXPECT_THAT(props[2].components, ElementsAre("N\u00fa\u00f1ez, Jr.", "Zo\u00eb \u00c9lodie", "", "", ""));
  EXPECT_THAT(props[3].components, ElementsAre("Zo\u00eb \u00c9lodie N\u00fa\u00f1ez, Jr."));
  // The CR LF of the input comes back as one LF, since the card's \n escape does not record which
  // kind of break it replaced.
  EXPECT_THAT(props[4].components, ElementsAre("Acme\nResearch; Dev\\Ops"));
  EXPECT_THAT(props[5].components, ElementsAre("+33 1 23 45 67 89"));
  EXPECT_THAT(props[6].components, ElementsAre("(555) 010-0101"));
  EXPECT_THAT(props[7].components, ElementsAre("+33 1 23 45 67 89"));
  EXPECT_THAT(props[8].components, ElementsAre("zoe@example.fr"));
  EXPECT_THAT(props[9].components, ElementsAre("z.nunez@example.com"));
  EXPECT_THAT(props[10].components, ElementsAre("VCARD"));
}

// ---------------------------------------------------------------------------
// Loading from a backup

class LoadAddressBook : public fixture::PlainAndEncrypted {
 protected:
  // Each person brings its own phones and emails; `extra` adds raw ABMultiValue rows for cases a
  // person cannot express, such as an unknown record_id or a value of the wrong type.
  fs::path write_book(const std::vector<PersonSpec>& persons, const std::vector<MultiValueSpec>& extra = {}) {
    return write({fixture::address_book_file(fixture::address_book_bytes(persons, extra))});
  }

  // Returns the Result untouched, for tests that expect an error and inspect its kind and text.
  Result<AddressBook> load(const fs::path& folder) {
    return read_checked<AddressBook>(folder, [](backup::Backup& b) { return addressbook::load_address_book(b); });
  }
  // For tests that expect the load to succeed and want the book itself.
  AddressBook load_ok(const fs::path& folder) { return value_or_failure(load(folder)); }
};

// Bool() runs every TEST_P of this fixture twice, with the parameter false and then true, so each
// expectation below must hold for both kinds of backup.
INSTANTIATE_TEST_SUITE_P(PlainAndEncrypted, LoadAddressBook, ::testing::Bool(), fixture::plain_or_encrypted_name);

TEST_P(LoadAddressBook, ReadsPersonsTheirValuesAndNames) {
  const auto book = load_ok(write_book({
      {.first = "Ann", .last = "Lee", .phones = {"+1 (555) 010-0101"}, .emails = {"Ann.Lee@Example.com"}, .rowid = 7},
      {.first = "bob", .organization = "Acme", .phones = {"020 7946 0000"}},
      {.organization = "  Apple Inc. ", .phones = {"1-800-MY-APPLE"}},
      {.first = "\u00c9mile", .last = "Zola"},
  }));
  // Sorted by display name without regard to case, not by row: the organization was written third
  // but comes second, ahead of "bob".
  EXPECT_THAT(display_names(book), ElementsAre("Ann Lee", "Apple Inc.", "bob", "\u00c9mile Zola"));
  ASSERT_EQ(book.contacts.size(), 4u);
  const Contact& ann = book.contacts[0];
  EXPECT_EQ(ann.first, "Ann");
  EXPECT_EQ(ann.last, "Lee");
  EXPECT_EQ(ann.organization, "");
  EXPECT_THAT(ann.phones, ElementsAre("+1 (555) 010-0101"));
  EXPECT_THAT(ann.emails, ElementsAre("Ann.Lee@Example.com"));
  EXPECT_EQ(ann.rowid, 7);
  EXPECT_EQ(book.contacts[1].organization, "  Apple Inc. ");  // as stored
  EXPECT_EQ(book.contacts[2].organization, "Acme");

  // Two handles from the first person and one each from "bob" and the organization; the fourth
  // person has none. The map holds trimmed display names although the contact keeps its
  // organization as stored.
  EXPECT_EQ(book.names_by_handle.size(), 4u);
  EXPECT_EQ(book.names_by_handle.at("5550100101"), "Ann Lee");
  EXPECT_EQ(book.names_by_handle.at("ann.lee@example.com"), "Ann Lee");
  EXPECT_EQ(book.names_by_handle.at("2079460000"), "bob");
  EXPECT_EQ(book.names_by_handle.at("1800"), "Apple Inc.");
}

// Stored and queried handles pass through the same normalization, so different notations meet at
// one key. "+44 (0)20 7946 0123" has thirteen digits and "+442079460123" twelve, but both end in
// 2079460123.
TEST_P(LoadAddressBook, HandlesInOtherNotationsFindThePerson) {
  const auto book = load_ok(write_book({
      {.first = "Ann", .last = "Lee", .phones = {"+1 (555) 010-0199"}, .emails = {"Ann.Lee@Example.com"}},
      {.first = "Ben", .phones = {"+44 (0)20 7946 0123"}},
  }));
  for (const char* handle : {"5550100199", "+15550100199", "1-555-010-0199", "(555) 010.0199", "ann.lee@EXAMPLE.COM",
                             " ANN.LEE@example.com "}) {
    EXPECT_EQ(lookup(book, handle), "Ann Lee") << handle;
  }
  EXPECT_EQ(lookup(book, "+442079460123"), "Ben");
  EXPECT_EQ(lookup(book, "02079460123"), "Ben");
  // Keys are compared whole, not by their endings: 0100199 does not match 5550100199.
  EXPECT_EQ(lookup(book, "010-0199"), "(none)");  // fewer digits are another number
  EXPECT_EQ(lookup(book, "ann.lee@example.org"), "(none)");
}

// A person with only a nickname is left out of the contacts, yet the nickname, trimmed, still
// names that person's phone and email. Without even a usable nickname, as in the second and third
// rows, the numbers resolve to nobody.
TEST_P(LoadAddressBook, NicknameNamesHandlesWithoutListingThePerson) {
  const auto book = load_ok(write_book({
      {.nickname = "  Grandma ", .phones = {"555 010 0001"}, .emails = {"gran@example.com"}},
      {.first = "  ", .organization = " ", .nickname = "", .phones = {"555 010 0002"}},
      {.phones = {"555 010 0003"}},
      {.first = "Carl"},
  }));
  EXPECT_THAT(display_names(book), ElementsAre("Carl"));
  EXPECT_EQ(lookup(book, "5550100001"), "Grandma");
  EXPECT_EQ(lookup(book, "gran@example.com"), "Grandma");
  EXPECT_EQ(lookup(book, "5550100002"), "(none)");
  EXPECT_EQ(lookup(book, "5550100003"), "(none)");
  // Both entries belong to the nickname; the one listed contact has no handles.
  EXPECT_EQ(book.names_by_handle.size(), 2u);
}

// "+1 (555) 010-0101" and "555-010-0101" share the key 5550100101, and a later person must not
// overwrite the entry already there. A person without a name makes no entry, which leaves the
// second number free for the next owner.
TEST_P(LoadAddressBook, SharedNumberGoesToTheFirstNamedPerson) {
  const auto book = load_ok(write_book({
      {.first = "Ann", .phones = {"+1 (555) 010-0101"}},
      {.first = "Ben", .phones = {"555-010-0101"}},
      {.phones = {"+1 (555) 010-0202"}},  // no name: claims nothing
      {.first = "Cleo", .phones = {"555-010-0202"}},
  }));
  EXPECT_EQ(lookup(book, "5550100101"), "Ann");
  EXPECT_EQ(lookup(book, "5550100202"), "Cleo");
  // The nameless person is not listed, so four rows give three contacts.
  ASSERT_EQ(book.contacts.size(), 3u);
  EXPECT_THAT(book.contacts[1].phones, ElementsAre("555-010-0101"));  // Ben keeps his number
}

// Property 3 holds phones and 4 emails; rows with another property, an unknown person, or a value
// that is NULL, a blob or invalid UTF-8 are passed over without failing the load. The last row is
// good and shows that the bad ones before it do not stop the reading.
TEST_P(LoadAddressBook, MultiValueRowsThatDoNotCount) {
  const auto book = load_ok(write_book(
      {{.first = "Ann", .phones = {"555 0100", "555 0100"}, .rowid = 1}},
      {
          {.record_id = 99, .property = int64_t{3}, .value = std::string("555 0999")},  // no such person
          {.record_id = 1, .property = int64_t{5}, .value = std::string("2020-01-01")},  // a date
          {.record_id = 1, .property = int64_t{22}, .value = std::string("http://example.com")},
          {.record_id = 1, .property = int64_t{4}, .value = fixture::SqlNull{}},
          {.record_id = 1, .property = int64_t{4}, .value = Bytes{'a', '@', 'b'}},  // blob
          {.record_id = 1, .property = int64_t{4}, .value = std::string("bad\xff@example.com")},
          {.record_id = 1, .property = int64_t{4}, .value = std::string("ann@example.com")},
      }));
  ASSERT_EQ(book.contacts.size(), 1u);
  EXPECT_THAT(book.contacts[0].phones, ElementsAre("555 0100", "555 0100"));  // duplicates stay
  EXPECT_THAT(book.contacts[0].emails, ElementsAre("ann@example.com"));
  EXPECT_EQ(lookup(book, "5550999"), "(none)");
  // One key for the phone, which both copies share as 5550100, and one for the email.
  EXPECT_EQ(book.names_by_handle.size(), 2u);
}

// One unusable value in any of the name columns drops the whole row, even when First is fine: a
// blob nickname or an empty blob as organization is enough. The integer 42 is stored as the text
// "42" and so counts as a name.
TEST_P(LoadAddressBook, PersonRowsOfTheWrongKindAreSkipped) {
  const auto book = load_ok(write_book({
      // The columns' text affinity turns numbers into text; blobs and bad
      // UTF-8 stay what they are.
      {.first = Bytes{'A', 'n', 'n'}, .phones = {"555 0001"}},
      {.first = std::string("Bad\xc3"), .phones = {"555 0002"}},
      {.first = "Blob", .nickname = Bytes{'x'}, .phones = {"555 0003"}},
      {.first = "Blob", .organization = Bytes{}, .phones = {"555 0004"}},
      {.first = int64_t{42}, .phones = {"555 0005"}},
  }));
  EXPECT_THAT(display_names(book), ElementsAre("42"));
  // The map has to match exactly, so the phones of the skipped persons must not appear in it under
  // any name.
  EXPECT_THAT(book.names_by_handle, ElementsAre(std::pair<const std::string, std::string>("5550005", "42")));
}

// A backup without an address book is an ordinary case and loads as an empty book, not as an
// error.
TEST_P(LoadAddressBook, NoAddressBookGivesAnEmptyOne) {
  const auto book = load_ok(write({}));
  EXPECT_THAT(book.contacts, IsEmpty());
  EXPECT_THAT(book.names_by_handle, IsEmpty());
}

TEST_P(LoadAddressBook, StoredFileMissing) {
  auto file = fixture::address_book_file(fixture::address_book_bytes({{.first = "Ann"}}));
  // With the stored content left out the load must fail, unlike the case above, where the backup
  // was given no address book at all.
  file.store = false;
  auto r = load(write({file}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), CoreError::Kind::FileNotFound);
  EXPECT_EQ(r.error().describe(), std::string("file not found in backup: HomeDomain ") + kAbPath);
}

TEST_P(LoadAddressBook, BadDatabasesGiveTheDatabaseError) {
  struct Case {
    const char* what;
    Bytes bytes;
    const char* error;
  };
  fixture::TempDir scratch;
  // SQLite opens an empty file as a valid database without tables, so that case fails only at the
  // first query, with ABPerson named as missing. Each remaining case leaves out a single table or
  // column, so the message can point at nothing else.
  const Case cases[] = {
      {"not SQLite", fixture::to_bytes(std::string(4096, 'x')), "sqlite error: file is not a database"},
      {"empty file", {}, "sqlite error: no such table: ABPerson"},
      {"no ABPerson",
       fixture::sqlite_file(scratch / "a.db", "CREATE TABLE ABMultiValue (record_id INTEGER, property INTEGER, value TEXT);"),
       "sqlite error: no such table: ABPerson"},
      {"ABPerson without Nickname",
       fixture::sqlite_file(scratch / "b.db",
                            "CREATE TABLE ABPerson (ROWID INTEGER PRIMARY KEY, First TEXT, Last TEXT, Organization TEXT);"
                            "INSERT INTO ABPerson VALUES (1, 'Ann', 'Lee', NULL);"
                            "CREATE TABLE ABMultiValue (record_id INTEGER, property INTEGER, value TEXT);"),
       "sqlite error: no such column: Nickname"},
      {"no ABMultiValue",
       fixture::sqlite_file(scratch / "c.db",
                            "CREATE TABLE ABPerson (ROWID INTEGER PRIMARY KEY, First TEXT, Last TEXT, Organization TEXT,"
                            " Nickname TEXT); INSERT INTO ABPerson VALUES (1, 'Ann', 'Lee', NULL, NULL);"),
       "sqlite error: no such table: ABMultiValue"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = load(write({fixture::address_book_file(c.bytes)}));
    // Ends the test on an unexpected success, since there would be no error to read in the lines
    // below.
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), CoreError::Kind::Sqlite);
    EXPECT_EQ(r.error().describe(), c.error);
  }
}

// Joins loading and writing: the blank organization has to survive the load as three spaces to
// produce its ORG line, and the semicolon is escaped only when the card is written.
TEST_P(LoadAddressBook, VcardOfALoadedContact) {
  const auto book = load_ok(write_book({
      {.first = "Ann", .last = "Smith;Jones", .organization = "   ", .phones = {"555 0100"}},
  }));
  ASSERT_EQ(book.contacts.size(), 1u);
  EXPECT_EQ(addressbook::to_vcard(book.contacts[0]),
            "BEGIN:VCARD\r\nVERSION:3.0\r\nN:Smith\\;Jones;Ann;;;\r\nFN:Ann Smith\\;Jones\r\nORG:   \r\n"
            "TEL;TYPE=VOICE:555 0100\r\nEND:VCARD\r\n");
}

// ---------------------------------------------------------------------------
// Real address books

class RealAddressBook : public ::testing::TestWithParam<const char*> {};

// Each value is the name of a folder under QV_REALDATA_DIR that holds one AddressBook.sqlitedb.
INSTANTIATE_TEST_SUITE_P(Devices, RealAddressBook,
                         ::testing::Values("addressbook_josh_ios15_ffs", "addressbook_belkasoft_ctf6_ios_device1"));

// NULL becomes an empty string, so a missing field compares equal to an empty one. The text is
// fetched before its byte count, which then refers to the UTF-8 form, and using that count keeps
// any embedded NUL.
std::string column_text(sqlite3_stmt* st, int col) {
  const auto* p = sqlite3_column_text(st, col);
  return p ? std::string(reinterpret_cast<const char*>(p), static_cast<size_t>(sqlite3_column_bytes(st, col))) : "";
}

TEST_P(RealAddressBook, MatchesWhatTheDatabaseHolds) {
  const fs::path db_path = fs::path(QV_REALDATA_DIR) / GetParam() / "AddressBook.sqlitedb";
  // The data may be absent on a machine; the test is then skipped rather than failed.
  if (!fs::is_regular_file(db_path)) GTEST_SKIP() << "no real data at " << db_path;

  // What the database holds, read here directly.
  std::map<int64_t, Contact> persons;
  std::vector<std::tuple<int64_t, int64_t, std::string>> values;
  {
    // Opened as the program opens a backup's databases: nothing is written
    // beside the shared file.
    auto connection = backup::open_read_only(db_path);
    ASSERT_TRUE(connection) << connection.error().describe();
    sqlite3* db = connection->handle();
    sqlite3_stmt* st = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT ROWID, First, Last, Organization FROM ABPerson", -1, &st, nullptr), SQLITE_OK);
    while (sqlite3_step(st) == SQLITE_ROW) {
      const int64_t id = sqlite3_column_int64(st, 0);
      persons[id] = contact(column_text(st, 1), column_text(st, 2), column_text(st, 3));
      persons[id].rowid = id;
    }
    // The same pointer receives the next statement, so this one is finalized first or it would be
    // lost and leak.
    sqlite3_finalize(st);
    ASSERT_EQ(sqlite3_prepare_v2(db,
                                 "SELECT record_id, property, value FROM ABMultiValue "
                                 "WHERE property IN (3,4) AND value IS NOT NULL",
                                 -1, &st, nullptr),
              SQLITE_OK);
    while (sqlite3_step(st) == SQLITE_ROW) {
      values.emplace_back(sqlite3_column_int64(st, 0), sqlite3_column_int64(st, 1), column_text(st, 2));
    }
    sqlite3_finalize(st);
  }
  for (const auto& [id, property, value] : values) {
    // Checked before operator[], which would otherwise create an empty person for a value without
    // an owner and upset the size comparison below.
    if (!persons.count(id)) continue;
    (property == 3 ? persons[id].phones : persons[id].emails).push_back(value);
  }
  // Without this, an empty database would pass, as the loop over the contacts would have nothing
  // to check.
  ASSERT_FALSE(persons.empty());

  // Set up before the backup is opened, so that whatever opening and loading leave behind can be
  // counted afterwards.
  fixture::ScopedTempRoot temp_root;
  fixture::TempDir tmp;
  BackupSpec spec;
  spec.files = {fixture::address_book_file(fixture::read_bytes(db_path))};
  const fs::path folder = fixture::write_backup(tmp.path(), "real", spec);
  AddressBook book;
  {
    // The backup lives only inside this block, so it is closed before the leftovers are checked,
    // while the book moved out of it stays usable.
    auto b = backup::open_backup(folder, std::nullopt);
    ASSERT_TRUE(b) << b.error().describe();
    auto r = addressbook::load_address_book(*b);
    ASSERT_TRUE(r) << r.error().describe();
    book = std::move(*r);
  }
  EXPECT_THAT(temp_root.leftovers(), IsEmpty());

  // Every person of these books has a name, so every one is listed.
  ASSERT_EQ(book.contacts.size(), persons.size());
  for (size_t i = 0; i < book.contacts.size(); ++i) {
    // Contacts are sorted by name and the map by rowid, so the two are matched through the rowid
    // and not by position.
    const Contact& got = book.contacts[i];
    SCOPED_TRACE(addressbook::display_name(got));
    ASSERT_TRUE(persons.count(got.rowid));
    const Contact& want = persons[got.rowid];
    EXPECT_EQ(got.first, want.first);
    EXPECT_EQ(got.last, want.last);
    EXPECT_EQ(got.organization, want.organization);
    EXPECT_EQ(got.phones, want.phones);
    EXPECT_EQ(got.emails, want.emails);
    if (i > 0) {
      // Asks only that a contact does not sort before its predecessor, because two persons with
      // the same name are allowed to stand side by side.
      EXPECT_FALSE(addressbook::compare_contacts(got, book.contacts[i - 1]));
    }

    const auto props = parse_vcard(addressbook::to_vcard(got));
    std::vector<std::string> tels, emails;
    for (const auto& p : props) {
      if (p.name == "N") {
        EXPECT_THAT(p.components, ElementsAre(want.last, want.first, "", "", ""));
      }
      if (p.name == "FN") {
        EXPECT_THAT(p.components, ElementsAre(addressbook::display_name(want)));
      }
      if (p.name == "TEL;TYPE=VOICE") tels.push_back(p.components.at(0));
      if (p.name == "EMAIL") emails.push_back(p.components.at(0));
    }
    // Vectors are compared, so the card must hold every number and address in the stored order,
    // duplicates included.
    EXPECT_EQ(tels, want.phones);
    EXPECT_EQ(emails, want.emails);
    for (const auto& handle : want.phones) {
      // Only that some name is found: a shared handle belongs to the first person who claimed it,
      // who need not be this one.
      EXPECT_TRUE(addressbook::name_for_handle(book, handle)) << handle;
    }
    for (const auto& handle : want.emails) {
      EXPECT_TRUE(addressbook::name_for_handle(book, handle)) << handle;
    }
  }

  // Wrapped in std::string so that the text is compared; two const char pointers would be compared
  // by address.
  if (std::string(GetParam()) == "addressbook_josh_ios15_ffs") {
    EXPECT_THAT(display_names(book),
                ElementsAre("Apple Inc.", "Josh Hickman", "Liz", "This DFIR", "This Is DFIR", "This Is DFIR Two",
                            "This Is DFIR Two", "ThisIs DFIRThree", "Thom De'Fer"));
    EXPECT_EQ(lookup(book, "+1 919-888-7386"), "This Is DFIR Two");  // two persons share it
    EXPECT_EQ(lookup(book, "9192084530"), "Liz");
    EXPECT_EQ(lookup(book, "JoshuaHickman957@gmail.com"), "Josh Hickman");
    // The eleven digits normalize to 8006927753, which is not the key 1800 left by the stored
    // number.
    EXPECT_EQ(lookup(book, "18006927753"), "(none)");  // "1-800-MY-APPLE" keeps only 1800
    EXPECT_EQ(lookup(book, "1800"), "Apple Inc.");
  } else {
    EXPECT_THAT(display_names(book), ElementsAre("William Phorger"));
    // This contact has neither organization nor phone, so the card goes straight from FN to EMAIL.
    EXPECT_EQ(addressbook::to_vcard(book.contacts.at(0)),
              "BEGIN:VCARD\r\nVERSION:3.0\r\nN:Phorger;William;;;\r\nFN:William Phorger\r\n"
              "EMAIL:billthemegakill@icloud.com\r\nEND:VCARD\r\n");
  }
}

}  // namespace
