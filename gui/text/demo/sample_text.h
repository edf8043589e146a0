// text/demo/sample_text.h: a line of every script and kind of emoji the
// text layer is expected to draw; shared by the demo, the bench and the
// tests.
#pragma once

#include <array>
#include <string_view>

namespace qv::text::sample {

struct Piece {
  std::string_view label;
  std::string_view text;
};

inline constexpr std::array<Piece, 11> kPieces = {{
    {"Latin", "Zoë Ångström, naïve façade"},
    {"Greek", "Καλημέρα κόσμε"},
    {"Cyrillic", "Привет, мир"},
    {"Hebrew", "שלום עולם"},
    {"Arabic", "مرحبا بالعالم"},
    {"Devanagari", "नमस्ते दुनिया"},
    {"Thai", "สวัสดีชาวโลก"},
    {"CJK", "你好世界 こんにちは 안녕하세요"},
    {"Symbols", "→ ⇄ ↺ ★ ♥ ✓ € ∑ ∞ ♫ ⌘"},
    {"Emoji BMP", "☕ ✅ ⚡ ❤️ 1️⃣"},
    {"Emoji", "😀 🎉 🦊 👍🏽 🇩🇪 🇯🇵 👨‍👩‍👧 🏳️‍🌈 🏴󠁧󠁢󠁳󠁣󠁴󠁿"},
}};

// All pieces on one line, separated by "  ".
inline constexpr std::string_view kLine =
    "Zoë Ångström, naïve façade  Καλημέρα κόσμε  Привет, мир  שלום עולם  مرحبا بالعالم  "
    "नमस्ते दुनिया  สวัสดีชาวโลก  你好世界 こんにちは 안녕하세요  → ⇄ ↺ ★ ♥ ✓ € ∑ ∞ ♫ ⌘  "
    "☕ ✅ ⚡ ❤️ 1️⃣  😀 🎉 🦊 👍🏽 🇩🇪 🇯🇵 👨‍👩‍👧 🏳️‍🌈 🏴󠁧󠁢󠁳󠁣󠁴󠁿";

}  // namespace qv::text::sample
