// The look of the conversation page, which the printout shares: the small
// notes inside bubbles can be read (WCAG contrast, computed from the colours
// of the written style sheet), and, laid out by Chromium when it is at hand,
// bubbles are as wide as their text and hold their pictures and players.
#include <gtest/gtest.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <sys/wait.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "fixture.h"
#include "fixture_export.h"
#include "fixture_pictures.h"
#include "qv/export_.h"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace qv::export_ {
namespace {

namespace fs = std::filesystem;
using fixture::read_text;
using fixture::TempDir;

// ---- Colours ------------------------------------------------------------------

struct Rgb {
  double r = 0, g = 0, b = 0;  // 0..255
};

// "#rgb" or "#rrggbb", with or without "!important".
std::optional<Rgb> hex_colour(std::string_view text) {
  if (const auto bang = text.find('!'); bang != std::string_view::npos) text = text.substr(0, bang);
  if (text.empty() || text[0] != '#') return std::nullopt;
  text.remove_prefix(1);
  std::string digits;
  if (text.size() == 3) {
    for (char c : text) digits += {c, c};
  } else if (text.size() == 6) {
    digits = text;
  } else {
    return std::nullopt;
  }
  unsigned v[3] = {};
  for (int i = 0; i < 3; ++i) {
    const char* first = digits.data() + 2 * i;
    if (std::from_chars(first, first + 2, v[i], 16).ptr != first + 2) return std::nullopt;
  }
  return Rgb{double(v[0]), double(v[1]), double(v[2])};
}

// "rgb(r, g, b)" or "rgba(r, g, b, a)" as a browser reports a colour.
std::optional<std::pair<Rgb, double>> computed_colour(const std::string& text) {
  double r = 0, g = 0, b = 0, a = 1;
  if (std::sscanf(text.c_str(), "rgba(%lf, %lf, %lf, %lf)", &r, &g, &b, &a) == 4 ||
      std::sscanf(text.c_str(), "rgb(%lf, %lf, %lf)", &r, &g, &b) == 3) {
    return std::pair{Rgb{r, g, b}, a};
  }
  return std::nullopt;
}

double relative_luminance(Rgb c) {
  const auto channel = [](double v) {
    v /= 255.0;
    return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
  };
  return 0.2126 * channel(c.r) + 0.7152 * channel(c.g) + 0.0722 * channel(c.b);
}

double contrast(Rgb a, Rgb b) {
  const double la = relative_luminance(a), lb = relative_luminance(b);
  return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// `fg` drawn at `alpha` over `bg`.
Rgb over(Rgb fg, double alpha, Rgb bg) {
  return {fg.r * alpha + bg.r * (1 - alpha), fg.g * alpha + bg.g * (1 - alpha), fg.b * alpha + bg.b * (1 - alpha)};
}

TEST(Contrast, MatchesTheKnownRatios) {
  EXPECT_NEAR(contrast(Rgb{0, 0, 0}, Rgb{255, 255, 255}), 21.0, 1e-9);
  EXPECT_NEAR(contrast(*hex_colour("#777"), *hex_colour("#fff")), 4.48, 0.01);
  EXPECT_NEAR(contrast(*hex_colour("#8e8e93"), *hex_colour("#0b84ff")), 1.12, 0.01);
  EXPECT_FALSE(hex_colour("var(--me)"));
}

// ---- The style sheet as written -------------------------------------------------

struct Rule {
  bool print = false;                        // inside @media print
  std::vector<std::string> selectors;        // the selector list, split at commas
  std::map<std::string, std::string> decls;  // property -> value
};

std::string trimmed(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return std::string(s);
}

// Rules of the form "selectors{property:value;...}", and one level of
// "@media print{...}" around such rules.
std::vector<Rule> parse_sheet(std::string_view sheet) {
  std::vector<Rule> rules;
  bool print = false;
  size_t i = 0;
  while (i < sheet.size()) {
    if (sheet[i] == '\n' || sheet[i] == ' ') {
      ++i;
    } else if (sheet[i] == '}') {
      print = false;
      ++i;
    } else if (sheet.substr(i).starts_with("@media print{")) {
      print = true;
      i += std::string_view("@media print{").size();
    } else {
      const size_t open = sheet.find('{', i);
      const size_t close = sheet.find('}', open);
      if (open == std::string_view::npos || close == std::string_view::npos) break;
      Rule rule{.print = print};
      std::string_view list = sheet.substr(i, open - i);
      for (size_t at = 0; at <= list.size();) {
        const size_t comma = std::min(list.find(',', at), list.size());
        rule.selectors.push_back(trimmed(list.substr(at, comma - at)));
        at = comma + 1;
      }
      std::string_view body = sheet.substr(open + 1, close - open - 1);
      for (size_t at = 0; at < body.size();) {
        const size_t semi = std::min(body.find(';', at), body.size());
        const std::string_view decl = body.substr(at, semi - at);
        if (const size_t colon = decl.find(':'); colon != std::string_view::npos) {
          rule.decls[trimmed(decl.substr(0, colon))] = trimmed(decl.substr(colon + 1));
        }
        at = semi + 1;
      }
      rules.push_back(std::move(rule));
      i = close + 1;
    }
  }
  return rules;
}

// Enough of the cascade for these rules: an element is given as the
// selectors of the sheet that match it.
class Sheet {
 public:
  explicit Sheet(std::string_view text) : rules_(parse_sheet(text)) {}

  // The value of `property` for an element that `matching` selectors match,
  // on screen or on paper: an !important declaration wins, then the more
  // specific selector (these use classes only), then the later rule.
  std::optional<std::string> value(const std::vector<std::string>& matching, std::string_view property,
                                   bool print) const {
    std::optional<std::string> found;
    std::tuple<bool, long, size_t> best{};
    for (size_t i = 0; i < rules_.size(); ++i) {
      const Rule& r = rules_[i];
      if (r.print && !print) continue;
      const auto it = r.decls.find(std::string(property));
      if (it == r.decls.end()) continue;
      for (const std::string& selector : r.selectors) {
        if (std::find(matching.begin(), matching.end(), selector) == matching.end()) continue;
        const std::tuple<bool, long, size_t> rank{it->second.ends_with("!important"),
                                                  std::count(selector.begin(), selector.end(), '.'), i + 1};
        if (rank > best) {
          best = rank;
          found = it->second;
        }
      }
    }
    if (found && found->starts_with("var(")) return value({":root"}, found->substr(4, found->size() - 5), print);
    return found;
  }

  Rgb colour(const std::vector<std::string>& matching, std::string_view property, bool print) const {
    const auto text = value(matching, property, print);
    const auto c = text ? hex_colour(*text) : std::nullopt;
    EXPECT_TRUE(c) << matching.back() << " " << property << ": " << text.value_or("(none)");
    return c.value_or(Rgb{});
  }

 private:
  std::vector<Rule> rules_;
};

// The sheet of a written conversation page.
std::string written_sheet() {
  TempDir tmp;
  const Chat chat{.rowid = 1, .identifier = "+15550100001"};
  const AttachmentLinks links;
  const ChatExport view{chat, {}, links, "Me", "Phone", *Timestamp::from_unix(0)};
  EXPECT_TRUE(write_chat_html(tmp / "messages.html", view));
  const std::string page = read_text(tmp / "messages.html");
  const size_t open = page.find("<style>") + 7;
  return page.substr(open, page.find("</style>") - open);
}

// The four kinds of bubble, each with the selectors that match it and those
// that match a note inside it: "(no text)" and a file not in the backup
// (class time), "(edited)" and "(unsent)" (alike, so "(edited)" stands for
// both).
struct BubbleKind {
  const char* name;
  std::vector<std::string> bubble;
  std::vector<std::string> time_note;
  std::vector<std::string> edited_note;
};

const std::vector<BubbleKind>& bubble_kinds() {
  static const std::vector<BubbleKind> kinds = {
      {"own", {".bubble", ".me .bubble"}, {".time", ".me .time", ".bubble .time", ".me .bubble .time"},
       {".edited", ".me .edited"}},
      {"own SMS", {".bubble", ".me .bubble", ".sms .bubble", ".me.sms .bubble"},
       {".time", ".me .time", ".bubble .time", ".me .bubble .time", ".sms .bubble .time"}, {".edited", ".me .edited"}},
      {"received", {".bubble", ".them .bubble"}, {".time", ".bubble .time"}, {".edited"}},
      {"received SMS", {".bubble", ".them .bubble", ".sms .bubble"}, {".time", ".bubble .time", ".sms .bubble .time"},
       {".edited"}},
  };
  return kinds;
}

// Every note on every fill, on screen and on paper.  A note without a
// colour of its own takes its bubble's text colour, and is drawn at the
// opacity its rules give.
TEST(HtmlStyle, EveryNoteInABubbleReadsAtFourAndAHalfToOne) {
  const Sheet sheet(written_sheet());
  for (const bool print : {false, true}) {
    for (const BubbleKind& b : bubble_kinds()) {
      const Rgb fill = sheet.colour(b.bubble, "background", print);
      const Rgb text = sheet.colour(b.bubble, "color", print);
      for (const auto* note : {&b.time_note, &b.edited_note}) {
        const auto colour = sheet.value(*note, "color", print);
        const auto opacity = sheet.value(*note, "opacity", print);
        const Rgb drawn =
            over(colour ? hex_colour(*colour).value_or(Rgb{}) : text, opacity ? std::stod(*opacity) : 1.0, fill);
        const double ratio = contrast(drawn, fill);
        EXPECT_GE(ratio, 4.5) << (print ? "paper, " : "screen, ") << b.name << " bubble, " << note->back() << ": "
                              << ratio;
      }
    }
  }
}

// On paper every bubble keeps the fill and text colour it has on screen,
// the green of SMS included.
TEST(HtmlStyle, PaperKeepsTheScreensColours) {
  const Sheet sheet(written_sheet());
  for (const BubbleKind& b : bubble_kinds()) {
    for (const char* property : {"background", "color"}) {
      const Rgb screen = sheet.colour(b.bubble, property, false);
      const Rgb paper = sheet.colour(b.bubble, property, true);
      EXPECT_TRUE(screen.r == paper.r && screen.g == paper.g && screen.b == paper.b) << b.name << " " << property;
    }
  }
}

// ---- The page as Chromium lays it out --------------------------------------------

std::optional<std::string> find_chromium() {
  for (const char* name : {"chromium", "chromium-browser", "google-chrome"}) {
    const std::string probe = fmt::format("command -v {} >/dev/null 2>&1", name);
    if (std::system(probe.c_str()) == 0) return name;
  }
  return std::nullopt;
}

// Measures every message row once the page (pictures included) has loaded
// and leaves the result, as JSON, in a <pre id="probe"> for --dump-dom.
constexpr const char* kProbe = R"(<script>
addEventListener('load', () => {
  const box = e => { const r = e.getBoundingClientRect(); return {left: r.left, right: r.right, width: r.width}; };
  const rows = [...document.querySelectorAll('.row')].map(row => {
    const bubble = row.querySelector('.bubble');
    const range = document.createRange();
    const lines = new Set();
    let text = '', textWidth = 0;
    for (const node of bubble.childNodes) {
      if (node.nodeType !== Node.TEXT_NODE || node.textContent.trim() === '') continue;
      text += node.textContent;
      range.selectNodeContents(node);
      for (const r of range.getClientRects()) {
        lines.add(Math.round(r.top));
        textWidth = Math.max(textWidth, r.width);
      }
    }
    const notes = [...bubble.querySelectorAll('.time, .edited, .unsent')].map(n => {
      const s = getComputedStyle(n);
      return {text: n.textContent, color: s.color, opacity: s.opacity};
    });
    return {own: row.classList.contains('me'), text, plain: bubble.children.length === 0, lines: lines.size,
            textWidth, row: box(row), column: box(row.firstElementChild), bubble: box(bubble),
            fill: getComputedStyle(bubble).backgroundColor,
            media: [...bubble.querySelectorAll('img, audio, video')].map(box), notes};
  });
  const pre = document.createElement('pre');
  pre.id = 'probe';
  pre.textContent = JSON.stringify(rows);
  document.body.appendChild(pre);
});
</script>)";

// What `command` writes to its standard output.
std::string output_of(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
  ::pclose(pipe);
  return out;
}

class HtmlLayout : public ::testing::Test {
 protected:
  static Message message(int64_t rowid, bool own, std::optional<std::string> text,
                         Service service = Service::IMessage) {
    Message m;
    m.rowid = rowid;
    m.guid = fmt::format("G{}", rowid);
    m.is_from_me = own;
    m.text = std::move(text);
    m.service = service;
    m.date = *Timestamp::from_civil(2024, 3, 9, 17, 5, int(rowid));
    m.is_delivered = own;
    return m;
  }
  static Attachment attachment(int64_t rowid, std::string name, std::string mime) {
    return Attachment{.rowid = rowid, .guid = fmt::format("A{}", rowid), .filename = std::move(name),
                      .mime_type = std::move(mime)};
  }

