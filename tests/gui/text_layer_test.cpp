// The text layer in a headless ImGui context: no window, no renderer; the
// atlas is built and frames are run with a fixed display size.
#include <gtest/gtest.h>

#include <imgui.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <vector>

#include "text/demo/sample_text.h"
#include "text/emoji.h"
#include "text/text_layer.h"
#include "text/utf8.h"
#include "text/widgets.h"

namespace fs = std::filesystem;
using qv::text::kAllStyles;
using qv::text::Resolution;
using qv::text::Style;
using qv::text::TextLayer;
using Kind = qv::text::Resolution::Kind;

namespace {

// One layer, one ImGui context drawing into nothing.
class Headless {
 public:
  explicit Headless(TextLayer::Options options = {}) : layer_(std::move(options)) {
    context_ = ImGui::CreateContext(&layer_.atlas());
    ImGuiIO& io = ImGui::GetIO();
    io.DisplaySize = ImVec2(1280, 820);
    io.DeltaTime = 1.0f / 60.0f;
    io.IniFilename = nullptr;
    for (int k = 0; k < ImGuiKey_COUNT; ++k) io.KeyMap[k] = k;
    qv::text::set_current_layer(&layer_);
  }
  ~Headless() {
    ImGui::DestroyContext(context_);
    qv::text::set_current_layer(nullptr);
  }

  TextLayer& layer() { return layer_; }

  // Runs one frame drawing `body` in a window; returns whether the layer
  // rebuilt its atlas before it.
  bool frame(const std::function<void()>& body) {
    const bool rebuilt = layer_.begin_frame();
    ImGui::NewFrame();
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImVec2(1280, 820));
    ImGui::Begin("test", nullptr, ImGuiWindowFlags_NoDecoration);
    body();
    ImGui::End();
    ImGui::Render();
    return rebuilt;
  }

  // Draws `text` in every style.
  bool frame_all_styles(std::string_view text) {
    return frame([&] {
      for (Style s : kAllStyles) {
        qv::text::PushFont(s);
        qv::text::Text(text);
        qv::text::PopFont();
      }
    });
  }

 private:
  TextLayer layer_;
  ImGuiContext* context_;
};

// The pieces the layer maps as one: emoji sequences, else single characters.
std::vector<std::string> pieces_of(std::string_view text) {
  std::vector<char32_t> cps;
  std::vector<size_t> offsets;
  for (size_t i = 0; i < text.size();) {
    const auto d = qv::text::detail::decode_utf8(text, i);
    cps.push_back(d.code_point);
    offsets.push_back(i);
    i += d.length;
  }
  offsets.push_back(text.size());
  std::vector<std::string> out;
  for (size_t i = 0; i < cps.size();) {
    size_t len = qv::text::detail::emoji_sequence_length(std::span(cps).subspan(i));
    if (len == 0) len = 1;
    out.emplace_back(text.substr(offsets[i], offsets[i + len] - offsets[i]));
    i += len;
  }
  return out;
}

const char* kind_name(Kind k) {
  switch (k) {
    case Kind::Pending: return "pending";
    case Kind::Glyph: return "glyph";
    case Kind::Colour: return "colour";
    case Kind::Invisible: return "invisible";
    case Kind::Replacement: return "replacement";
  }
  return "?";
}

std::string describe(const Resolution& r) { return std::string(kind_name(r.kind)) + " " + r.font; }

bool installed(const char* path) { return fs::exists(path); }
const char* kEmojiFont = "/usr/share/fonts/truetype/noto/NotoColorEmoji.ttf";
const char* kSymbolFont = "/usr/share/fonts/truetype/ancient-scripts/Symbola_hint.ttf";

