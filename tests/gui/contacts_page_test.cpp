// The Contacts page without a window (gui_test_support.h): the list and its
// search, the selection and the detail, and the three exports, read back by
// readers that share nothing with the writers (a vCard reader below,
// Python's csv module).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <memory>

#include "fixture_addressbook.h"
#include "fixture_sms.h"
#include "page_test_support.h"
#include "platform/dialogs.h"
#include "qv/unicode.h"
#include "views/contacts.h"
#include "widgets/widgets.h"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace qv::app {
namespace {

namespace fs = std::filesystem;
using fixture::PersonSpec;
using fixture::TempDir;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using Row = std::vector<std::string>;
using namespace views::contacts;

// ---- An independent vCard 3.0 reader ------------------------------------------

// One card as a vCard reader sees it: the values unescaped, N split into
// its components.
struct Card {
  // Five components with the last name first, so Ann Lee reads as "Lee", "Ann" and three empty
  // strings.
  std::vector<std::string> n;
  std::string fn;
  // Unset means the card has no ORG line, which is different from an ORG line whose value is empty
  // or blank.
  std::optional<std::string> org;
  std::vector<std::string> tels;  // "{params}:{value}"
  std::vector<std::string> emails;
  bool operator==(const Card&) const = default;
};

// GoogleTest uses this to print a card when a comparison fails. The quotes make blanks and empty
// parts visible.
std::ostream& operator<<(std::ostream& os, const Card& c) {
  os << "N=[";
  for (const auto& p : c.n) os << "'" << p << "' ";
  os << "] FN='" << c.fn << "' ORG=" << (c.org ? "'" + *c.org + "'" : "none") << " TEL=[";
  for (const auto& t : c.tels) os << "'" << t << "' ";
  os << "] EMAIL=[";
  for (const auto& e : c.emails) os << "'" << e << "' ";
  return os << "]";
}

// Splits at separators not escaped by a backslash, then unescapes each
// part (\n and \N a line feed, any other escaped character itself).
std::vector<std::string> split_unescape(std::string_view value, char separator) {
  // Starts with one empty part, so back() is valid from the start and an empty value yields one
  // empty part instead of none.
  std::vector<std::string> parts(1);
  for (size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    // The escaped character is taken together with its backslash, so an escaped separator never
    // reaches the split below: Doe\;Smith;Jane;;; gives "Doe;Smith", "Jane" and three empty parts.
    // A backslash at the very end has nothing to escape and is kept as it is.
    if (c == '\\' && i + 1 < value.size()) {
      const char e = value[++i];
      parts.back() += (e == 'n' || e == 'N') ? '\n' : e;
    } else if (c == separator) {
      parts.emplace_back();
    } else {
      parts.back() += c;
    }
  }
  return parts;
}
// Splitting at U+0000 leaves a value without that character in one piece. A value that holds one
// would be cut there, so the U+0000 test searches the raw text before it reads the cards.
std::string unescape(std::string_view value) { return split_unescape(value, '\0').front(); }

// Fails the test on anything a vCard 3.0 reader would reject: lines not
// ended by CR LF, a property outside BEGIN/END, a line without a colon.
std::vector<Card> read_vcards(std::string_view text) {
  // Works in two passes: the text is first cut into lines and folded lines are joined, then the
  // properties are read. A colon or semicolon may stand in a folded part, so the second pass needs
  // whole lines.
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    const size_t end = text.find("\r\n", start);
    if (end == std::string_view::npos) {
      ADD_FAILURE() << "text after the last CR LF: " << text.substr(start);
      break;
    }
    std::string line(text.substr(start, end - start));
    // The cut was made at the first CR LF, so any CR or LF left in the line stands alone.
    if (line.find('\n') != std::string::npos || line.find('\r') != std::string::npos) {
      ADD_FAILURE() << "a bare line break in: " << line;
    }
    // Folded lines continue with a blank or a tab.
    if (!line.empty() && (line[0] == ' ' || line[0] == '\t') && !lines.empty()) {
      lines.back() += line.substr(1);
    } else {
      lines.push_back(std::move(line));
    }
    start = end + 2;
  }
  std::vector<Card> cards;
  bool open = false;
  for (const std::string& line : lines) {
    const size_t colon = line.find(':');
    if (colon == std::string::npos) {
      ADD_FAILURE() << "no colon: " << line;
      continue;
    }
    // For TEL;TYPE=VOICE:555 0101 the head is TEL;TYPE=VOICE, the name TEL, the params TYPE=VOICE
    // and the value 555 0101. Without a semicolon the name is the whole head and the params are
    // empty.
    const std::string head = line.substr(0, colon);
    const std::string value = line.substr(colon + 1);
    const std::string name = head.substr(0, head.find(';'));
    const std::string params = head.size() > name.size() ? head.substr(name.size() + 1) : "";
    if (name == "BEGIN" && value == "VCARD") {
      // EXPECT and ADD_FAILURE do not stop the reader, so after a bad line it goes on and can
      // report further ones. A BEGIN inside a card still starts a new card.
      EXPECT_FALSE(open) << "BEGIN inside a card";
      cards.emplace_back();
      open = true;
    } else if (name == "END" && value == "VCARD") {
      EXPECT_TRUE(open) << "END outside a card";
      open = false;
    } else if (!open) {
      // This branch must come before the property branches: they write to cards.back(), which
      // exists because open is set only after a card was added.
      ADD_FAILURE() << "outside a card: " << line;
    } else if (name == "VERSION") {
      EXPECT_EQ(value, "3.0");
    } else if (name == "N") {
      cards.back().n = split_unescape(value, ';');
    } else if (name == "FN") {
      cards.back().fn = unescape(value);
    } else if (name == "ORG") {
      cards.back().org = unescape(value);
    } else if (name == "TEL") {
      cards.back().tels.push_back(params + ":" + unescape(value));
    } else if (name == "EMAIL") {
      cards.back().emails.push_back(unescape(value));
    } else {
      // A property that the writer starts to emit has to be added to this chain, or each card that
      // carries it fails here.
      ADD_FAILURE() << "unexpected property " << name;
    }
  }
  EXPECT_FALSE(open) << "a card without END";
  return cards;
}

