// The Backup Extractor page in real frames of the headless screen: the
// domain list and its filter, a domain's entries and the file filter, the
// two extract actions, and that nothing is ever written outside the chosen
// folder, whatever the catalogue's paths and whatever links that folder
// already holds.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <set>

#include "app/app.h"
#include "fixture.h"
#include "fixture_catalogue.h"
#include "fixture_gui.h"
#include "fixture_sms.h"
#include "gui_test_support.h"
#include "page_test_support.h"
#include "platform/dialogs.h"
#include "views/extractor.h"
#include "widgets/widgets.h"

namespace qv::app {
namespace {

namespace fs = std::filesystem;
using fixture::TempDir;
using views::extractor::domain_entry_path;
using views::extractor::ExtractorState;
using views::extractor::file_row_text;
using views::extractor::listed_indexes;
using views::extractor::single_file_name;

// A path is split at "/" and refused as a whole when a part is empty, "." or "..", or holds a
// backslash, a colon or a NUL. The answer is then nullopt, never a repaired path, so a caller has
// to count the entry as failed instead of writing it somewhere else.
TEST(ExtractorPaths, ADomainEntryGoesUnderItsPartsOrNowhere) {
  const std::vector<std::pair<std::string, std::optional<fs::path>>> cases = {
      {"Media/DCIM/IMG_0001.JPG", fs::path("Media") / "DCIM" / "IMG_0001.JPG"},
      {"notes.txt", fs::path("notes.txt")},
      {"...", fs::path("...")},  // only "." and ".." are special
      {"a b/ c ", fs::path("a b") / " c "},
      {"", std::nullopt},
      {"/abs.txt", std::nullopt},
      {"a//b", std::nullopt},
      {"a/", std::nullopt},
      {"./a", std::nullopt},
      {"a/./b", std::nullopt},
      {"..", std::nullopt},
      {"../outside", std::nullopt},
      {"a/../../outside", std::nullopt},
      {"a\\b", std::nullopt},
      {"..\\outside", std::nullopt},
      {"C:x", std::nullopt},
      {"a/b:c", std::nullopt},
      {std::string("..\0x/y", 6), std::nullopt},
  };
  for (const auto& [relative, expected] : cases) EXPECT_EQ(domain_entry_path(relative), expected) << relative;
}

// Unlike domain_entry_path this never refuses: it takes what follows the last "/", turns
// backslash, colon and NUL into "_", and falls back to "file" when nothing or only dots remain. So
// "x/" followed by two dots and a NUL gives ".._", while "..." becomes "file" here although it is
// a valid entry path above.
TEST(ExtractorPaths, ASingleFileIsNamedByItsLastPartSanitized) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Library/Notes/notes.txt", "notes.txt"},
      {"notes.txt", "notes.txt"},
      {"Library/", "file"},
      {"", "file"},
      {"..", "file"},
      {"a/..", "file"},
      {"...", "file"},
      {"/abs.txt", "abs.txt"},
      {"a\\b.txt", "a_b.txt"},
      {"c:d.txt", "c_d.txt"},
      {std::string("..\0x/y.txt", 10), "y.txt"},
      {std::string("x/..\0", 5), ".._"},
  };
  for (const auto& [relative, expected] : cases) EXPECT_EQ(single_file_name(relative), expected) << relative;
}

// Flags 2 gives the "[dir]" mark, flags 1 a size, and flags 4 neither. Files get seven blanks
// where folders have "[dir]" and two blanks, so the paths line up. 1536 bytes over 1024 shows as
// "1.5 KB".
TEST(ExtractorRows, FoldersAreMarkedAndOnlyFilesHaveASize) {
  auto entry = [](std::string path, int64_t flags, uint64_t size) {
    ManifestFile f;
    f.relative_path = std::move(path);
    f.flags = flags;
    f.size = size;
    return f;
  };
  EXPECT_EQ(file_row_text(entry("Library", 2, 4096)), "[dir]  Library    ");
  EXPECT_EQ(file_row_text(entry("Documents/a.pdf", 1, 1536)), "       Documents/a.pdf    1.5 KB");
  EXPECT_EQ(file_row_text(entry("link", 4, 99)), "       link    ");
}