// The glyph ImGui draws for a resolved piece, checked as a person would
// see it: a visible glyph of its own, nothing for format characters, the
// replacement mark for characters no font has.
void expect_drawn(TextLayer& layer, const std::string& piece, Style style) {
  const Resolution r = layer.resolve(piece, style);
  SCOPED_TRACE(piece + " in " + qv::text::style_name(style) + ": " + describe(r));
  const ImFont* font = layer.font(style);
  const ImFontGlyph* glyph = font->FindGlyphNoFallback(r.shown);
  switch (r.kind) {
    case Kind::Pending: ADD_FAILURE() << "never resolved"; break;
    case Kind::Glyph:
    case Kind::Colour:
      ASSERT_NE(glyph, nullptr);
      EXPECT_GE(glyph->AdvanceX, 0.0f);  // combining marks take no room of their own
      if (piece != " " && piece != "\u3000") {
        EXPECT_TRUE(glyph->Visible);
      }
      EXPECT_EQ(glyph->Colored != 0, r.kind == Kind::Colour);
      break;
    case Kind::Invisible:
      ASSERT_NE(glyph, nullptr);
      EXPECT_EQ(glyph->AdvanceX, 0.0f);
      EXPECT_FALSE(glyph->Visible);
      break;
    case Kind::Replacement:
      EXPECT_EQ(glyph, nullptr);
      ASSERT_NE(font->FallbackGlyph, nullptr);
      // U+FFFD, or '?' with ImGui's built-in font, which lacks it.
      EXPECT_TRUE(font->FallbackGlyph->Codepoint == 0xFFFDu || font->FallbackGlyph->Codepoint == '?');
      EXPECT_TRUE(font->FallbackGlyph->Visible);
      break;
  }
}

TEST(TextLayer, EveryCharacterOfTheSampleResolvesInEveryStyle) {
  Headless h;
  EXPECT_FALSE(h.frame_all_styles(qv::text::sample::kLine));  // notes what is new
  EXPECT_TRUE(h.frame_all_styles(qv::text::sample::kLine));   // rebuilt with it
  for (const std::string& piece : pieces_of(qv::text::sample::kLine))
    for (Style s : kAllStyles) expect_drawn(h.layer(), piece, s);
  EXPECT_LE(h.layer().atlas().TexWidth, 4096);
  EXPECT_LE(h.layer().atlas().TexHeight, 4096);
}

TEST(TextLayer, SampleScriptsComeFromFontsAndEmojiInColourOnThisComputer) {
  // With Debian's font packages of scripts/install-deps.sh, nothing of the
  // sample falls back to the replacement mark.
  for (const char* f : {kEmojiFont, "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf",
                        "/usr/share/fonts/truetype/noto/NotoSansDevanagari-Regular.ttf",
                        "/usr/share/fonts/truetype/noto/NotoSansThai-Regular.ttf",
                        "/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc"})
    if (!installed(f)) GTEST_SKIP() << f << " is not installed";
  Headless h;
  h.frame_all_styles(qv::text::sample::kLine);
  h.frame_all_styles(qv::text::sample::kLine);
  for (const auto& piece : qv::text::sample::kPieces) {
    const bool emoji = piece.label.starts_with("Emoji");
    for (const std::string& p : pieces_of(piece.text)) {
      if (p == " " || p == ",") continue;
      for (Style s : {Style::Body, Style::Mono}) {
        const Resolution r = h.layer().resolve(p, s);
        SCOPED_TRACE(std::string(piece.label) + " " + p + ": " + describe(r));
        EXPECT_EQ(r.kind, emoji ? Kind::Colour : Kind::Glyph);
        if (emoji) {
          EXPECT_EQ(r.font, "os-emoji-0");
        }
      }
    }
  }
  // Sequences are one picture each: flag, skin tone, ZWJ family, keycap.
  for (const char* seq : {"🇩🇪", "👍🏽", "👨‍👩‍👧", "1️⃣", "🏴󠁧󠁢󠁳󠁣󠁴󠁿"}) {
    const std::string_view shown = h.layer().prepare(seq, Style::Body);
    EXPECT_EQ(shown.size(), 3u) << seq;  // one private-use code point
  }
  EXPECT_EQ(h.layer().resolve("\xE2\x86\x92", Style::Body).font, "DejaVuSans.ttf");  // →
  EXPECT_EQ(h.layer().resolve("你", Style::Body).font, "NotoSansCJK-Regular.ttc");
  EXPECT_EQ(h.layer().resolve("न", Style::Body).font, "NotoSansDevanagari-Regular.ttf");
  EXPECT_EQ(h.layer().resolve("П", Style::Mono).font, "DejaVuSansMono.ttf");
}