// Keeps the bytes as they are, with CR LF and U+0000, which the checks on line ends and on U+0000
// depend on.
std::string file_text(const fs::path& p) {
  const auto b = fixture::read_bytes(p);
  return std::string(b.begin(), b.end());
}

// ---- The page -------------------------------------------------------------------

PersonSpec person(const char* first, const char* last, const char* org = nullptr,
                  std::vector<std::string> phones = {}, std::vector<std::string> emails = {}) {
  // A null pointer leaves the field unset, which is not the same as an empty string. The texts are
  // C strings and end at the first U+0000, so a person with one inside a name has to be filled in
  // by hand.
  PersonSpec p;
  if (first != nullptr) p.first = std::string(first);
  if (last != nullptr) p.last = std::string(last);
  if (org != nullptr) p.organization = std::string(org);
  p.phones = std::move(phones);
  p.emails = std::move(emails);
  return p;
}

class ContactsPageTest : public PageTest {
 protected:
  // The address book, in its sorted order:
  //   0 AC/DC: Live?             a name no file may carry
  //   1 Acme, Inc; "Dental"      organization only
  //   2 Ann Lee                  two phones, two e-mails
  //   3 Bob Stone                an e-mail with capitals
  //   4 Jane Doe;Smith           a semicolon in the last name
  //   5 Sam Green                two persons of one name
  //   6 Sam Green
  //   7 Zed                      an organization of blanks
  void write_backup(std::optional<Bytes> address_book = std::nullopt) {
    fixture::SmsDb sms;
    sms.add_chat({.identifier = "+15550100101"});
    fixture::BackupSpec spec;
    // Bytes given by a test replace the whole address book, and they need not be a valid database.
    // The default persons are listed out of order, so the indices in the table above hold only
    // once the app has sorted them.
    spec.files.push_back(fixture::address_book_file(address_book ? std::move(*address_book)
                                                                 : fixture::address_book_bytes({
            person("Ann", "Lee", nullptr, {"+1 (555) 010-0101", "+44 20 7946 0000"},
                   {"Ann@Example.com", "ann@lee.family"}),
            person("Zed", nullptr, "   "),
            person("Sam", "Green", nullptr, {"555 0101"}),
            person(nullptr, nullptr, "Acme, Inc; \"Dental\"", {"+1 555 010 0199"}),
            person("Bob", "Stone", nullptr, {}, {"Bob@Example.COM"}),
            person("AC/DC:", "Live?"),
            person("Sam", "Green", nullptr, {"555 0102"}),
            person("Jane", "Doe;Smith", nullptr, {"07700 900123"}),
        })));
    fixture::write_sms_backup(root(), "contacts", sms, spec);
  }