// The result holds indexes into the full list, in its order, so a caller can go from a shown row
// back to its entry. The names are passed in already lower-cased; only the query is lowered by the
// call, and that has to work beyond ASCII for "ÜBER" to match.
TEST(ExtractorFilter, BothSidesLowerCasedAndNotTrimmed) {
  const std::vector<std::string> names = {"appdomain-com.example", "homedomain", "über uns", "media domain"};
  EXPECT_EQ(listed_indexes(names, ""), (std::vector<size_t>{0, 1, 2, 3}));
  EXPECT_EQ(listed_indexes(names, "DOMAIN"), (std::vector<size_t>{0, 1, 3}));
  EXPECT_EQ(listed_indexes(names, " domain"), (std::vector<size_t>{3}));
  EXPECT_EQ(listed_indexes(names, "ÜBER"), (std::vector<size_t>{2}));
  EXPECT_TRUE(listed_indexes(names, "nothing").empty());
}

// One catalogue row of a hand-made backup; `contents` absent: not stored.
struct Row {
  std::string domain;
  std::string path;
  // 1 marks a file and 2 a folder, as in the row texts tested above.
  int64_t flags = 1;
  std::optional<std::string> contents;
};

// Each test first calls write_backup, then shown_app, which expects that backup to be loaded, and
// only then the click helpers. The ASSERTs inside the void helpers end just the helper, so a test
// goes on after a failed click and may report further failures.
class ExtractorTest : public GuiTest {
 protected:
  // A plain backup whose catalogue holds a message database and `rows`,
  // written as given (bytes that are not UTF-8 and NULs included).
  fs::path write_backup(const std::vector<Row>& rows) {
    fixture::SmsDb sms;
    const Bytes sms_bytes = sms.bytes();
    // The message database gets a catalogue row of its own in HomeDomain, so that domain always
    // has one entry more than `rows` gives it.
    std::string sql = fixture::files_row("5a5a", "HomeDomain", "Library/SMS/sms.db", 1,
                                         fixture::file_record_blob(sms_bytes.size(), 0100644, 3, std::nullopt, "x"));
    for (size_t i = 0; i < rows.size(); ++i) {
      const Row& r = rows[i];
      // The file ID is the row's index as two hex digits and then as 38 decimal digits, 40
      // characters in all: row 10 is "0a", 36 zeros and "10". The loop that stores the contents
      // must build the same ID, or the catalogue row would point at no file.
      sql += fixture::files_row(fmt::format("{:02x}{:038}", i, i), r.domain, r.path, r.flags,
                                fixture::file_record_blob(r.contents ? r.contents->size() : 0, 0100644, 3,
                                                          std::nullopt, "x"));
    }
    // The catalogue database is built here, outside the backup folder, and only its bytes go into
    // the backup.
    TempDir scratch;
    const fs::path folder = root() / "backup";
    fixture::write_backup_folder(folder, fixture::BackupSpec{}, fixture::catalogue_bytes(scratch / "m.db", sql));
    fixture::store_file(folder, "5a5a", sms_bytes);
    // A row without contents stays in the catalogue but gets no stored file, which is how the
    // tests provoke a failed extraction.
    for (size_t i = 0; i < rows.size(); ++i) {
      if (rows[i].contents) {
        fixture::store_file(folder, fmt::format("{:02x}{:038}", i, i), fixture::to_bytes(*rows[i].contents));
      }
    }
    // Taken last, once every file is stored, because TearDown compares the folder with this
    // digest.
    backup_before_ = fixture::folder_digest(folder);
    return folder;
  }

  App shown_app() {
    App app = App::create();
    // EXPECT and not ASSERT, since ASSERT returns without a value and cannot be used in a function
    // that returns an App.
    EXPECT_TRUE(app.loaded_backup) << app.open_error.value_or("");
    app.section = Section::BackupExtractor;
    // The domain list is filled when the page is drawn, so the section has to be chosen before
    // these frames and the tests can read the list after them.
    screen_.frame(app, 2);
    return app;
  }