TEST(TextLayer, SecondRunWithTheSameTextDoesNotRebuild) {
  Headless h;
  h.frame_all_styles(qv::text::sample::kLine);
  h.frame_all_styles(qv::text::sample::kLine);
  const int builds = h.layer().build_count();
  EXPECT_FALSE(h.frame_all_styles(qv::text::sample::kLine));
  EXPECT_FALSE(h.frame_all_styles(qv::text::sample::kLine));
  EXPECT_FALSE(h.layer().has_pending());
  EXPECT_EQ(h.layer().build_count(), builds);
  // A new character brings exactly one rebuild.
  EXPECT_FALSE(h.frame_all_styles("Ω"));
  EXPECT_TRUE(h.layer().has_pending());
  EXPECT_TRUE(h.frame_all_styles("Ω"));
  EXPECT_EQ(h.layer().build_count(), builds + 1);
  EXPECT_FALSE(h.frame_all_styles("Ω"));
}

TEST(TextLayer, GlyphsLoadOnlyForTheStylesThatDrawThem) {
  Headless h;
  h.frame([] { qv::text::Text("Ж"); });  // Body, the default font
  h.frame([] {});
  EXPECT_EQ(h.layer().resolve("Ж", Style::Body).kind, Kind::Glyph);
  EXPECT_EQ(h.layer().resolve("Ж", Style::Heading).kind, Kind::Pending);
  EXPECT_EQ(h.layer().font(Style::Heading)->FindGlyphNoFallback(u'Ж'), nullptr);
}

TEST(TextLayer, ColourEmojiKeepTheirColoursInTheAtlas) {
  if (!installed(kEmojiFont)) GTEST_SKIP() << "no colour emoji font";
  Headless h;
  h.frame([] { qv::text::Text("🦊"); });
  h.frame([] {});
  const Resolution r = h.layer().resolve("🦊", Style::Body);
  ASSERT_EQ(r.kind, Kind::Colour);
  const ImFontGlyph* g = h.layer().font(Style::Body)->FindGlyphNoFallback(r.shown);
  ASSERT_NE(g, nullptr);
  EXPECT_TRUE(g->Colored);  // ImGui draws it untinted
  // About one line high, sitting on the line.
  EXPECT_NEAR(g->Y1 - g->Y0, 15.0f, 3.0f);
  EXPECT_GE(g->Y0, -1.0f);
  ImFontAtlas& atlas = h.layer().atlas();
  unsigned char* px = nullptr;
  int w = 0, height = 0;
  atlas.GetTexDataAsRGBA32(&px, &w, &height);
  int coloured = 0;
  for (int y = static_cast<int>(g->V0 * height); y < static_cast<int>(g->V1 * height); ++y)
    for (int x = static_cast<int>(g->U0 * w); x < static_cast<int>(g->U1 * w); ++x) {
      const unsigned char* p = px + (static_cast<size_t>(y) * w + x) * 4;
      if (p[3] > 128 && std::max({p[0], p[1], p[2]}) - std::min({p[0], p[1], p[2]}) > 60) ++coloured;
    }
  EXPECT_GT(coloured, 20);  // an orange fox, not a white mask

  // Drawn in grey text, the fox keeps its colours: its vertices are white.
  h.frame([] { qv::text::TextColored(ImVec4(0.5f, 0.5f, 0.5f, 1.0f), "🦊"); });
  int fox_vertices = 0;
  const ImDrawData* dd = ImGui::GetDrawData();
  for (int l = 0; l < dd->CmdListsCount; ++l)
    for (const ImDrawVert& v : dd->CmdLists[l]->VtxBuffer)
      if (v.uv.x == g->U0 && v.uv.y == g->V0) {
        ++fox_vertices;
        EXPECT_EQ(v.col, IM_COL32(255, 255, 255, 255));
      }
  EXPECT_EQ(fox_vertices, 1);
}