  // Needs an open backup. The reference points into it and must not be used after another backup
  // is opened.
  static const std::vector<Contact>& contacts(const App& app) { return app.loaded_backup->db.address_book.contacts; }

};

TEST_F(ContactsPageTest, TheSearchLooksInNamesNumbersAsStoredAndEmails) {
  write_backup();
  App app = open_page(Section::Contacts);
  ASSERT_EQ(contacts(app).size(), 8u);
  struct Case {
    const char* typed;
    std::vector<size_t> listed;
  };
  // The indices are those of the sorted address book. "555 010" finds +1 555 010 0199, 555 0101
  // and 555 0102, but not Ann's number, where a bracket stands between 555 and the blank. Three
  // blanks find nothing although Zed's organization consists of them, because Zed is displayed by
  // name.
  const Case cases[] = {
      {"", {0, 1, 2, 3, 4, 5, 6, 7}},
      {"ANN", {2}},
      {"ann", {2}},
      // The notation the number is stored in, not other separators.
      {"(555) 010", {2}},
      {"5550100101", {}},
      {"555 010", {1, 5, 6}},
      // E-mail addresses in small letters.
      {"BOB@EXAMPLE", {3}},
      {"example.com", {2, 3}},
      // Organizations count through the display name only.
      {"acme, inc", {1}},
      {"dental", {1}},
      {"sam green", {5, 6}},
      // Not trimmed.
      {"sam ", {5, 6}},
      {" sam", {}},
      {"   ", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed);
    std::vector<size_t> listed;
    // filter_contact is given a query that is already in small letters, so the typed text is
    // lowered here first.
    const std::string q = unicode::to_lower(c.typed);
    for (size_t i = 0; i < contacts(app).size(); ++i) {
      if (filter_contact(contacts(app)[i], q)) listed.push_back(i);
    }
    EXPECT_THAT(listed, ElementsAreArray(c.listed));
  }
}

TEST_F(ContactsPageTest, TheListTheSelectionAndTheDetail) {
  write_backup();
  App app = open_page(Section::Contacts);
  ShownTexts shown;
  shown.of_frame(screen_, app);
  EXPECT_TRUE(shown.has("8 contacts"));
  EXPECT_TRUE(shown.has("Select a contact"));
  EXPECT_TRUE(shown.has("Contacts are read from the backup's address book."));
  EXPECT_TRUE(shown.has("Export all as vCard\u2026"));
  EXPECT_TRUE(shown.has("Export all as CSV\u2026"));
  // The button for a single contact appears only with a selection; the same text is found after
  // the click below.
  EXPECT_FALSE(shown.has("Export selected vCard\u2026"));
  EXPECT_TRUE(shown.has("Ann Lee"));
  EXPECT_TRUE(shown.has("AL"));  // its avatar

  ASSERT_TRUE(click_item(screen_, app, "contact-rows", 2, "##contact"));
  EXPECT_EQ(app.contacts.selected_contact, 2u);
  shown.of_frame(screen_, app);
  EXPECT_TRUE(shown.has("Export selected vCard\u2026"));
  for (const char* text : {"phone", "+1 (555) 010-0101", "+44 20 7946 0000", "email", "Ann@Example.com",
                           "ann@lee.family"}) {
    EXPECT_TRUE(shown.has(text)) << text;
  }

  // An organization of blanks is a grey line of blanks under the name.
  app.contacts.selected_contact = 7;
  // Zed has neither phones nor e-mails, so the captions of both groups must be gone as well.
  shown.of_frame(screen_, app);
  EXPECT_TRUE(shown.has("Zed"));
  EXPECT_TRUE(shown.has("   "));
  EXPECT_FALSE(shown.has("phone"));
  EXPECT_FALSE(shown.has("email"));
}