  // Chooses a domain with a click on its row.
  void click_domain(App& app, const std::string& domain) {
    // A frame is drawn first so that the rows on the screen agree with the filter the test may
    // just have changed.
    screen_.frame(app);
    // Rows are numbered by their place in the filtered list, not in `domains`: a domain that is
    // third of all but the only match is row 0. Hence `i` goes into the widget's ID and
    // `listed[i]` into the lookup.
    const auto listed = listed_indexes(app.extractor.domains_lower, app.extractor.domain_filter);
    for (size_t i = 0; i < listed.size(); ++i) {
      if ((*app.extractor.domains)[listed[i]].domain != domain) continue;
      const ImGuiWindow* rows = Screen::window_named_like("/domain-rows_");
      ASSERT_NE(rows, nullptr);
      ASSERT_TRUE(click_large(screen_, app, "/domain-rows_", id_in(rows, static_cast<int>(i), "##row")));
      return;
    }
    // Also reached when the domain exists but the current filter hides it.
    FAIL() << "no row for " << domain;
  }
  // Chooses the entry of `path` with a click on its row.
  void click_file(App& app, std::string_view path) {
    screen_.frame(app);
    const auto listed = listed_indexes(app.extractor.files_lower, app.extractor.file_filter);
    for (size_t i = 0; i < listed.size(); ++i) {
      // Compared over the full length, so a path with a NUL inside is matched exactly. Where two
      // entries share a path, the first listed one is clicked.
      if (app.extractor.files[listed[i]].relative_path != path) continue;
      const ImGuiWindow* rows = Screen::window_named_like("/file-rows_");
      ASSERT_NE(rows, nullptr);
      ASSERT_TRUE(click_large(screen_, app, "/file-rows_", id_in(rows, static_cast<int>(i), "##row")));
      return;
    }
    FAIL() << "no row for " << path;
  }
  // True means that the button was found and clicked, not that it did anything: a disabled button
  // gives true as well.
  bool click_tool(App& app, const char* label) {
    screen_.frame(app);
    const ImGuiWindow* bar = Screen::window_named_like("/extractor-toolbar_");
    return bar != nullptr && click_large(screen_, app, "/extractor-toolbar_", ImHashStr(label, 0, bar->ID));
  }
  // Extracts the chosen file into `folder` with "Extract file…".
  void extract_file_to(App& app, const fs::path& folder) {
    // The answer is queued before the click because the click is what opens the picker.
    dialogs_->folder_answers.push_back(folder);
    ASSERT_TRUE(click_tool(app, "Extract file…"));
  }
  void extract_domain_to(App& app, const fs::path& folder) {
    dialogs_->folder_answers.push_back(folder);
    ASSERT_TRUE(click_tool(app, "Extract entire domain…"));
  }

  // Every entry below `folder`, as relative paths ("dir/" for folders, "@"
  // after a link).
  static std::set<std::string> tree(const fs::path& folder) {
    std::set<std::string> out;
    // The iterator does not descend into linked folders by default, so what lies behind a link is
    // not listed as if it were in `folder`. It throws when `folder` does not exist.
    for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator(); ++it) {
      const std::string rel = it->path().lexically_relative(folder).string();
      // Asked before is_directory, which follows links and would report a link to a folder as a
      // plain folder.
      if (it->is_symlink()) {
        out.insert(rel + "@");
      } else {
        out.insert(it->is_directory() ? rel + "/" : rel);
      }
    }
    return out;
  }

  // Runs after each test of this fixture, so every extraction also proves that the backup itself
  // was left unchanged. The digest is empty when a test wrote no backup.
  void TearDown() override {
    if (!backup_before_.empty()) {
      EXPECT_EQ(fixture::folder_digest(root() / "backup"), backup_before_);
    }
  }

  // Hands out the queued folder answers and records each call. With no answer queued, the picker
  // counts as cancelled.
  ScopedFakeDialogs dialogs_;
  std::string backup_before_;
  ShownTexts shown_;
  // Destination for the extractions, kept apart from the backup so that its whole tree can be
  // compared.
  TempDir out_;
};