  // The conversation page of `messages` written into `folder`, with a
  // 640 x 480 photo and a voice note copied.
  static fs::path write_page(const fs::path& folder, const std::vector<Message>& messages) {
    std::vector<uint8_t> rgb(640 * 480 * 3, 90);
    fixture::write_bytes(folder / "attachments" / "IMG_1.JPG", fixture::encode_jpeg(rgb, 640, 480));
    fixture::write_bytes(folder / "attachments" / "Audio Message.caf", fixture::to_bytes("not really audio"));
    const AttachmentLinks links = {{1, "attachments/IMG_1.JPG"}, {2, "attachments/Audio Message.caf"}};
    Chat chat{.rowid = 1, .identifier = "+15550100001"};
    const ChatExport view{chat, messages, links, "Me", "Phone", *Timestamp::from_unix(0)};
    const fs::path page = folder / "messages.html";
    EXPECT_TRUE(write_chat_html(page, view));
    return page;
  }

  // Chromium, with its profile, settings and crash reports below the
  // test's own folder, run with `arguments`.
  std::string chromium(const std::string& arguments) const {
    const fs::path home = tmp_ / "home";
    return fmt::format(
        "HOME='{0}' XDG_CONFIG_HOME='{0}/config' XDG_CACHE_HOME='{0}/cache' timeout 120 {1} --headless "
        "--no-sandbox --disable-gpu --hide-scrollbars --user-data-dir='{0}/profile' {2} 2>/dev/null",
        home.string(), *chromium_, arguments);
  }