TEST(TextLayer, CharactersNoFontHasShowTheReplacementMark) {
  Headless h;
  const char* const kNoFont[] = {"\u0378", "\U0010FFFD", "\U000E0100"};
  for (const char* t : kNoFont) h.frame([&] { qv::text::Text(t); });
  h.frame([] {});
  EXPECT_EQ(h.layer().resolve("\u0378", Style::Body).kind, Kind::Replacement);       // unassigned
  EXPECT_EQ(h.layer().resolve("\U0010FFFD", Style::Body).kind, Kind::Replacement);   // private use, plane 16
  EXPECT_EQ(h.layer().resolve("\U000E0100", Style::Body).kind, Kind::Invisible);     // variation selector 17
  for (const char* t : kNoFont) expect_drawn(h.layer(), t, Style::Body);
  // The mark takes room on the line: never nothing.
  h.frame([&] {
    EXPECT_GT(qv::text::CalcTextSize("\U0010FFFD").x, 4.0f);
    EXPECT_GT(qv::text::CalcTextSize("\u0378").x, 4.0f);
  });
}

TEST(TextLayer, FormatCharactersTakeNoRoom) {
  Headless h;
  const char* const kTexts[] = {"ab", "a\u200Db", "a\u200Eb", "a\u2067b\u2069", "a\uFE0Fb", "a\u00ADb"};
  for (const char* t : kTexts) h.frame([&] { qv::text::Text(t); });
  h.frame([] {});
  h.frame([&] {
    const float plain = qv::text::CalcTextSize("ab").x;
    for (const char* t : kTexts) EXPECT_EQ(qv::text::CalcTextSize(t).x, plain) << t;
  });
}

TEST(TextLayer, MappedTextGivesBackTheRealText) {
  Headless h;
  const char* const kTexts[] = {
      "plain ASCII",
      "Zoë 日本 שלום",
      "😀 and 👍🏽 and 🇩🇪🇫🇷 and 👨‍👩‍👧",
      "keycap 1️⃣ # and #️⃣ and ❤️ and ❤ and ☕︎",
      "private use \uE000 \uF8FF \U000F0000 apple \uF8FF",
      "math 𝔸𝕓 and CJK extension B 𠀀",
      "tags 🏴󠁧󠁢󠁳󠁣󠁴󠁿 and a lone tag \U000E0067",
      "\U0001F1E6 lone regional indicator",
  };
  for (const char* t : kTexts) {
    const std::string_view shown = h.layer().prepare(t, Style::Body);
    for (size_t i = 0; i < shown.size();) {
      const auto d = qv::text::detail::decode_utf8(shown, i);
      EXPECT_LE(d.code_point, 0xFFFFu) << t;  // ImGui can hold every one
      i += d.length;
    }
    EXPECT_EQ(h.layer().unmap(shown), t);
  }
  // One piece of text always gets the same code point.
  EXPECT_EQ(h.layer().prepare("😀", Style::Body), h.layer().prepare("😀", Style::Heading));
  // Text without anything to map is handed back as it is, not copied.
  const std::string plain = "Привет";
  EXPECT_EQ(h.layer().prepare(plain, Style::Body).data(), plain.data());
}

TEST(TextLayer, InvalidBytesShowAsTheReplacementMark) {
  Headless h;
  const std::string bad = "a\xFF" "b\xE2\x82";
  const std::string_view shown = h.layer().prepare(bad, Style::Body);
  EXPECT_EQ(shown, "a\uFFFDb\uFFFD\uFFFD");
}