// Five rows in HomeDomain, six entries with the message database. "Library/gone.txt" has no stored
// file, "Documents/" is a file despite its slash, and Library/Preferences has no folder row, so
// extraction must create it from the file's path.
const std::vector<Row> kHome = {
    {"HomeDomain", "Library", 2, std::nullopt},
    {"HomeDomain", "Library/Notes", 2, std::nullopt},
    {"HomeDomain", "Library/Notes/notes.txt", 1, "a note"},
    {"HomeDomain", "Library/Preferences/com.example.plist", 1, std::string(1536, 'p')},
    {"HomeDomain", "Library/gone.txt", 1, std::nullopt},
    {"CameraRollDomain", "Media/DCIM/100APPLE/IMG_0001.JPG", 1, std::string(5000, 'j')},
    {"AppDomain-com.example.über", "Documents/", 1, "no name"},
};

TEST_F(ExtractorTest, BeforeAnyClickOnlyTheHeadingAndBothButtonsDisabled) {
  write_backup(kHome);
  App app = shown_app();
  ASSERT_TRUE(app.extractor.domains);
  const auto& texts = shown_.of_frame(screen_, app);
  for (const char* t : {"Domains", "AppDomain-com.example.über  (1)", "CameraRollDomain  (1)", "HomeDomain  (6)",
                        "Backup Extractor", "Select a domain to browse its files", "Extract file…",
                        "Extract entire domain…"}) {
    EXPECT_NE(std::find(texts.begin(), texts.end(), t), texts.end()) << t;
  }
  // Clicked while disabled: no folder is asked for.
  const std::string status = app.status;
  // The click has to hit the button for the checks below to mean anything; otherwise a missing
  // button would pass as a disabled one.
  EXPECT_TRUE(click_tool(app, "Extract file…"));
  EXPECT_TRUE(click_tool(app, "Extract entire domain…"));
  EXPECT_TRUE(dialogs_->calls.empty());
  EXPECT_EQ(app.status, status);
}

// The filter is set directly on the state here; typing it through the widget is covered with the
// file filter in the next test.
TEST_F(ExtractorTest, ADomainFilterInUpperCaseFindsLowerCaseNames) {
  write_backup(kHome);
  App app = shown_app();
  app.extractor.domain_filter = "ÜBER";
  const auto& texts = shown_.of_frame(screen_, app);
  EXPECT_NE(std::find(texts.begin(), texts.end(), "AppDomain-com.example.über  (1)"), texts.end());
  EXPECT_EQ(std::find(texts.begin(), texts.end(), "HomeDomain  (6)"), texts.end());
  app.extractor.domain_filter = " home";  // a leading blank is part of the query
  shown_.of_frame(screen_, app);
  EXPECT_FALSE(shown_.has("HomeDomain  (6)"));
}

TEST_F(ExtractorTest, AClickedDomainListsItsEntriesAndTheFileFilterKeepsTheChoice) {
  write_backup(kHome);
  App app = shown_app();
  click_domain(app, "HomeDomain");
  EXPECT_EQ(app.extractor.selected_domain, "HomeDomain");
  ASSERT_EQ(app.extractor.files.size(), 6u);  // folders and the message database included
  const auto& texts = shown_.of_frame(screen_, app);
  for (const char* t : {"HomeDomain  •  6 entries", "[dir]  Library    ", "[dir]  Library/Notes    ",
                        "       Library/Preferences/com.example.plist    1.5 KB"}) {
    EXPECT_NE(std::find(texts.begin(), texts.end(), t), texts.end()) << t;
  }

  click_file(app, "Library/Notes/notes.txt");
  // This is an index into the full `files` list, not the shown rows, which is why it stays valid
  // while a filter hides the entry.
  const size_t notes = *app.extractor.selected_file;
  EXPECT_EQ(app.extractor.files[notes].relative_path, "Library/Notes/notes.txt");

  // Typed into "Filter files": the chosen entry stays chosen though hidden.
  screen_.frame(app);
  const ImGuiWindow* bar = Screen::window_named_like("/extractor-toolbar_");
  // The click gives the field the keyboard focus, without which the typed text would not reach it.
  ASSERT_TRUE(click_large(screen_, app, "/extractor-toolbar_", ImHashStr("##file-filter", 0, bar->ID)));
  screen_.type(app, "PREF");
  EXPECT_EQ(app.extractor.file_filter, "PREF");
  EXPECT_EQ(app.extractor.selected_file, notes);
  // Only "Library/Preferences/com.example.plist" contains "pref", so the chosen note is no longer
  // among the rows.
  EXPECT_EQ(listed_indexes(app.extractor.files_lower, app.extractor.file_filter).size(), 1u);
  shown_.of_frame(screen_, app);
  EXPECT_FALSE(shown_.has(file_row_text(app.extractor.files[notes])));

  // "Extract file…" still extracts it.
  extract_file_to(app, out_ / "chosen");
  EXPECT_EQ(fixture::read_bytes(out_ / "chosen" / "notes.txt"), fixture::to_bytes("a note"));
  EXPECT_EQ(app.status, fmt::format("Extracted {} (6 bytes)", (out_ / "chosen" / "notes.txt").string()));
  EXPECT_EQ(dialogs_->calls.back(), "pick_folder:Extract to");

  // Another domain: the filters stay, the choice of file goes.
  click_domain(app, "CameraRollDomain");
  EXPECT_EQ(app.extractor.files.size(), 1u);
  EXPECT_FALSE(app.extractor.selected_file);
  EXPECT_EQ(app.extractor.file_filter, "PREF");
}