  // The text of each page of `messages` printed by Chromium.
  std::vector<std::string> printed_pages(const std::vector<Message>& messages) {
    const fs::path page = write_page(tmp_ / "print", messages);
    const fs::path pdf = tmp_ / "print.pdf";
    output_of(chromium(fmt::format("--no-pdf-header-footer --print-to-pdf='{}' 'file://{}'", pdf.string(),
                                   page.string())));
    const std::string text = output_of(fmt::format("pdftotext -layout '{}' - 2>/dev/null", pdf.string()));
    std::vector<std::string> pages;
    size_t from = 0;
    for (size_t feed = text.find('\f'); feed != std::string::npos; feed = text.find('\f', from)) {
      pages.push_back(text.substr(from, feed - from));
      from = feed + 1;
    }
    return pages;
  }

  // The conversation page of `messages` laid out by Chromium `width`
  // pixels wide.
  nlohmann::json lay_out(const std::vector<Message>& messages, int width) {
    const fs::path folder = tmp_ / fmt::format("w{}", width);
    const fs::path page = write_page(folder, messages);
    // The probe goes into a copy: the written page has no script.
    std::string html = read_text(page);
    EXPECT_EQ(html.find("<script"), std::string::npos);
    html.insert(html.rfind("</body>"), kProbe);
    const fs::path probed = folder / "probed.html";
    fixture::write_bytes(probed, fixture::to_bytes(html));

    const std::string out =
        output_of(chromium(fmt::format("--window-size={},900 --dump-dom 'file://{}'", width, probed.string())));
    const size_t open = out.find("<pre id=\"probe\">");
    const size_t close = out.find("</pre>", open);
    if (open == std::string::npos || close == std::string::npos) {
      ADD_FAILURE() << "no measurements from Chromium: " << out.substr(0, 500);
      return nullptr;
    }
    std::string json = out.substr(open + 16, close - open - 16);
    // --dump-dom escapes the markup characters of the text.
    for (const auto& [entity, c] : {std::pair{"&quot;", "\""}, {"&lt;", "<"}, {"&gt;", ">"}, {"&amp;", "&"}}) {
      for (size_t at = json.find(entity); at != std::string::npos; at = json.find(entity, at + 1)) {
        json.replace(at, std::string_view(entity).size(), c);
      }
    }
    return nlohmann::json::parse(json);
  }