TEST_F(ContactsPageTest, ASearchThatHidesTheChosenContactKeepsItInTheDetail) {
  write_backup();
  App app = open_page(Section::Contacts);
  // The selection is an index into the whole address book and not into the filtered rows. It still
  // means Ann when the search leaves two rows.
  app.contacts.selected_contact = 2;  // Ann Lee
  ASSERT_TRUE(type_into(screen_, app, "contacts-list", "##contacts-search", "Sam"));
  EXPECT_EQ(app.contacts.query, "Sam");
  ShownTexts shown;
  shown.of_frame(screen_, app);
  EXPECT_TRUE(shown.has("2 contacts"));
  // Counting is needed because has() cannot tell one occurrence from two. Both persons of the same
  // name keep a row, while Ann's name is left once, in the detail, where an unfiltered list would
  // show it twice.
  EXPECT_EQ(std::count(shown.texts().begin(), shown.texts().end(), "Sam Green"), 2);
  // Ann's row is gone; her detail stays (name, avatar, numbers).
  EXPECT_EQ(std::count(shown.texts().begin(), shown.texts().end(), "Ann Lee"), 1);
  EXPECT_TRUE(shown.has("+1 (555) 010-0101"));
  EXPECT_TRUE(shown.has("Export selected vCard\u2026"));

  TempDir out;
  dialogs_->folder_answers = {out.path()};
  ASSERT_TRUE(click_button(screen_, app, "contacts-toolbar", "Export selected vCard\u2026"));
  const fs::path file = out.path() / "Ann Lee.vcf";
  EXPECT_EQ(app.status, fmt::format("Wrote {}", file.string()));
  // The exported contact is the selected one, although the search hides it. Numbers and addresses
  // are written as stored, with brackets and capitals.
  EXPECT_THAT(read_vcards(file_text(file)),
              ElementsAre(Card{{"Lee", "Ann", "", "", ""}, "Ann Lee", std::nullopt,
                               {"TYPE=VOICE:+1 (555) 010-0101", "TYPE=VOICE:+44 20 7946 0000"},
                               {"Ann@Example.com", "ann@lee.family"}}));
}

TEST_F(ContactsPageTest, TheWholeListAsVcardAndCsvWhateverTheSearch) {
  write_backup();
  App app = open_page(Section::Contacts);
  // No contact matches this query, so an export that followed the search would write 0 contacts
  // instead of 8.
  app.contacts.query = "nobody";
  TempDir out;
  dialogs_->folder_answers = {out.path(), out.path()};
  ASSERT_TRUE(click_button(screen_, app, "contacts-toolbar", "Export all as vCard\u2026"));
  EXPECT_EQ(app.status, fmt::format("Wrote 8 contacts to {}", (out.path() / "contacts.vcf").string()));
  ASSERT_TRUE(click_button(screen_, app, "contacts-toolbar", "Export all as CSV\u2026"));
  EXPECT_EQ(app.status, fmt::format("Wrote 8 contacts to {}", (out.path() / "contacts.csv").string()));
  EXPECT_EQ(dialogs_->calls, (std::vector<std::string>{"pick_folder:Export contacts to", "pick_folder:Export contacts to"}));

  const auto cards = read_vcards(file_text(out.path() / "contacts.vcf"));
  ASSERT_EQ(cards.size(), 8u);
  EXPECT_EQ(cards[0], (Card{{"Live?", "AC/DC:", "", "", ""}, "AC/DC: Live?", std::nullopt, {}, {}}));
  // A contact with just an organization has five empty name components and takes the organization
  // as its FN too. Comma and quotes come back unchanged once the reader has removed the escapes.
  EXPECT_EQ(cards[1], (Card{{"", "", "", "", ""}, "Acme, Inc; \"Dental\"", "Acme, Inc; \"Dental\"",
                            {"TYPE=VOICE:+1 555 010 0199"}, {}}));
  EXPECT_EQ(cards[3].emails, std::vector<std::string>{"Bob@Example.COM"});
  // The semicolon stays inside the last name.
  EXPECT_EQ(cards[4].n, (std::vector<std::string>{"Doe;Smith", "Jane", "", "", ""}));
  // The two Sam Greens differ only in their number. Just the names are compared, and the CSV check
  // below leaves both rows open, so the test does not fix which comes first.
  EXPECT_EQ(cards[5].fn, "Sam Green");
  EXPECT_EQ(cards[6].fn, "Sam Green");
  // An organization of blanks is written.
  EXPECT_EQ(cards[7].org, std::optional<std::string>("   "));
  // Cards follow each other directly, the file is exactly the contacts'
  // vCards.
  std::string expected;
  for (const Contact& c : contacts(app)) expected += addressbook::to_vcard(c);
  EXPECT_EQ(file_text(out.path() / "contacts.vcf"), expected);

  // A contact takes one row however many numbers it has: several phones or e-mails share a cell,
  // joined by a semicolon and a blank.
  EXPECT_THAT(csv_cells(out.path() / "contacts.csv"),
              ElementsAre(Row{"first", "last", "organization", "phones", "emails"},
                          Row{"AC/DC:", "Live?", "", "", ""},
                          Row{"", "", "Acme, Inc; \"Dental\"", "+1 555 010 0199", ""},
                          Row{"Ann", "Lee", "", "+1 (555) 010-0101; +44 20 7946 0000", "Ann@Example.com; ann@lee.family"},
                          Row{"Bob", "Stone", "", "", "Bob@Example.COM"},
                          Row{"Jane", "Doe;Smith", "", "07700 900123", ""}, ::testing::_, ::testing::_,
                          Row{"Zed", "", "   ", "", ""}));
  const std::string csv = file_text(out.path() / "contacts.csv");
  // A CSV reader hides the quoting, so the raw line is checked: empty fields are quoted as well,
  // quotes inside a field are doubled, and the line ends with a lone LF.
  EXPECT_NE(csv.find("\n\"\",\"\",\"Acme, Inc; \"\"Dental\"\"\",\"+1 555 010 0199\",\"\"\n"), std::string::npos);
}

