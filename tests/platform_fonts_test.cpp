/*
 * Checks which font files are picked for the proportional, monospace and fallback lists, and which
 * installed font covers a character. The family tests build a throwaway root and fill it with
 * placeholder files, so the computer's own fonts play no part. The last test does ask the
 * computer's fonts, and skips itself when none covers the letter A.
 */
#include <gtest/gtest.h>

#include "fixture.h"
#include "platform/fonts.h"

namespace fs = std::filesystem;
using qv::fixture::TempDir;
using qv::platform::FontFamilies;
using qv::platform::FontFile;

namespace {

// The contents are no real font, so tests built on this check which paths are chosen, not whether
// a font parses.
void touch(const fs::path& p) {
  fs::create_directories(p.parent_path());
  qv::fixture::write_bytes(p, qv::fixture::to_bytes("not really a font"));
}

std::string names(const FontFamilies& f) {
  return f.fallbacks[0].name + "," + f.fallbacks[1].name;
}

// Only the second fallback's file exists. It must stay at index 1 under its own name and not move
// up into the empty first place.
TEST(FontFamilies, FallbackNamesFollowTheirPositionWhateverIsMissing) {
  TempDir root;
  touch(root / "usr/share/fonts/truetype/ancient-scripts/Symbola_hint.ttf");
  const FontFamilies f = qv::platform::font_families_under(root.path());
  EXPECT_EQ(names(f), "os-emoji-0,os-emoji-1");
  EXPECT_FALSE(f.fallbacks[0].file.has_value());
  ASSERT_TRUE(f.fallbacks[1].file.has_value());
  EXPECT_EQ(f.fallbacks[1].file->path, root / "usr/share/fonts/truetype/ancient-scripts/Symbola_hint.ttf");
  EXPECT_TRUE(f.proportional.empty());
  EXPECT_TRUE(f.monospace.empty());
}

TEST(FontFamilies, NothingInstalledGivesEmptyFamiliesAndNamedFallbacks) {
  TempDir root;
  const FontFamilies f = qv::platform::font_families_under(root.path());
  EXPECT_EQ(names(f), "os-emoji-0,os-emoji-1");
  EXPECT_FALSE(f.fallbacks[0].file.has_value());
  EXPECT_FALSE(f.fallbacks[1].file.has_value());
  EXPECT_TRUE(f.proportional.empty());
}

TEST(FontFamilies, MonospaceFallsBackToTheProportionalList) {
  TempDir root;
  touch(root / "usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf");
  touch(root / "usr/share/fonts/truetype/dejavu/DejaVuSans.ttf");
  touch(root / "usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc");
  const FontFamilies f = qv::platform::font_families_under(root.path());
  // Order counts in this comparison: DejaVu Sans comes before Noto CJK, though the files were made
  // in another order.
  const std::vector<FontFile> proportional = {
      {root / "usr/share/fonts/truetype/dejavu/DejaVuSans.ttf", 0},
      {root / "usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc", 0}};
  EXPECT_EQ(f.proportional, proportional);
  // One monospace file followed by the two proportional ones.
  ASSERT_EQ(f.monospace.size(), 3u);
  EXPECT_EQ(f.monospace[0].path, root / "usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf");
  EXPECT_EQ(std::vector<FontFile>(f.monospace.begin() + 1, f.monospace.end()), proportional);
}

TEST(FontFamilies, UnreadableFileIsLeftOut) {
  TempDir root;
  // A folder where the file should be cannot be read as a font.
  fs::create_directories(root / "usr/share/fonts/truetype/noto/NotoColorEmoji.ttf");
  const FontFamilies f = qv::platform::font_families_under(root.path());
  EXPECT_FALSE(f.fallbacks[0].file.has_value());
}

TEST(InstalledFonts, FindsAFontForLatinAndNoneForAnUnassignedCharacter) {
  const qv::platform::InstalledFonts fonts;
  const auto latin = fonts.font_for(U'A');
  // Without a font for A the checks below would prove nothing, so the test is skipped, not failed.
  if (!latin) GTEST_SKIP() << "no fonts installed on this computer";
  EXPECT_TRUE(fs::is_regular_file(latin->path));
  EXPECT_FALSE(fonts.font_for(0x0378).has_value());    // unassigned
  EXPECT_FALSE(fonts.font_for(0x10FFFD).has_value());  // private use, plane 16
}

}  // namespace