  void SetUp() override {
    chromium_ = find_chromium();
    if (!chromium_) GTEST_SKIP() << "Chromium is not installed";
  }

  std::optional<std::string> chromium_;
  TempDir tmp_;
};

TEST_F(HtmlLayout, BubblesFitTheirTextAndHoldTheirPicturesAndPlayers) {
  const std::string long_text =
      "A much longer message that wraps only at the bubble's widest, which is most of the row, and not a word "
      "earlier than that, so this line runs on and on.";
  std::vector<Message> ms;
  ms.push_back(message(1, true, "School my"));
  ms.push_back(message(2, false, "School, my dear"));
  ms.push_back(message(3, true, "Ok", Service::Sms));
  ms.push_back(message(4, false, long_text));
  Message photo = message(5, true, "See this");
  photo.attachments = {attachment(1, "IMG_1.JPG", "image/jpeg")};
  ms.push_back(photo);
  Message voice = message(6, false, std::nullopt);
  voice.is_audio_message = true;
  voice.attachments = {attachment(2, "Audio Message.caf", "audio/x-caf")};
  ms.push_back(voice);
  Message voice_own = voice;
  voice_own.rowid = 7;
  voice_own.is_from_me = true;
  ms.push_back(voice_own);
  Message nothing = message(8, true, std::nullopt);
  nothing.date_edited = nothing.date;
  nothing.date_retracted = nothing.date;
  ms.push_back(nothing);
  Message missing = message(9, true, "Here it is", Service::Sms);
  missing.attachments = {attachment(3, "IMG_2.MOV", "video/quicktime")};
  missing.date_edited = missing.date;
  ms.push_back(missing);
  Message missing_received = message(10, false, std::nullopt, Service::Sms);
  missing_received.attachments = {attachment(4, "IMG_3.MOV", "video/quicktime")};
  ms.push_back(missing_received);

  const std::set<std::string> one_line = {"School my", "School, my dear", "Ok", "See this", "Here it is"};
  size_t notes = 0;
  for (const int width : {1280, 480}) {
    const nlohmann::json rows = lay_out(ms, width);
    ASSERT_TRUE(rows.is_array());
    ASSERT_EQ(rows.size(), ms.size());
    for (const auto& r : rows) {
      const std::string text = r["text"].get<std::string>();
      const std::string what = fmt::format("{} px, '{}'", width, text);
      const auto number = [](const nlohmann::json& box, const char* edge) { return box[edge].get<double>(); };
      const double row_width = number(r["row"], "width"), column_width = number(r["column"], "width");
      const double left = number(r["bubble"], "left"), right = number(r["bubble"], "right");
      const double bubble_width = number(r["bubble"], "width");
      // The column takes at most 72 % of the row, the bubble stays in it,
      // at the row's right edge for own messages and its left for others.
      EXPECT_LE(column_width, 0.72 * row_width + 0.5) << what;
      EXPECT_LE(bubble_width, column_width + 0.5) << what;
      if (r["own"].get<bool>()) {
        EXPECT_NEAR(right, number(r["row"], "right"), 0.5) << what;
      } else {
        EXPECT_NEAR(left, number(r["row"], "left"), 0.5) << what;
      }
      // Pictures and players lie inside the bubble's padding.
      for (const auto& m : r["media"]) {
        EXPECT_GE(number(m, "left"), left + 12 - 0.5) << what;
        EXPECT_LE(number(m, "right"), right - 12 + 0.5) << what;
        EXPECT_GT(number(m, "width"), 100) << what;
      }
      // A short text keeps to one line, and a bubble of text alone is as
      // wide as the text with the padding.
      if (one_line.contains(text)) {
        EXPECT_EQ(r["lines"].get<int>(), 1) << what;
        if (r["plain"].get<bool>()) {
          EXPECT_NEAR(bubble_width, r["textWidth"].get<double>() + 24, 1.5) << what;
        }
      }
      if (text == long_text) {
        EXPECT_GT(r["lines"].get<int>(), 1) << what;
        EXPECT_NEAR(column_width, 0.72 * row_width, 1.0) << what;
      }
      // Every note in the bubble is readable on its fill.
      const auto fill = computed_colour(r["fill"].get<std::string>());
      ASSERT_TRUE(fill) << what;
      for (const auto& n : r["notes"]) {
        const auto colour = computed_colour(n["color"].get<std::string>());
        ASSERT_TRUE(colour) << what;
        const double alpha = colour->second * std::stod(n["opacity"].get<std::string>());
        const double ratio = contrast(over(colour->first, alpha, fill->first), fill->first);
        EXPECT_GE(ratio, 4.5) << what << ", note '" << n["text"].get<std::string>() << "' at " << ratio;
        ++notes;
      }
    }
  }
  // "(no text)", "(edited)", "(unsent)"; a missing file and "(edited)"; a
  // missing file: six notes at each width.
  EXPECT_EQ(notes, 12u);
}

// On paper a day's line stays with the messages under it: no page ends
// with one.  Days of one photo each make rows that cannot be split, so
// without care some day line is left at the foot of a page.
TEST_F(HtmlLayout, NoPrintedPageEndsWithADayLine) {
  if (std::system("command -v pdftotext >/dev/null 2>&1") != 0) GTEST_SKIP() << "pdftotext is not installed";
  std::vector<Message> ms;
  for (int day = 0; day < 24; ++day) {
    Message photo = message(100 + day, day % 2 == 0, fmt::format("Day {} photo", day));
    photo.date = *Timestamp::from_civil(2024, 3, 1 + day, 12, 0, 0);
    photo.attachments = {attachment(1, "IMG_1.JPG", "image/jpeg")};
    ms.push_back(photo);
    if (day % 3 == 0) {
      Message text = message(200 + day, day % 2 != 0, "And a few words after it");
      text.date = *Timestamp::from_civil(2024, 3, 1 + day, 12, 5, 0);
      ms.push_back(text);
    }
  }
  const std::vector<std::string> pages = printed_pages(ms);
  ASSERT_GT(pages.size(), 3u);
  size_t day_lines = 0;
  for (size_t p = 0; p < pages.size(); ++p) {
    std::vector<std::string> lines;
    size_t from = 0;
    for (size_t end = pages[p].find('\n'); from < pages[p].size(); end = pages[p].find('\n', from)) {
      if (end == std::string::npos) end = pages[p].size();
      const std::string line = trimmed(std::string_view(pages[p]).substr(from, end - from));
      if (!line.empty()) lines.push_back(line);
      from = end + 1;
    }
    ASSERT_FALSE(lines.empty()) << "page " << p + 1;
    for (const std::string& line : lines) day_lines += line.find(", 2024") != std::string::npos;
    EXPECT_EQ(lines.back().find(", 2024"), std::string::npos) << "page " << p + 1 << " ends with " << lines.back();
  }
  EXPECT_EQ(day_lines, 24u);
}

}  // namespace
}  // namespace qv::export_