TEST_F(ExtractorTest, ExtractFileNamesAnEntryEndingInASlashFileAndReportsFailures) {
  write_backup(kHome);
  App app = shown_app();
  click_domain(app, "AppDomain-com.example.über");
  click_file(app, "Documents/");
  extract_file_to(app, out_ / "chosen");
  EXPECT_EQ(fixture::read_bytes(out_ / "chosen" / "file"), fixture::to_bytes("no name"));
  EXPECT_EQ(screen_.status_colour(app), widgets::kGrey);

  // A cancelled picker does nothing.
  const std::string before = app.status;
  // No folder was queued for this click, so the picker returns nothing.
  ASSERT_TRUE(click_tool(app, "Extract file…"));
  EXPECT_EQ(app.status, before);

  click_domain(app, "HomeDomain");
  click_file(app, "Library/gone.txt");
  extract_file_to(app, out_ / "chosen");
  EXPECT_EQ(app.status, "Extract failed: file not found in backup: HomeDomain Library/gone.txt");
  EXPECT_EQ(screen_.status_colour(app), widgets::kErrorColour);
  EXPECT_EQ(app.extractor.selected_domain, "HomeDomain");
  // Only the file from the earlier extraction is there: the failed one leaves no empty or partial
  // file behind.
  EXPECT_EQ(tree(out_ / "chosen"), (std::set<std::string>{"file"}));
}

TEST_F(ExtractorTest, ADomainWithAMissingFileIsCountedAndFoldersComeWithTheirFiles) {
  write_backup(kHome);
  App app = shown_app();
  click_domain(app, "HomeDomain");
  app.extractor.file_filter = "nothing matches";  // the whole domain goes, whatever is shown
  extract_domain_to(app, out_ / "chosen");
  EXPECT_EQ(dialogs_->calls.back(), "pick_folder:Extract domain to");
  // Of the six entries the two folder rows count neither way. The note, the plist and the message
  // database make 3, and "Library/gone.txt" is the 1 that failed.
  EXPECT_EQ(app.status, fmt::format("Extracted 3 files (1 failed) to {}", (out_ / "chosen").string()));
  EXPECT_EQ(screen_.status_colour(app), widgets::kErrorColour);  // not all that was asked for
  EXPECT_EQ(tree(out_ / "chosen"),
            (std::set<std::string>{"Library/", "Library/Notes/", "Library/Notes/notes.txt", "Library/Preferences/",
                                   "Library/Preferences/com.example.plist", "Library/SMS/", "Library/SMS/sms.db"}));
  EXPECT_EQ(fixture::read_bytes(out_ / "chosen" / "Library" / "Preferences" / "com.example.plist"),
            Bytes(1536, 'p'));
}