TEST_F(ContactsPageTest, ASingleContactsFileNameIsMadeSafe) {
  write_backup();
  App app = open_page(Section::Contacts);
  app.contacts.selected_contact = 0;  // AC/DC: Live?
  TempDir out;
  dialogs_->folder_answers = {out.path()};
  export_contact_vcard(app);
  EXPECT_EQ(dialogs_->calls, std::vector<std::string>{"pick_folder:Export contact to"});
  // The slash, the colon and the question mark each become an underscore, while the blank stays.
  // Left in place, the slash would make the name a path into a folder AC.
  const fs::path file = out.path() / "AC_DC_ Live_.vcf";
  EXPECT_EQ(app.status, fmt::format("Wrote {}", file.string()));
  EXPECT_EQ(read_vcards(file_text(file)).size(), 1u);
  // Nothing else was written, and nothing outside the folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(out.path()), fs::directory_iterator()), 1);
}

// A reader that stops at U+0000 would lose the rest of its field: none of
// the three files holds one, and each reads as the texts without it.
TEST_F(ContactsPageTest, NoFileHoldsTheAddressBooksU0000) {
  using namespace std::string_literals;
  // Filled field by field because person() takes C strings, which would end at the U+0000. The s
  // suffix builds each string with its full length.
  PersonSpec ann;
  ann.first = "A\0nn"s;
  ann.last = "L\0ee"s;
  ann.organization = "Ac\0me"s;
  ann.phones = {"555\0 0101"s};
  ann.emails = {"ann\0@x.org"s};
  write_backup(fixture::address_book_bytes({ann}));
  App app = open_page(Section::Contacts);
  ASSERT_EQ(contacts(app).size(), 1u);
  // The app keeps the character in memory and the writers leave it out, so the checks on the files
  // really test the writers.
  EXPECT_EQ(contacts(app)[0].first, "A\0nn"s);  // as stored
  app.contacts.selected_contact = 0;
  TempDir out;
  dialogs_->folder_answers = {out.path(), out.path(), out.path()};
  export_contacts_vcard(app);
  export_contacts_csv(app);
  export_contact_vcard(app);

  const Card card{{"Lee", "Ann", "", "", ""}, "Ann Lee", "Acme", {"TYPE=VOICE:555 0101"}, {"ann@x.org"}};
  // The file name and the contents treat the character differently: in the name it becomes an
  // underscore, as in A_nn L_ee.vcf, and in the card it is dropped, giving Ann Lee.
  for (const char* name : {"contacts.vcf", "A_nn L_ee.vcf"}) {
    const std::string text = file_text(out.path() / name);
    EXPECT_EQ(text.find('\0'), std::string::npos) << name;
    EXPECT_THAT(read_vcards(text), ElementsAre(card)) << name;
  }
  const std::string csv = file_text(out.path() / "contacts.csv");
  EXPECT_EQ(csv.find('\0'), std::string::npos);
  EXPECT_THAT(csv_cells(out.path() / "contacts.csv"),
              ElementsAre(Row{"first", "last", "organization", "phones", "emails"},
                          Row{"Ann", "Lee", "Acme", "555 0101", "ann@x.org"}));
}

TEST_F(ContactsPageTest, AFailedOrCancelledExportIsReported) {
  write_backup();
  App app = open_page(Section::Contacts);
  app.status = "before";
  // An empty answer stands for a cancelled dialog. The earlier status must survive it, so a cancel
  // is not reported as an error.
  dialogs_->folder_answers = {std::nullopt};
  export_contacts_csv(app);
  EXPECT_EQ(app.status, "before");
  TempDir out;
  // The folder does not exist and the exports do not create it, so opening the file fails and the
  // system's message ends up in the status.
  dialogs_->folder_answers = {out.path() / "gone", out.path() / "gone"};
  export_contacts_vcard(app);
  EXPECT_EQ(app.status, "Export failed: No such file or directory");
  EXPECT_EQ(screen_.status_colour(app), widgets::kErrorColour);
  // Cleared so that the CSV export has to set the same message itself.
  app.status.clear();
  export_contacts_csv(app);
  EXPECT_EQ(app.status, "Export failed: No such file or directory");
  EXPECT_EQ(screen_.status_colour(app), widgets::kErrorColour);
}