// Key presses in ImGui 1.86: down for one frame, then up.
void press(Headless& h, int key, bool ctrl, const std::function<void()>& body) {
  ImGuiIO& io = ImGui::GetIO();
  io.KeyCtrl = ctrl;
  io.KeysDown[key] = true;
  h.frame(body);
  io.KeysDown[key] = false;
  io.KeyCtrl = false;
  h.frame(body);
}

TEST(TextLayer, TextFieldsEditAndStoreTheRealText) {
  Headless h;
  std::string stored = "a😀";
  std::string clipboard = "🎉";
  ImGuiIO& io = ImGui::GetIO();
  io.ClipboardUserData = &clipboard;
  io.GetClipboardTextFn = [](void* data) { return static_cast<std::string*>(data)->c_str(); };
  io.SetClipboardTextFn = [](void* data, const char* text) { *static_cast<std::string*>(data) = text; };
  h.layer().wrap_clipboard(io);

  bool focus = true;
  const auto field = [&] {
    if (focus) ImGui::SetKeyboardFocusHere();
    focus = false;
    qv::text::InputText("##field", &stored);
  };
  h.frame(field);
  h.frame(field);
  press(h, ImGuiKey_End, false, field);
  io.AddInputCharacter(h.layer().input_character(U'x'));
  h.frame(field);
  EXPECT_EQ(stored, "a😀x");
  io.AddInputCharacter(h.layer().input_character(U'🦊'));  // typed above U+FFFF
  h.frame(field);
  EXPECT_EQ(stored, "a😀x🦊");
  press(h, ImGuiKey_V, true, field);  // paste
  EXPECT_EQ(stored, "a😀x🦊🎉");
  press(h, ImGuiKey_Backspace, false, field);  // one picture, one character
  EXPECT_EQ(stored, "a😀x🦊");
  press(h, ImGuiKey_A, true, field);
  press(h, ImGuiKey_C, true, field);  // copy
  EXPECT_EQ(clipboard, "a😀x🦊");
  // Every glyph the field needs is there by the next frames.
  h.frame(field);
  EXPECT_FALSE(h.layer().has_pending());
  EXPECT_EQ(h.layer().resolve("🦊", Style::Body).kind == Kind::Pending, false);
}

TEST(TextLayer, WithoutAnyFontFileTheBuiltInFontStandsIn) {
  TextLayer::Options options;
  options.fonts = qv::platform::FontFamilies{};
  options.fonts.fallbacks[0].name = "os-emoji-0";
  options.fonts.fallbacks[1].name = "os-emoji-1";
  options.use_installed_fonts = false;
  Headless h(std::move(options));
  h.frame_all_styles(qv::text::sample::kLine);
  h.frame_all_styles(qv::text::sample::kLine);
  EXPECT_EQ(h.layer().resolve("Z", Style::Body).font, "built-in");
  EXPECT_EQ(h.layer().resolve("П", Style::Body).kind, Kind::Replacement);
  EXPECT_EQ(h.layer().resolve("😀", Style::Body).kind, Kind::Replacement);
  for (const std::string& piece : pieces_of(qv::text::sample::kLine)) expect_drawn(h.layer(), piece, Style::Body);
}

TEST(TextLayer, AFileThatIsNotAFontIsLeftOut) {
  const fs::path junk = fs::temp_directory_path() / ("qv-text-junk-" + std::to_string(::getpid()) + ".ttf");
  std::ofstream(junk) << "this is not a font";
  struct Remove {
    fs::path p;
    ~Remove() { fs::remove(p); }
  } remove{junk};
  TextLayer::Options options;
  options.fonts.proportional.insert(options.fonts.proportional.begin(), {junk, 0});
  options.fonts.fallbacks[0].file = qv::platform::FontFile{junk, 0};
  Headless h(std::move(options));
  h.frame([] { qv::text::Text("Zoë 😀"); });
  h.frame([] {});
  expect_drawn(h.layer(), "Z", Style::Body);
  EXPECT_NE(h.layer().resolve("Z", Style::Body).font, junk.filename().string());
  expect_drawn(h.layer(), "😀", Style::Body);
}