// Rows a damaged or hostile catalogue may hold, each with a stored file.
const std::vector<Row> kHostile = {
    {"Evil", "../outside.txt", 1, "1"},
    {"Evil", "/abs-quorvel-test.txt", 1, "2"},
    {"Evil", "a\\..\\..\\b.txt", 1, "3"},
    {"Evil", "c:d.txt", 1, "4"},
    {"Evil", "a//b.txt", 1, "5"},
    {"Evil", "./x.txt", 1, "6"},
    {"Evil", "x/", 1, "7"},
    {"Evil", "", 1, "8"},
    {"Evil", std::string("..\0x/y.txt", 10), 1, "9"},
    {"Evil", "sub/../../up.txt", 1, "10"},
    {"Evil", "bad\xff.txt", 1, "never listed"},
    {"Evil", "...", 1, "dots"},
    {"Evil", "ok/fine.txt", 1, "fine"},
};

TEST_F(ExtractorTest, HostilePathsNeverWriteOutsideTheChosenFolder) {
  write_backup(kHostile);
  App app = shown_app();
  click_domain(app, "Evil");
  // Thirteen rows were written, and one has the byte 0xff in its path.
  ASSERT_EQ(app.extractor.files.size(), 12u);  // the row that is not UTF-8 is not read

  // The folder lies two levels down so that an escape would still land inside `out_`, where it can
  // be seen: "../outside.txt" would become "a/b/outside.txt".
  const fs::path chosen = out_ / "a" / "b" / "chosen";
  extract_domain_to(app, chosen);
  // Only "..." and "ok/fine.txt" pass domain_entry_path; the other ten are refused and nothing is
  // written for them.
  EXPECT_EQ(app.status, fmt::format("Extracted 2 files (10 failed) to {}", chosen.string()));
  EXPECT_EQ(tree(chosen), (std::set<std::string>{"...", "ok/", "ok/fine.txt"}));

  // Each one alone, under its sanitized last name, or beside it where
  // an earlier one took it ("x/", "" and "..." are all "file").
  std::set<std::string> expected = {"...", "ok/", "ok/fine.txt", "outside.txt", "abs-quorvel-test.txt",
                                    "a_.._.._b.txt", "c_d.txt", "b.txt", "x.txt", "y.txt", "up.txt", "fine.txt"};
  // Goes over a copy, because each click runs whole frames of the app while the loop is under way.
  for (const ManifestFile& f : std::vector<ManifestFile>(app.extractor.files)) {
    click_file(app, f.relative_path);
    extract_file_to(app, chosen);
    EXPECT_EQ(app.status.rfind("Extracted ", 0), 0u) << f.relative_path << ": " << app.status;
    if (views::extractor::single_file_name(f.relative_path) == "file") {
      // The inner insert succeeds only for the first entry named "file", which keeps that name.
      // For later ones it reports a duplicate, and the name made from their file ID is expected
      // instead.
      expected.insert(expected.insert("file").second ? "file" : messages::name_beside("file", f.file_id));
    }
  }
  EXPECT_EQ(tree(chosen), expected);
  // And nothing beside it.
  std::set<std::string> everything = {"a/", "a/b/", "a/b/chosen/"};
  for (const std::string& p : tree(chosen)) everything.insert("a/b/chosen/" + p);
  // Compares everything below `out_`, so a file written next to the chosen folder or above it
  // fails the test.
  EXPECT_EQ(tree(out_.path()), everything);
  EXPECT_FALSE(fs::exists("/abs-quorvel-test.txt"));
}