// A link planted where the file goes is refused, not written through.
TEST_F(ContactsPageTest, AnExportNeverWritesThroughALink) {
  write_backup();
  App app = open_page(Section::Contacts);
  TempDir out;
  TempDir elsewhere;
  qv::fixture::write_bytes(elsewhere.path() / "victim", qv::fixture::to_bytes("keep me"));
  // The link carries the exact name the export will use, so the writer meets it when it creates
  // its file.
  fs::create_symlink(elsewhere.path() / "victim", out.path() / "contacts.vcf");
  dialogs_->folder_answers = {out.path()};
  export_contacts_vcard(app);
  EXPECT_EQ(app.status, "Export failed: is a symbolic link");
  // A refusal in the status is not enough: the file behind the link must still hold its old bytes.
  EXPECT_EQ(file_text(elsewhere.path() / "victim"), "keep me");
}

TEST_F(ContactsPageTest, AnAddressBookThatFailsToLoadListsNothing) {
  // The backup itself still opens; only the contacts are empty.
  write_backup(fixture::to_bytes("this is not a database, only text that claims to be one"));
  App app = open_page(Section::Contacts);
  EXPECT_TRUE(contacts(app).empty());
  ShownTexts shown;
  shown.of_frame(screen_, app);
  EXPECT_TRUE(shown.has("0 contacts"));
  EXPECT_TRUE(shown.has("Select a contact"));
  TempDir out;
  dialogs_->folder_answers = {out.path(), out.path()};
  export_contacts_vcard(app);
  // An empty list is still exported and counted as success. The vCard file is then empty, while
  // the CSV file keeps its header line.
  EXPECT_EQ(app.status, fmt::format("Wrote 0 contacts to {}", (out.path() / "contacts.vcf").string()));
  export_contacts_csv(app);
  EXPECT_EQ(file_text(out.path() / "contacts.vcf"), "");
  EXPECT_EQ(file_text(out.path() / "contacts.csv"), "first,last,organization,phones,emails\n");
}

TEST_F(ContactsPageTest, OnlyTheRowsInViewAreLaidOut) {
  std::vector<PersonSpec> people;
  for (int i = 0; i < 3000; ++i) {
    // The number is padded to four digits, so the alphabetical order equals the numeric one: 0010
    // comes after 0009, where 10 would come before 9. person() copies the name, so the temporary
    // string may end with the statement.
    people.push_back(person("Person", fmt::format("{:04}", i).c_str(), nullptr, {fmt::format("+1555{:07}", i)}));
  }
  write_backup(fixture::address_book_bytes(people));
  App app = open_page(Section::Contacts);
  ASSERT_EQ(contacts(app).size(), 3000u);
  ShownTexts shown;
  shown.of_frame(screen_, app);
  EXPECT_TRUE(shown.has("3000 contacts"));
  // Counts the row texts drawn in one frame. The lower bound shows that the list is filled, the
  // upper one that rows out of view are skipped, since 3000 exist.
  const size_t rows = shown.count_starting("Person ");
  EXPECT_GT(rows, 5u);
  EXPECT_LT(rows, 30u);
  ImGuiWindow* w = Screen::window_named_like("contact-rows");
  ASSERT_NE(w, nullptr);
  // The skipped rows still take up their height, at least 40 pixels each and 120000 in all, so the
  // scroll bar covers the whole list.
  EXPECT_GE(w->ContentSize.y, 3000 * 40.0f);
}

TEST_F(ContactsPageTest, OpeningABackupClearsTheSelectionAndTheSearch) {
  write_backup();
  App app = open_page(Section::Contacts);
  app.contacts.selected_contact = 3;
  app.contacts.query = "bob";
  // Opens the same backup again. The selection is an index into the contacts of one backup, so
  // after a change it could point at another person or past the end.
  app.open_backup(0, std::nullopt);
  EXPECT_FALSE(app.contacts.selected_contact);
  EXPECT_EQ(app.contacts.query, "");
}

}  // namespace
}  // namespace qv::app