TEST(TextLayer, WithoutTheEmojiFontTheSymbolFallbackStillDrawsEmoji) {
  // Only "os-emoji-1" is there: emoji get monochrome glyphs, from the
  // family's fonts where they have one, else from the symbol font.
  if (!installed(kSymbolFont)) GTEST_SKIP() << "no symbol font";
  TextLayer::Options options;
  options.fonts.fallbacks[0].file.reset();
  options.use_installed_fonts = false;
  Headless h(std::move(options));
  h.frame([] { qv::text::Text("😀 ☕ 🦊 👍🏽"); });
  h.frame([] {});
  for (const char* e : {"😀", "☕", "🦊", "👍🏽"}) {
    const Resolution r = h.layer().resolve(e, Style::Body);
    EXPECT_EQ(r.kind, Kind::Glyph) << e;
    EXPECT_NE(r.font, "os-emoji-0") << e;
    expect_drawn(h.layer(), e, Style::Body);
  }
  EXPECT_EQ(h.layer().resolve("🦊", Style::Body).font, "os-emoji-1");  // DejaVu has no fox
}

TEST(TextLayer, FontPointersSurviveRebuilds) {
  Headless h;
  ImFont* body = h.layer().font(Style::Body);
  EXPECT_EQ(ImGui::GetIO().Fonts->Fonts[0], body);  // the default font
  h.frame([] { qv::text::Text("новое"); });
  EXPECT_TRUE(h.frame([] { qv::text::Text("новое"); }));
  EXPECT_EQ(h.layer().font(Style::Body), body);
  EXPECT_EQ(ImGui::GetIO().Fonts->Fonts.Size, qv::text::kStyleCount);
  EXPECT_NE(body->FindGlyphNoFallback(u'н'), nullptr);
}

TEST(TextLayer, UploaderRunsAfterEachRebuildOnly) {
  Headless h;
  int uploads = 0;
  h.layer().set_texture_uploader([&](ImFontAtlas& atlas) {
    EXPECT_NE(atlas.TexPixelsRGBA32, nullptr);
    ++uploads;
  });
  h.frame([] { qv::text::Text("ü"); });
  h.frame([] { qv::text::Text("ü"); });
  h.frame([] { qv::text::Text("ü"); });
  EXPECT_EQ(uploads, 1);
}

struct SequenceCase {
  const char* text;
  size_t length;  // code points of the sequence at its start
};

TEST(EmojiSequences, LengthsFollowTheSequenceShapes) {
  const SequenceCase cases[] = {
      {"a", 0},
      {"1", 0},
      {"1\u20E3", 2},               // keycap without selector
      {"1\uFE0F\u20E3x", 3},        // keycap
      {"\u00A9", 1},                // (C): an emoji character, text by default
      {"\u00A9\uFE0F", 2},
      {"😀😀", 1},
      {"👍🏽!", 2},                 // skin tone
      {"🇩🇪🇫🇷", 2},               // one flag, then the next
      {"🇩", 1},                   // a lone regional indicator
      {"👨‍👩‍👧", 5},                 // ZWJ chain
      {"🏳️‍🌈", 4},
      {"😀\u200D", 1},              // a joiner with nothing after it
      {"😀\u200Da", 1},             // or a letter after it
      {"🏴󠁧󠁢󠁳󠁣󠁴󠁿", 7},                 // tag sequence
      {"🏴\U000E0067\U000E0062", 1},  // tags without their end are not part of it
      {"❤️‍🔥", 4},
  };
  for (const auto& c : cases) {
    std::vector<char32_t> cps;
    const std::string_view t = c.text;
    for (size_t i = 0; i < t.size();) {
      const auto d = qv::text::detail::decode_utf8(t, i);
      cps.push_back(d.code_point);
      i += d.length;
    }
    EXPECT_EQ(qv::text::detail::emoji_sequence_length(cps), c.length) << c.text;
  }
}

}  // namespace