// Two catalogue rows of one path: the second file lands beside the first
// instead of replacing it, and the count is what is on the disk.  A file
// that was in the folder before is never replaced: the first row goes
// beside it too, and the second one on past that.
TEST_F(ExtractorTest, TwoRowsOfOnePathBothLandAndBothCount) {
  write_backup({{"D", "a/x.txt", 1, "one"}, {"D", "a/x.txt", 1, "two"}, {"D", "y", 1, "three"}, {"D", "y", 1, "four"}});
  App app = shown_app();
  const fs::path chosen = out_ / "chosen";
  fixture::write_bytes(chosen / "a" / "x.txt", fixture::to_bytes("from before"));
  click_domain(app, "D");
  ASSERT_EQ(app.extractor.files.size(), 4u);
  extract_domain_to(app, chosen);
  // Landing under another name counts as extracted, not as failed.
  EXPECT_EQ(app.status, fmt::format("Extracted 4 files (0 failed) to {}", chosen.string()));
  EXPECT_EQ(screen_.status_colour(app), widgets::kGrey);

  // Which row of a path comes first is the catalogue's order.
  std::set<std::string> expected_tree = {"a/", "a/x.txt"};
  // Contents are compared as a collection, since the test does not fix which row holds "one" and
  // which "two". This still shows that no file was lost or written twice.
  std::multiset<std::string> held;
  // Starts with the path of the file from before, so both rows of "a/x.txt" are expected beside
  // it. For "y" the first insert succeeds and keeps the plain name, and only the second row moves
  // aside. The two moved names differ by their file ID.
  std::set<std::string> taken = {"a/x.txt"};
  for (const ManifestFile& f : app.extractor.files) {
    const fs::path path(f.relative_path);
    const fs::path name = taken.insert(f.relative_path).second
                              ? path
                              : path.parent_path() / messages::name_beside(path.filename().string(), f.file_id);
    expected_tree.insert(name.string());
    const Bytes bytes = fixture::read_bytes(chosen / name);
    held.insert(std::string(bytes.begin(), bytes.end()));
  }
  EXPECT_EQ(tree(chosen), expected_tree);
  EXPECT_EQ(held, (std::multiset<std::string>{"one", "two", "three", "four"}));
  EXPECT_EQ(fixture::read_bytes(chosen / "a" / "x.txt"), fixture::to_bytes("from before"));
}

// A link on the way fails the files below it; a link at a file's own
// name is taken, like any file there, and the file goes beside it.
TEST_F(ExtractorTest, LinksInTheChosenFolderAreNotFollowedAndCountAsFailed) {
  write_backup({{"D", "ok/fine.txt", 1, "fine"}, {"D", "ok/more.txt", 1, "more"}, {"D", "top.txt", 1, "top"}});
  App app = shown_app();
  const fs::path chosen = out_ / "chosen";
  const fs::path elsewhere = out_ / "elsewhere";
  fs::create_directories(chosen);
  fs::create_directories(elsewhere);
  fixture::write_bytes(elsewhere / "top.txt", fixture::to_bytes("keep"));
  // Both "ok/" files have to pass through this link, which gives the 2 failures; "top.txt" is the
  // 1 that is extracted.
  fs::create_directory_symlink(elsewhere, chosen / "ok");
  fs::create_symlink(elsewhere / "top.txt", chosen / "top.txt");
  const std::string outside_before = fixture::folder_digest(elsewhere);

  click_domain(app, "D");
  extract_domain_to(app, chosen);
  EXPECT_EQ(app.status, fmt::format("Extracted 1 files (2 failed) to {}", chosen.string()));

  // By now the link holds "top.txt" and the domain extraction holds the name beside it, so this
  // second copy has to take the numbered name after that.
  click_file(app, "top.txt");
  extract_file_to(app, chosen);
  const std::string& file_id = app.extractor.files[*app.extractor.selected_file].file_id;
  const std::string beside = messages::name_beside("top.txt", file_id);
  const std::string counted = messages::name_beside("top.txt", file_id, 2);
  EXPECT_EQ(app.status, fmt::format("Extracted {} (3 bytes)", (chosen / counted).string()));
  // Nothing was added, replaced or changed behind either link.
  EXPECT_EQ(fixture::folder_digest(elsewhere), outside_before);
  EXPECT_EQ(tree(chosen), (std::set<std::string>{"ok@", "top.txt@", beside, counted}));
  EXPECT_EQ(fixture::read_bytes(chosen / counted), fixture::to_bytes("top"));
}

TEST_F(ExtractorTest, OpeningABackupClearsThePage) {
  write_backup(kHome);
  App app = shown_app();
  click_domain(app, "HomeDomain");
  click_file(app, "Library/Notes/notes.txt");
  app.extractor.domain_filter = "home";
  app.extractor.file_filter = "notes";
  app.open_backup(0, std::nullopt);
  const ExtractorState& st = app.extractor;
  // Checked before the next frame is drawn, because that frame fills the domain list again.
  EXPECT_FALSE(st.domains || st.selected_domain || st.selected_file);
  EXPECT_TRUE(st.files.empty() && st.domain_filter.empty() && st.file_filter.empty());
  screen_.frame(app);
  EXPECT_TRUE(app.extractor.domains);
}

}  // namespace
}  // namespace qv::app
