// fixture_sample.cpp: the sample backups.  Conversations are written as a
// script (dated lines per chat, plus generated small talk from per-language
// phrase lists), then sorted by date and inserted, so ROWIDs grow with time
// as they do on a device.
#include "fixture_sample.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <deque>
#include <map>
#include <numbers>
#include <optional>
#include <span>
#include <stdexcept>

#include <fmt/format.h>

#include "fixture_addressbook.h"
#include "fixture_blobs.h"
#include "fixture_pictures.h"
#include "fixture_rng.h"
#include "fixture_sms.h"

// Designated initializers name only the fields that differ from the defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace fs = std::filesystem;

namespace qv::fixture {
namespace {

// ---------------------------------------------------------------------------
// Media

struct Rgb {
  // Channels run from 0 to 255 but stay doubles, so mixes can be stacked without rounding at each
  // step; landscape's put turns them into bytes once, at the end.
  double r, g, b;
};

// Goes linearly from `a` at t = 0 to `b` at t = 1, channel by channel: 40 and 170 at t = 0.5 give
// 105. The clamp matters to callers: landscape passes a negative t for rows above the near hills
// and counts on getting plain `a` back.
Rgb mix(Rgb a, Rgb b, double t) {
  t = std::clamp(t, 0.0, 1.0);
  return {a.r + (b.r - a.r) * t, a.g + (b.g - a.g) * t, a.b + (b.b - a.b) * t};
}

// Four kinds of light: day, sunset, dusk, overcast.
struct Palette {
  // The far hills are blended a quarter of the way towards the horizon colour before they are
  // drawn, and the near hills darken towards the water, so these two are starting colours and not
  // the final pixels.
  Rgb sky_top, horizon, sun, far_hills, near_hills;
};

// The seed picks an entry with below(size), a remainder, so adding or removing an entry changes
// which light existing seeds get, and with it the bytes of the pictures made from them.
constexpr Palette kPalettes[] = {
    {{40, 110, 200}, {170, 210, 240}, {255, 250, 220}, {90, 130, 110}, {50, 95, 60}},
    {{60, 40, 120}, {250, 150, 70}, {255, 220, 120}, {110, 70, 90}, {50, 35, 50}},
    {{25, 20, 60}, {200, 90, 130}, {255, 180, 170}, {70, 50, 90}, {30, 25, 45}},
    {{120, 125, 135}, {200, 200, 205}, {235, 235, 235}, {110, 115, 110}, {70, 80, 70}},
};

// Draws one scene from the seed alone: sky with a sun, two lines of hills, then water that mirrors
// the rows above it. Returns RGB rows from top to bottom, w * h * 3 bytes. The height must be at
// least 2: with 1 the water would start at row 0 and there would be no row to mirror. The order of
// the random draws is part of the result, so a new draw belongs after the existing ones.
std::vector<uint8_t> landscape(int w, int h, uint64_t seed) {
  // Spreads neighbouring seeds apart, and the added 17 keeps seed 0 from starting at state 0. The
  // product may wrap, which is well defined for unsigned numbers.
  Rng rng{seed * 7919 + 17};
  const Palette& p = kPalettes[rng.below(std::size(kPalettes))];
  // The sun keeps clear of the edges: its centre lies 20 to 80 % across and 25 to 45 % down, its
  // radius is 5 to 10 % of the shorter edge. For 640 x 480 that is x from 128 to 512, y from 120
  // to 216 and a radius of 24 to 48 pixels.
  const double sun_x = w * (0.2 + 0.6 * rng.unit());
  const double sun_y = h * (0.25 + 0.2 * rng.unit());
  const double sun_r = std::min(w, h) * (0.05 + 0.05 * rng.unit());
  // Two wave frequencies and two phases shape both hill lines; 6.3 is just over a full turn (2
  // pi), so a phase can start anywhere in the wave.
  const double f1 = 2 + 4 * rng.unit(), f2 = 5 + 9 * rng.unit(), ph1 = 6.3 * rng.unit(), ph2 = 6.3 * rng.unit();
  // The first water row, 72 to 82 % of the way down: row 345 to 393 in a picture 480 high. Rows
  // above it are painted directly and rows from it on are copied from those, so it must be at
  // least 1.
  const int water = static_cast<int>(h * (0.72 + 0.1 * rng.unit()));
  std::vector<uint8_t> px(static_cast<size_t>(w) * h * 3);
  // Clamps before the cast, because converting a double outside 0..255 to uint8_t is undefined. It
  // does not check x and y; the loops below keep them inside the picture.
  auto put = [&px, w](int x, int y, Rgb c) {
    uint8_t* o = &px[(static_cast<size_t>(y) * w + x) * 3];
    o[0] = static_cast<uint8_t>(std::clamp(c.r, 0.0, 255.0));
    o[1] = static_cast<uint8_t>(std::clamp(c.g, 0.0, 255.0));
    o[2] = static_cast<uint8_t>(std::clamp(c.b, 0.0, 255.0));
  };
  // The hill lines depend on the column only.
  std::vector<double> far_line(static_cast<size_t>(w)), near_line(static_cast<size_t>(w));
  // Rows count downwards, so a line is higher the more is taken off `water`. The far hills rise 9
  // to 27 % of the height above the water and the near ones 3 to 11 %, which means that the near
  // line can top the far one in some columns. The near line reuses the drawn numbers with other
  // factors instead of drawing more.
  for (int x = 0; x < w; ++x) {
    const double u = static_cast<double>(x) / w;
    far_line[x] = water - h * (0.18 + 0.06 * std::sin(u * f1 + ph1) + 0.03 * std::sin(u * f2 + ph2));
    near_line[x] = water - h * (0.07 + 0.04 * std::sin(u * f2 * 0.7 + ph1 * 2));
  }
  const Rgb far = mix(p.far_hills, p.horizon, 0.25);
  // Beyond twelve radii the glow is cut off. There its share is 0.6 * exp(-11 / 2.5), about 0.007,
  // so no edge shows.
  const double glow = sun_r * 12;
  for (int y = 0; y < water; ++y) {
    const Rgb sky = mix(p.sky_top, p.horizon, static_cast<double>(y) / water);
    // The shade depends on the row alone: column 0's hill line serves as the reference for the
    // whole row. It runs from no black at that line to 25 % at the water, and rows above it give a
    // negative share that mix clamps to 0. The divisor stays positive since the near line is at
    // least 3 % of the height above the water.
    const Rgb near = mix(p.near_hills, {0, 0, 0}, 0.25 * (y - near_line[0]) / (water - near_line[0]));
    for (int x = 0; x < w; ++x) {
      // The near hills are tested first because they stand in front: where both lines are above
      // this row, the near colour has to win.
      if (y >= near_line[x]) {
        put(x, y, near);
      } else if (y >= far_line[x]) {
        put(x, y, far);
      } else {
        // Inside the radius the sun's plain colour is used. Outside, its share starts at 0.6 on
        // the rim and falls off exponentially: two radii from the centre it is 0.6 * exp(-0.4),
        // about 0.40.
        const double d = std::hypot(x - sun_x, y - sun_y);
        put(x, y, d < sun_r ? p.sun : d < glow ? mix(sky, p.sun, 0.6 * std::exp(-(d - sun_r) / (sun_r * 2.5))) : sky);
      }
    }
  }
  // The water mirrors what stands above it, darker with depth, with ripples.
  for (int y = water; y < h; ++y) {
    // The share of dark blue, from 0.35 on the first water row to almost 0.75 at the bottom. The
    // max keeps the divisor from being 0.
    const double depth = 0.35 + 0.4 * (y - water) / std::max(1, h - water);
    for (int x = 0; x < w; ++x) {
      // Row water + k takes its colour from row water - k, moved up or down by at most 3 rows for
      // the ripples. The upper clamp is needed for the first rows: at y = water the mirror row is
      // `water` itself, which is not painted yet. With it the source is a finished row above the
      // water, never another reflection.
      const int from = std::clamp(static_cast<int>(2 * water - y + 3 * std::sin(x * 0.15 + y * 0.9)), 0, water - 1);
      const uint8_t* s = &px[(static_cast<size_t>(from) * w + x) * 3];
      put(x, y, mix({static_cast<double>(s[0]), static_cast<double>(s[1]), static_cast<double>(s[2])}, {20, 40, 70},
                    depth));
    }
  }
  return px;
}

// Appends the lowest `bytes` bytes of `v`, the most significant first: put_be(out, 2, 4) gives 00
// 00 00 02. Higher bits are dropped silently, and `bytes` may be 8 at most, as a longer shift of a
// 64-bit number is undefined.
void put_be(Bytes& out, uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// Adds the characters alone, with no length and no terminating zero, as the four-letter tags in
// caf_tone need.
void put_text(Bytes& out, std::string_view s) { out.insert(out.end(), s.begin(), s.end()); }

// ---------------------------------------------------------------------------
// Time: the device stores message dates as nanoseconds since 2001.

constexpr int64_t kSecond = 1'000'000'000;
constexpr int64_t kMinute = 60 * kSecond;
constexpr int64_t kHour = 60 * kMinute;
constexpr int64_t kDay = 24 * kHour;

// Counts from the Apple epoch instead of the Unix one and scales whole seconds to nanoseconds. The
// result of from_civil is dereferenced without a test, so callers must give a date that exists;
// those that compute a day or minute from a loop index have to stay in range too.
int64_t at(int64_t y, unsigned mo, unsigned d, unsigned h = 0, unsigned mi = 0, unsigned s = 0) {
  const Timestamp t = *Timestamp::from_civil(y, mo, d, h, mi, s);
  return (t.unix_seconds() - Timestamp::kAppleEpochUnixSeconds) * kSecond;
}

// For fields that hold seconds as a floating-point number: edit histories and call dates. Whole
// seconds survive exactly even though the nanosecond counts exceed 2^53: they are multiples of
// 512, while doubles of the size used here lie 128 apart.
double apple_seconds(int64_t ns) { return static_cast<double>(ns) / kSecond; }

// ---------------------------------------------------------------------------
// Phrase lists for small talk.

constexpr const char* kEnglish[] = {
    "Are we still on for Saturday?", "Running 10 minutes late, sorry!", "Can you grab milk on the way home?",
    "Just landed ✈️", "That's hilarious 😂", "Call me when you get a sec", "Did you see the game last night?",
    "Dinner at 7?", "Sounds good 👍", "On my way", "I left my keys at yours, I think 🙈",
    "The new café on Elm Street is great ☕", "Can't wait for the weekend", "Thanks for today, it was lovely",
    "Good luck with the interview tomorrow!", "How did it go?", "Send me the recipe please",
    "It's pouring here 🌧️", "Haha yes", "No worries", "See you soon", "Love it ❤️", "Which train are you on?",
    "Parking is a nightmare today", "Movie night? 🍿", "Let me check and get back to you",
    "Did you get home ok?", "Yes! Just got in", "Coffee tomorrow morning?", "I'm outside",
    "Happy Friday 🥳", "Ok, talk later", "What time does it start?", "Ugh, Mondays 😩",
};

constexpr const char* kFamily[] = {
    "Dinner on Sunday at ours?", "Who's bringing dessert? 🍰", "Did everyone get the photos?",
    "Ich bin gleich da!", "Flight lands at 18:40", "Grandma says hi 👵", "Don't forget Dad's birthday on Friday",
    "How do I make the writing bigger on this phone?", "Mum, press the button with the A 😄",
    "We're at the garden centre, need anything?", "The cat knocked over the plant again 🐈",
    "Love you all ❤️", "Can someone pick me up from the station?", "I'll be there at 5",
    "Such a lovely day, thank you all", "Safe travels! ✈️", "Is the heating broken again?",
    "Bringing the good wine 🍷", "Who has the spare key?", "Home safe 🏠",
};

constexpr const char* kSpanish[] = {
    "¿Quedamos mañana para el café?", "¡Qué buena noticia! 🎉", "Llego en cinco minutos",
    "¿Cómo te fue el viaje?", "Muchas gracias, de verdad", "Nos vemos en Málaga ☀️", "Perfecto, hasta luego",
    "¿Has visto el partido? ⚽", "Jajaja 😂", "Un abrazo fuerte", "Mañana te llamo",
    "¿A qué hora sale el tren?", "Vale, genial", "¡Feliz cumpleaños! 🎂",
};

constexpr const char* kKyoto[] = {
    "京都の天気はどうですか？", "明日は清水寺に行きましょう！", "駅の前で待っています", "좋아요! 내일 봐요 😊",
    "사진 보내줄게요 📸", "맛있는 라멘집 알아요?", "Отличная идея!", "Я опоздаю на 10 минут",
    "Где встречаемся?", "The JR pass covers the Shinkansen, right?", "Booked the ryokan 🏯",
    "Don't forget your passport", "抹茶アイスが美味しかった 🍵", "고마워요!", "Спасибо, до завтра!",
    "Meet at Kyoto Station, central exit, 9:00", "伏見稲荷は朝早い方がいいですよ ⛩️",
};

constexpr const char* kHindi[] = {
    "नमस्ते! कैसे हो?", "Running late, बस 5 मिनट", "Chai later? ☕", "धन्यवाद 🙏", "See you at the station",
    "Diwali party on Saturday 🪔", "बहुत अच्छा!", "Call you after work", "कल मिलते हैं", "Haha 😂 too good",
};

constexpr const char* kArabic[] = {
    "مرحبا! كيف حالك؟", "شكراً جزيلاً", "أراك غداً إن شاء الله", "The meeting moved to 3pm", "تمام 👍",
    "رمضان كريم 🌙", "هل وصلت بالسلامة؟", "Sure, send me the file", "مع السلامة",
};

constexpr const char* kGreek[] = {
    "Γεια σου! Τι κάνεις;", "Τα λέμε αύριο", "Ευχαριστώ πολύ!", "Καλό ταξίδι ✈️", "Πάμε για καφέ;",
    "Χρόνια πολλά! 🎉", "Εντάξει, τα λέμε", "Sounds great, see you there",
};

constexpr const char* kGerman[] = {
    "Hallo! Wie geht's dir?", "Bis später 👋", "Schöne Grüße aus München", "Hast du Zeit am Wochenende?",
    "Tschüss!", "Alles Gute zum Geburtstag! 🥳", "Das Wetter ist herrlich ☀️", "Ich ruf dich heute Abend an",
    "Wollen wir ins Kino gehen? 🎬", "Klingt gut!", "Bin unterwegs 🚲", "Danke dir 😊",
};

using Pool = std::span<const char* const>;

// ---------------------------------------------------------------------------
// The conversation script.

constexpr int64_t kMe = 0;

// Decides the words a tapback uses for a message without a caption: Image gives "an image", Other
// gives "an attachment". With None, the message's text is quoted.
enum class Media { None, Image, Other };

// A message waiting in Script until flush writes it. say, attach and tapback fill it in, and the
// script then changes single fields through the returned reference; whatever is set before flush
// ends up in the database.
struct Pending {
  int64_t chat = 0;
  SmsMessageSpec spec;
  std::vector<SmsAttachmentSpec> attachments;
  // When set, flush stores the message as a deleted one with this date, in the same nanoseconds as
  // the message dates, instead of adding it to the chat as usual.
  std::optional<int64_t> delete_date;
  bool body_only = false;   // text only in attributedBody, as recent devices often store it
  std::string preview;      // what a tapback's own text quotes
  Media media = Media::None;
};

// What say needs to know about a chat, kept from its creation: the service every message copies,
// and the handle that own messages name in a one-to-one chat.
struct ChatInfo {
  std::string service;
  bool group = false;
  std::vector<int64_t> others;  // handle ROWIDs
};

// Collects the conversations in any order and writes them in date order. Handles come first, then
// the chats that refer to them, then messages, tapbacks and small talk; flush writes all of it,
// and only then is sms() ready to be added to a backup. All random choices come from one
// generator, so the order of the calls decides the result, not just their arguments.
class Script {
 public:
  Script() : sms_({.analyze = true}) {}

  SmsDb& sms() { return sms_; }
  // Conversations, attachments and tapbacks are counted as they are queued, messages and deleted
  // messages only in flush, so the numbers are complete after flush and not before.
  SampleContents& counts() { return counts_; }

  int64_t handle(const std::string& id, const std::string& service) { return sms_.add_handle(id, service); }

  // `group` is given by the caller and not worked out from the style, so the two have to agree. A
  // spec without a service counts as iMessage here, which matters because say draws read receipts
  // for that service only.
  int64_t chat(SmsChatSpec spec, bool group) {
    const int64_t rowid = sms_.add_chat(spec);
    chats_[rowid] = {spec.service_name.value_or("iMessage"), group, spec.participants};
    ++counts_.conversations;
    return rowid;
  }

  // A version 4 UUID in capitals, made from two draws so that it is the same on every run. The
  // literal 4 is the version; 0x8000 with 14 random bits makes the fourth group run from 8000 to
  // BFFF, the range the standard variant allows.
  std::string guid() {
    const uint64_t a = rng_.next(), b = rng_.next();
    return fmt::format("{:08X}-{:04X}-4{:03X}-{:04X}-{:012X}", a >> 32, (a >> 16) & 0xFFFF, a & 0xFFF,
                       0x8000 | (b >> 48 & 0x3FFF), b & 0xFFFFFFFFFFFFull);
  }

  // The same generator that the messages use: a number drawn here shifts every random choice made
  // after it.
  Rng& rng() { return rng_; }

  // One message of `who` (kMe for the device's owner) in `chat`.
  Pending& say(int64_t chat, int64_t who, int64_t date, std::optional<std::string> text) {
    // Throws std::out_of_range for a chat that was not made through chat(), since only that fills
    // the map.
    const ChatInfo& info = chats_.at(chat);
    Pending& p = pending_.emplace_back();
    p.chat = chat;
    SmsMessageSpec& m = p.spec;
    m.guid = guid();
    m.text = std::move(text);
    m.date = date;
    m.is_from_me = who == kMe;
    // Own messages of a one-to-one chat name the other side; in groups none.
    m.handle_id = who != kMe ? who : (info.group || info.others.empty() ? 0 : info.others.front());
    m.service = info.service;
    // An own message is delivered 2 to 9 seconds after it was sent. The number of draws depends on
    // the sender and the chat, so changing who writes a line also changes the random values of the
    // lines queued after it.
    if (m.is_from_me) {
      m.is_sent = true;
      m.is_delivered = true;
      m.date_delivered = date + (2 + static_cast<int64_t>(rng_.below(8))) * kSecond;
      // Only a one-to-one iMessage chat can show that the other side has read something. 70 % of
      // its messages get a read date, 1 second to 39 minutes and 1 second after delivery; the
      // check on the left stops other chats from using up a random number.
      if (info.service == "iMessage" && !info.group && rng_.percent(70)) {
        m.is_read = true;
        m.date_read = m.date_delivered + static_cast<int64_t>(rng_.below(40)) * kMinute + kSecond;
      }
    } else {
      m.is_delivered = true;
      m.is_read = true;
      // Read between 5 and 3604 seconds after it came in, so a little over an hour at most.
      m.date_read = date + (5 + static_cast<int64_t>(rng_.below(3600))) * kSecond;
    }
    // Since iOS 16 the text column is often empty and the words stand only
    // in attributedBody.
    p.body_only = date > at(2022, 9, 12) && rng_.percent(25);
    // Taken from the spec because `text` has been moved from by now. It keeps the wording even
    // when flush later empties the text column, and attach replaces it with the caption.
    p.preview = p.spec.text.value_or("");
    return p;
  }

  // An attachment on a message; `caption` (may be empty) follows the
  // object replacement character in the text.
  void attach(Pending& p, SmsAttachmentSpec a, const std::string& caption = {}, Media media = Media::Image) {
    // Set here in any case, because flush puts this guid into the attributedBody run that stands
    // for the file; the attachment's row and the run must carry the same one.
    a.guid = guid();
    // A path the caller has chosen is kept. Otherwise the file goes below two random folders, the
    // first named with two hex digits and the second with two decimal ones, and then a folder
    // named after the guid, so that two files of the same name do not collide.
    if (!a.filename) {
      const std::string name = a.transfer_name.value_or("file");
      a.filename = fmt::format("~/Library/SMS/Attachments/{:02x}/{:02}/{}/{}", rng_.below(256), rng_.below(100),
                               *a.guid, name);
    }
    ++counts_.attachments;
    // No contents means the database lists a file that the backup does not hold. It still gets a
    // path and counts as an attachment as well.
    if (!a.contents) ++counts_.missing_attachment_files;
    p.attachments.push_back(std::move(a));
    // Builds the text anew on each call: one U+FFFC for every attachment so far, then this call's
    // caption. Earlier text or captions are lost, so with several files the caption belongs to the
    // last call: a picture without a caption and then one with it give two placeholders followed
    // by the words.
    std::string text;
    for (size_t i = 0; i < p.attachments.size(); ++i) text += "\xEF\xBF\xBC";
    p.spec.text = text + caption;
    p.preview = caption.empty() ? "" : caption;
    p.media = media;
  }

  // A tapback of `who` on `target`; types 2000-2007 add, 3000-3007 take back.
  Pending& tapback(int64_t who, int64_t date, const Pending& target, int64_t type,
                   std::optional<std::string> emoji = std::nullopt) {
    // Indexed by the last digit of the tapback type, 0 to 5, and in the same order as the nouns
    // below; the two lists must be kept in step.
    static constexpr const char* kVerbs[] = {"Loved", "Liked", "Disliked", "Laughed at", "Emphasized",
                                             "Questioned"};
    static constexpr const char* kNouns[] = {"love", "like", "dislike", "laugh", "emphasis", "question"};
    // Makes adding and taking back share one number: 2001 and 3001 both give 1, a like. 6 and 7
    // lie beyond the word lists, hence the tests for kind < 6.
    const int64_t kind = type % 1000;
    // The caption wins over the kind of file: a captioned photo is quoted by its caption, and only
    // one without words becomes "an image". The preview holds no placeholder characters, so none
    // get into the quotation.
    const std::string quoted = target.media == Media::Image && target.preview.empty() ? "an image"
                               : target.media == Media::Other && target.preview.empty()
                                   ? "an attachment"
                                   : fmt::format("“{}”", target.preview);
    std::string text;
    // A reaction taken back is a message of its own and the earlier one stays: type 3001 gives
    // "Removed a like from" and the quoted text. Types from 3006 on have no noun and say
    // "reaction".
    if (type >= 3000) {
      text = fmt::format("Removed a {} from {}", kind < 6 ? kNouns[kind] : "reaction", quoted);
    } else if (kind == 6 && emoji) {
      text = fmt::format("Reacted {} to {}", *emoji, quoted);
    } else {
      text = fmt::format("{} {}", kind < 6 ? kVerbs[kind] : "Reacted to", quoted);
    }
    // Queues the tapback like any other message, so it gets a guid, delivery dates and a place in
    // the date order. `target` lies in the same deque and is still valid after this call adds an
    // element to it.
    Pending& p = say(target.chat, who, date, text);
    // The prefix names part 0 of the target, so on a message with several attachments the tapback
    // sits on the first. The target's guid is there because say gives one to every message.
    p.spec.associated_message_guid = "p:0/" + *target.spec.guid;
    p.spec.associated_message_type = type;
    p.spec.associated_message_emoji = std::move(emoji);
    // Counts additions and removals alike, so a like that is later taken back adds two.
    ++counts_.tapbacks;
    return p;
  }

  // Small talk: `sessions` bursts of two to seven lines on random days
  // between `from` and `to`, now and then with a tapback from someone else.
  void chatter(int64_t chat, const std::vector<int64_t>& people, Pool pool, int sessions, int64_t from,
               int64_t to) {
    // `to` must not be earlier than `from`, as a negative difference would turn into a huge
    // unsigned number. A span of less than a day gives 0 days, below(0) gives 0, and all bursts
    // fall on the first day.
    const uint64_t days = static_cast<uint64_t>((to - from) / kDay);
    for (int s = 0; s < sessions; ++s) {
      // With `from` at midnight a burst starts between 08:00 and 21:59. The day of `to` itself is
      // never picked, since below(days) stops one short of it.
      int64_t t = from + static_cast<int64_t>(rng_.below(days)) * kDay +
                  (8 + static_cast<int64_t>(rng_.below(14))) * kHour +
                  static_cast<int64_t>(rng_.below(60)) * kMinute;
      const int lines = 2 + static_cast<int>(rng_.below(6));
      // One past the last index, which no pick can equal, so the first line of a burst is taken as
      // drawn.
      size_t last = pool.size();
      int64_t who = people[rng_.below(people.size())];
      for (int i = 0; i < lines; ++i) {
        // Keeps a burst from saying the same phrase twice running: a repeated pick moves on to the
        // next phrase, and from the last one back to the first. That takes no second draw, so a
        // longer or shorter phrase list changes the words but not the random numbers used
        // elsewhere.
        size_t pick = rng_.below(pool.size());
        if (pick == last) pick = (pick + 1) % pool.size();
        last = pick;
        Pending& line = say(chat, who, t, std::string(pool[pick]));
        // The chance is drawn even when there is nobody to react. The other person is found by
        // stepping 1 to n - 1 places on from the writer, modulo n, which can never come back to
        // the writer: of four people with the writer at index 2, the choices are 3, 0 and 1.
        if (rng_.percent(7) && people.size() > 1) {
          // Someone other than the writer reacts (deque elements stay put).
          const int64_t other = people[(index_of(people, who) + 1 + rng_.below(people.size() - 1)) % people.size()];
          // Additions only: love, like, laugh and emphasis. They come 1 to 30 minutes after the
          // line, often later than the lines that follow it in the burst, which is fine because
          // flush sorts by date.
          static constexpr int64_t kQuick[] = {2000, 2001, 2003, 2004};
          tapback(other, t + (1 + static_cast<int64_t>(rng_.below(30))) * kMinute, line,
                  kQuick[rng_.below(std::size(kQuick))]);
        }
        // The next line follows 20 to 919 seconds later. In 65 % of cases the writer is drawn
        // again, and the draw may well give the same person.
        t += (20 + static_cast<int64_t>(rng_.below(900))) * kSecond;
        if (rng_.percent(65)) who = people[rng_.below(people.size())];
      }
    }
  }

  // Sorts everything by date and writes it into the database.
  void flush() {
    // Sorts pointers and not the messages, so nothing large is moved and the references the script
    // holds stay right while this runs.
    std::vector<Pending*> order;
    for (Pending& p : pending_) order.push_back(&p);
    // Stable, so messages of the same date keep the order in which they were queued and a target
    // comes before a tapback of the same second.
    std::stable_sort(order.begin(), order.end(),
                     [](const Pending* a, const Pending* b) { return a->spec.date < b->spec.date; });
    for (Pending* p : order) {
      SmsMessageSpec& m = p->spec;
      // Events such as a renamed group have no text and unsent messages have lost theirs; both are
      // stored without an attributedBody. Tapbacks do have text and get one.
      if (m.text && !m.text->empty() && m.date_retracted == 0) {
        AttributedBodySpec body;
        // With attachments the text has to be split into numbered parts: one UTF-16 unit for each
        // placeholder, then the caption. Two pictures and a caption give part 0 with length 1,
        // part 1 with length 1 and part 2 with the rest. This relies on attach putting exactly one
        // placeholder per file at the front; a picture without words gets no last run.
        body.text = *m.text;
        if (!p->attachments.empty()) {
          int64_t part = 0;
          for (const auto& a : p->attachments) body.runs.push_back({1, part++, a.guid, false});
          const uint64_t rest = utf16_length(*m.text) - p->attachments.size();
          if (rest > 0) body.runs.push_back({rest, part, std::nullopt, false});
        }
        // The body has to be built before the text is dropped, as it is made from it. body_only
        // works only inside this branch, so a message never loses its text without having it in
        // the body.
        m.attributed_body = attributed_body(body);
        if (p->body_only) m.text.reset();
      }
      // Tapbacks of both kinds, adding and taking back, were counted when queued and are left out
      // here. Group events and deleted messages do count as messages.
      const bool tapback = m.associated_message_type >= 2000 && m.associated_message_type <= 3999;
      if (!tapback) ++counts_.messages;
      int64_t rowid;
      // Each add gives back the new row's id, and the attachments need it, so they can only be
      // written after their message, whether it is deleted or not.
      if (p->delete_date) {
        rowid = sms_.add_deleted_message(p->chat, m, *p->delete_date);
        ++counts_.deleted_messages;
      } else {
        rowid = sms_.add_message(p->chat, m);
      }
      for (const auto& a : p->attachments) sms_.add_attachment(rowid, a);
    }
    // From here on every reference that say or tapback returned is dead. The script must not touch
    // an earlier message after flush.
    pending_.clear();
  }

 private:
  // Gives v.size() when `x` is not in the list. chatter only asks for a writer it has just taken
  // from the same list, so there it is a real index.
  static size_t index_of(const std::vector<int64_t>& v, int64_t x) {
    return static_cast<size_t>(std::find(v.begin(), v.end(), x) - v.begin());
  }

  // One fixed seed for guids, delays, folder names and small talk. A new message in the middle of
  // the script uses up draws and so changes everything generated after it; added at the end it
  // leaves the rest as it was.
  Rng rng_{0x5A3B1E0C0FFEEull};
  SmsDb sms_;
  // A deque and not a vector, because the script goes on using a message after queueing more:
  // adding at the end of a deque does not move the elements already there, while a growing vector
  // would leave those references dangling.
  std::deque<Pending> pending_;
  std::map<int64_t, ChatInfo> chats_;
  SampleContents counts_;
};

// An attached file with its bytes.
SmsAttachmentSpec attached_file(const std::string& name, const char* mime, const char* uti, Bytes bytes) {
  // Leaves the guid and the path unset; attach fills them in. Having contents, such a file is not
  // counted as missing.
  SmsAttachmentSpec a;
  a.transfer_name = name;
  a.mime_type = mime;
  a.uti = uti;
  a.contents = std::move(bytes);
  return a;
}

// The defaults fit a JPEG. For any other format both the MIME type and the type identifier must be
// passed, as the bytes are not looked at.
SmsAttachmentSpec picture(const std::string& name, Bytes bytes, const char* mime = "image/jpeg",
                          const char* uti = "public.jpeg") {
  return attached_file(name, mime, uti, std::move(bytes));
}

// vCard lines end in CR LF, so the breaks are written out. The text is plain ASCII and is attached
// byte for byte.
constexpr const char* kVcard =
    "BEGIN:VCARD\r\nVERSION:3.0\r\nN:Weber;Jonas;;;\r\nFN:Jonas Weber\r\nTEL;TYPE=CELL:+49 170 1234567\r\n"
    "EMAIL:jonas.weber@example.de\r\nEND:VCARD\r\n";

// The whole message database of the sample.
void write_conversations(Script& s) {
  // The span for most of the small talk. It ends some days before the dates that
  // write_sample_backups gives the two backups, so no generated message is younger than the backup
  // that holds it.
  const int64_t kStart = at(2022, 6, 1);
  const int64_t kEnd = at(2024, 5, 28);

  const int64_t ann = s.handle("+15550100101", "iMessage");
  // The same number again as a handle of its own: handles belong to a service, and the group MMS
  // further down must refer to the SMS one.
  const int64_t ann_sms = s.handle("+15550100101", "SMS");
  const int64_t jose = s.handle("jose@example.es", "iMessage");
  const int64_t zoe = s.handle("+4915123456789", "iMessage");
  const int64_t ben = s.handle("ben.carter@example.com", "iMessage");
  const int64_t mum = s.handle("+447700900456", "iMessage");
  const int64_t taro = s.handle("+819012345678", "iMessage");
  const int64_t minjun = s.handle("+821012345678", "iMessage");
  const int64_t oleg = s.handle("+79123456789", "iMessage");
  const int64_t fatima = s.handle("+971501234567", "iMessage");
  const int64_t dimitris = s.handle("+306912345678", "iMessage");
  const int64_t priya = s.handle("+447700900123", "RCS");
  const int64_t grandpa = s.handle("+15550100177", "SMS");
  const int64_t stranger = s.handle("+15550109999", "SMS");
  const int64_t shortcode = s.handle("72975", "SMS");
  const int64_t sam = s.handle("+15550104242", "SMS");
  const int64_t chloe = s.handle("chloe.dubois@example.fr", "iMessage");

  // For one-to-one chats: style 45, where the groups below use 43, and a single participant. `id`
  // and `service` should repeat what the handle was made with, since nothing here compares them.
  auto one = [&](int64_t h, const std::string& id, const std::string& service) {
    return s.chat({.identifier = id, .service_name = service, .style = 45, .participants = {h}}, false);
  };

  // -- Ann: the long one-to-one thread. --
  const int64_t c_ann = one(ann, "+15550100101", "iMessage");
  s.say(c_ann, ann, at(2022, 6, 3, 18, 20), "Hey! It's Ann — new number, save this one 😊");
  s.say(c_ann, kMe, at(2022, 6, 3, 18, 24), "Saved! Welcome back to iMessage 🎉");
  s.chatter(c_ann, {kMe, ann}, kEnglish, 15, kStart, kEnd);
  {
    Pending& bday = s.say(c_ann, kMe, at(2023, 3, 14, 7, 45), "Happy birthday!! 🎂🎉");
    bday.spec.expressive_send_style_id = "com.apple.messages.effect.CKHappyBirthdayEffect";
    const Pending& b = bday;
    s.tapback(ann, at(2023, 3, 14, 8, 2), b, 2000);
    s.say(c_ann, ann, at(2023, 3, 14, 8, 3), "Thank you!! 🥰 Drinks on Friday?");
    s.say(c_ann, kMe, at(2023, 3, 14, 8, 10), "Obviously 🍻");
  }
  {
    // Queued without text, since attach writes the placeholder and the caption into it. The later
    // messages are queued while `photo` is still in use, which the deque allows.
    Pending& photo = s.say(c_ann, ann, at(2023, 7, 15, 14, 2), std::nullopt);
    s.attach(photo, picture("IMG_4127.JPG", jpeg_picture(640, 480, 4127)), "Look at this sunset 🌅");
    const Pending& p = photo;
    s.tapback(kMe, at(2023, 7, 15, 14, 5), p, 2000);
    s.say(c_ann, kMe, at(2023, 7, 15, 14, 6), "Wow, where is that?");
    s.say(c_ann, ann, at(2023, 7, 15, 14, 9), "Brighton pier, just now");
    Pending& second = s.say(c_ann, ann, at(2023, 7, 15, 14, 10), std::nullopt);
    s.attach(second, picture("IMG_4128.JPG", jpeg_picture(480, 640, 4128)));
    const Pending& p2 = second;
    // This picture has no caption, so the tapback reads "Emphasized an image".
    s.tapback(kMe, at(2023, 7, 15, 14, 12), p2, 2004);
  }
  {
    s.say(c_ann, ann, at(2023, 9, 2, 11, 30), "Did you book the restaurant?");
    const Pending& yes = s.say(c_ann, kMe, at(2023, 9, 2, 11, 41), "Yes, table for four at 8 🍝");
    s.tapback(ann, at(2023, 9, 2, 11, 44), yes, 2001);
    // Taken back the next morning.
    s.tapback(ann, at(2023, 9, 3, 9, 15), yes, 3001);
    s.say(c_ann, ann, at(2023, 9, 3, 9, 16), "Wait, can we make it 8:30? Tom's train is late");
    const Pending& ok = s.say(c_ann, kMe, at(2023, 9, 3, 9, 20), "Moved it to 8:30, they were very nice about it");
    s.tapback(ann, at(2023, 9, 3, 9, 21), ok, 2000);
  }
  {
    Pending& voice = s.say(c_ann, ann, at(2023, 10, 21, 20, 12), std::nullopt);
    voice.spec.is_audio_message = true;
    // Media::Other matters for the tapback that follows: without a caption it reads "Laughed at an
    // attachment" and not "an image".
    s.attach(voice, attached_file("Audio Message.caf", "audio/x-caf", "com.apple.coreaudio-format", caf_tone(1500)),
             "", Media::Other);
    const Pending& v = voice;
    s.tapback(kMe, at(2023, 10, 21, 20, 15), v, 2003);
    s.say(c_ann, kMe, at(2023, 10, 21, 20, 16), "Haha, love the voice note");
  }
  {
    // A video the device never downloaded: no file in the backup.
    Pending& video = s.say(c_ann, ann, at(2023, 11, 5, 16, 40), std::nullopt);
    // Built by hand because attached_file would set the contents. Left without them, the
    // attachment is counted as a missing file, and total_bytes still states the size the video
    // should have.
    SmsAttachmentSpec a;
    a.transfer_name = "IMG_5001.MOV";
    a.mime_type = "video/quicktime";
    a.uti = "com.apple.quicktime-movie";
    a.total_bytes = 18342561;
    s.attach(video, a, "", Media::Other);
    s.say(c_ann, kMe, at(2023, 11, 5, 17, 2), "The video won't load for me 🙈 send it again later?");
  }
  {
    s.say(c_ann, ann, at(2024, 1, 12, 10, 0), "Which day works for the cinema next week?");
    const Pending& when = s.say(c_ann, kMe, at(2024, 1, 12, 10, 3), "Thursday or Friday");
    Pending& reply = s.say(c_ann, ann, at(2024, 1, 12, 10, 30), "Friday then! 🎬");
    // Makes this an inline reply by pointing at the earlier message's guid. The tapback after it
    // also goes to that earlier message and not to the reply.
    reply.spec.thread_originator_guid = when.spec.guid;
    s.tapback(ann, at(2024, 1, 12, 10, 31), when, 2005);
  }
  {
    // Edited twice: the first two wordings stay in message_summary_info.
    const int64_t t = at(2024, 2, 10, 19, 5);
    Pending& e = s.say(c_ann, kMe, t, "See you at 7:30 at the north entrance");
    // The history lists every wording, the current one included: the original at t, the next at 40
    // seconds and the last at 95. The last entry must match the message's text, and date_edited
    // must match that entry's time.
    SummaryInfoSpec info;
    info.edited_parts.push_back({"0",
                                 {{"See you at 7", apple_seconds(t)},
                                  {"See you at 7:30 at the station", apple_seconds(t + 40 * kSecond)},
                                  {"See you at 7:30 at the north entrance", apple_seconds(t + 95 * kSecond)}}});
    e.spec.message_summary_info = message_summary_info(info);
    e.spec.date_edited = t + 95 * kSecond;
    // Undoes the random choice made in say, so the text column is sure to hold the current
    // wording. The draw has already taken place, so later random values do not move.
    e.body_only = false;
    s.say(c_ann, ann, at(2024, 2, 10, 19, 9), "Perfect 👌");
  }
  {
    const Pending& run = s.say(c_ann, kMe, at(2024, 4, 14, 13, 20), "Just finished my first half marathon 🏃‍♀️🏅");
    // Type 2006 carries its own emoji, which goes into the text as well as into a field of its
    // own: "Reacted 🔥 to" and then the quoted message.
    s.tapback(ann, at(2024, 4, 14, 13, 22), run, 2006, "🔥");
    s.say(c_ann, ann, at(2024, 4, 14, 13, 23), "SO proud of you!!\nWhat was your time?\nTell me everything");
  }
  {
    Pending& wrong = s.say(c_ann, ann, at(2024, 5, 19, 22, 14), "Wrong chat, sorry!! 🙈 ignore that");
    // The message still goes through flush like the others and counts twice over, as a message and
    // as a deleted one.
    wrong.delete_date = at(2024, 5, 25, 8, 30);
    Pending& test = s.say(c_ann, kMe, at(2024, 5, 20, 7, 1), "test");
    test.delete_date = at(2024, 5, 25, 8, 31);
  }

  // -- Family: a named group with events, media, an unsent message. --
  const int64_t c_family = s.chat({.guid = "iMessage;+;chat928374615203948576",
                                   .identifier = "chat928374615203948576",
                                   .display_name = "Family 👨‍👩‍👧",
                                   .service_name = "iMessage",
                                   .style = 43,
                                   .participants = {mum, zoe, ben}},
                                  true);
  {
    // An event row has no words. With no text, flush writes no attributedBody either, and the item
    // type is all that tells it from an empty message.
    Pending& named = s.say(c_family, kMe, at(2022, 6, 10, 9, 0), std::nullopt);
    named.spec.item_type = 2;
    s.say(c_family, mum, at(2022, 6, 10, 9, 1), "Oh how lovely, a family chat! ❤️");
    Pending& added = s.say(c_family, ben, at(2022, 8, 20, 15, 30), std::nullopt);
    added.spec.item_type = 1;
    added.spec.group_action_type = 0;
    s.say(c_family, zoe, at(2022, 8, 20, 15, 32), "Hallo zusammen! 👋 Thanks for adding me, Ben");
  }
  s.chatter(c_family, {kMe, mum, zoe, ben}, kFamily, 13, kStart, kEnd);
  {
    Pending& shot = s.say(c_family, ben, at(2023, 12, 2, 18, 4), std::nullopt);
    s.attach(shot, picture("IMG_3322.PNG", png_picture(390, 844, 3322), "image/png", "public.png"),
             "The train times for Saturday");
    Pending& sticker = s.say(c_family, mum, at(2023, 12, 25, 8, 30), std::nullopt);
    SmsAttachmentSpec st = picture("sticker.png", png_picture(160, 160, 2512), "image/png", "public.png");
    // Marked as a sticker but attached as an image without a caption, so the tapback on it below
    // quotes "an image".
    st.is_sticker = true;
    s.attach(sticker, st);
    const Pending& xmas = s.say(c_family, kMe, at(2023, 12, 25, 8, 41), "Merry Christmas everyone! 🎄🎁");
    s.tapback(mum, at(2023, 12, 25, 8, 45), xmas, 2006, "🎉");
    s.tapback(zoe, at(2023, 12, 25, 9, 2), xmas, 2000);
    const Pending& st2 = sticker;
    s.tapback(ben, at(2023, 12, 25, 9, 30), st2, 2003);
  }
  {
    // Unsent a minute after sending: no text left, the summary marks part 0.
    const int64_t t = at(2024, 3, 3, 12, 10);
    Pending& gone = s.say(c_family, kMe, t, std::nullopt);
    // The unsending shows in three places that must agree: no text, the retraction date (with the
    // same edit date), and part 0 in the summary. A retraction date other than 0 also keeps flush
    // from writing an attributedBody.
    gone.spec.date_retracted = t + 58 * kSecond;
    gone.spec.date_edited = t + 58 * kSecond;
    SummaryInfoSpec info;
    // With braces this is a list holding the single part number 0; with parentheses it would be an
    // empty list.
    info.unsent_parts = std::vector<int64_t>{0};
    gone.spec.message_summary_info = message_summary_info(info);
    s.say(c_family, kMe, t + 70 * kSecond, "Sorry, wrong photo 😅");
    s.say(c_family, zoe, t + 3 * kMinute, "Now we're curious 👀");
  }
  {
    Pending& photo = s.say(c_family, zoe, at(2024, 4, 7, 16, 20), std::nullopt);
    s.attach(photo, picture("IMG_7781.JPEG", jpeg_picture(800, 600, 7781)), "Spring in the Englischer Garten 🌷");
    s.say(c_family, mum, at(2024, 4, 7, 16, 31), "Beautiful! 😍");
  }

  // -- José, over e-mail: a PDF boarding pass. --
  const int64_t c_jose = one(jose, "jose@example.es", "iMessage");
  s.chatter(c_jose, {kMe, jose}, kSpanish, 6, kStart, kEnd);
  {
    Pending& pass = s.say(c_jose, jose, at(2023, 5, 18, 21, 5), std::nullopt);
    // The lines are plain ASCII on purpose, without accents and with "->" as the arrow, because
    // pdf_document turns every other byte into a question mark.
    const Bytes pdf = pdf_document({"BOARDING PASS", "", "ALVAREZ / JOSE", "Flight IB 3166   MAD -> LHR",
                                    "19 MAY 2023   Boarding 07:35   Gate K82", "Seat 14A   Group 2"});
    s.attach(pass, attached_file("Tarjeta de embarque MAD–LHR.pdf", "application/pdf", "com.adobe.pdf", pdf),
             "Aquí tienes la tarjeta de embarque ✈️", Media::Other);
    const Pending& p = pass;
    s.say(c_jose, kMe, at(2023, 5, 18, 21, 9), "¡Gracias! Nos vemos en Heathrow");
    s.tapback(kMe, at(2023, 5, 18, 21, 9, 30), p, 2001);
  }

  // -- Kyoto trip: an unnamed group in three scripts. --
  const int64_t c_kyoto = s.chat({.guid = "iMessage;+;chat517204938471625390",
                                  .identifier = "chat517204938471625390",
                                  .service_name = "iMessage",
                                  .style = 43,
                                  .participants = {taro, minjun, oleg}},
                                 true);
  // A narrower span than the other chats: the talk stays within the 54 days around the trip.
  s.chatter(c_kyoto, {kMe, taro, minjun, oleg}, kKyoto, 7, at(2023, 9, 1), at(2023, 10, 25));
  {
    Pending& where = s.say(c_kyoto, taro, at(2023, 10, 14, 8, 55), std::nullopt);
    where.spec.item_type = 4;
    Pending& tower = s.say(c_kyoto, minjun, at(2023, 10, 14, 19, 40), std::nullopt);
    s.attach(tower, picture("京都タワー.jpg", jpeg_picture(600, 800, 1014)), "京都タワー 🗼");
    const Pending& t = tower;
    s.tapback(oleg, at(2023, 10, 14, 19, 52), t, 2000);
    s.tapback(taro, at(2023, 10, 14, 20, 3), t, 2004);
  }

  // -- An unknown number over SMS: codes, a reminder, spam in Recently Deleted. --
  const int64_t c_stranger = one(stranger, "+15550109999", "SMS");
  // Each step adds 97 days and 73 minutes, so the hour wanders as well: 10:07, 11:20, 12:33 and so
  // on to 14:59. The codes run from 100000 to 999999 and thus always have six digits.
  for (int i = 0; i < 5; ++i) {
    const int64_t t = at(2022, 9, 3, 10, 7) + i * (97 * kDay + 73 * kMinute);
    s.say(c_stranger, stranger, t,
          fmt::format("Your verification code is {:06}. Do not share it with anyone.", 100000 + s.rng().below(900000)));
  }
  {
    Pending& remind = s.say(c_stranger, stranger, at(2024, 2, 20, 9, 0),
                            "Reminder: your appointment is on Tue 27 Feb at 9:30 AM at 12 High St. Reply C to confirm.");
    remind.spec.was_data_detected = true;
    s.say(c_stranger, kMe, at(2024, 2, 20, 9, 12), "C");
    const char* spam[] = {"Congratulations! You have won a $500 gift card. Claim now: http://example.com/win",
                          "FINAL NOTICE: your parcel is on hold, pay the customs fee at http://example.com/pay",
                          "Hi mum, I dropped my phone, this is my new number. Can you text me back?"};
    // Sent four days apart at 14:00, 14:03 and 14:06 and deleted on three successive evenings, so
    // each has a delete date of its own.
    for (int i = 0; i < 3; ++i) {
      Pending& junk = s.say(c_stranger, stranger, at(2024, 5, 10 + i * 4, 14, 3 * i), spam[i]);
      junk.delete_date = at(2024, 5, 22 + i, 19, 40);
    }
  }

  // -- A delivery service's short code. --
  const int64_t c_short = one(shortcode, "72975", "SMS");
  // The second message comes 5 hours and 12 minutes after the first. The morning time moves from
  // 7:30 to 8:14 over the five rounds, so the delivery falls between 12:42 and 13:26, inside the
  // window that the text promises.
  for (int i = 0; i < 5; ++i) {
    const int64_t t = at(2023, 2, 8, 7, 30) + i * (83 * kDay + 11 * kMinute);
    // Drawn once per round and used in both texts, so that the two messages speak of the same
    // parcel. The range gives eight digits every time.
    const uint64_t parcel = 40000000 + s.rng().below(9999999);
    s.say(c_short, shortcode, t,
          fmt::format("Your parcel QX{} is out for delivery today between 10:00 and 14:00.", parcel));
    s.say(c_short, shortcode, t + 5 * kHour + 12 * kMinute,
          fmt::format("Delivered: parcel QX{} was left at the front door. 📦", parcel));
  }

  // -- Priya over RCS. --
  const int64_t c_priya = one(priya, "+447700900123", "RCS");
  s.chatter(c_priya, {kMe, priya}, kHindi, 5, at(2023, 6, 1), kEnd);
  {
    Pending& diwali = s.say(c_priya, priya, at(2023, 11, 12, 19, 45), std::nullopt);
    s.attach(diwali, picture("IMG_20231112_194455.jpg", jpeg_picture(720, 540, 1112)), "शुभ दीपावली! 🪔✨");
  }

  // -- A group MMS with a subject line. --
  const int64_t c_mms = s.chat({.guid = "SMS;+;chat380192746501827364",
                                .identifier = "chat380192746501827364",
                                .service_name = "SMS",
                                .style = 43,
                                .participants = {ann_sms, sam}},
                               true);
  {
    Pending& ask = s.say(c_mms, kMe, at(2023, 6, 22, 18, 0), "Who's in for Saturday? Bring your own drinks");
    // The subject is a field of its own. It does not become part of the text, nor of what a
    // tapback would quote.
    ask.spec.subject = "Saturday BBQ 🍔";
    s.say(c_mms, sam, at(2023, 6, 22, 18, 7), "Count me in! This is Sam btw");
    s.say(c_mms, ann_sms, at(2023, 6, 22, 18, 9), "🙋‍♀️");
    Pending& pics = s.say(c_mms, sam, at(2023, 6, 24, 21, 30), std::nullopt);
    s.attach(pics, picture("IMG_0624.jpg", jpeg_picture(640, 480, 624)));
    s.say(c_mms, kMe, at(2023, 6, 24, 21, 41), "Great pics! Thanks for coming 🙌");
  }

  // -- Fatima: right-to-left text and a message that failed to send. --
  const int64_t c_fatima = one(fatima, "+971501234567", "iMessage");
  s.chatter(c_fatima, {kMe, fatima}, kArabic, 4, kStart, kEnd);
  {
    Pending& failed = s.say(c_fatima, kMe, at(2024, 2, 2, 17, 30), "Are you coming to the workshop tomorrow?");
    // Takes back what say has filled in for an own message: sent, delivered and the delivery date.
    // The read flag and date have to be cleared as well, because whether say set them depended on
    // a random draw.
    failed.spec.error = 4;
    failed.spec.is_sent = false;
    failed.spec.is_delivered = false;
    failed.spec.is_read = false;
    failed.spec.date_delivered = 0;
    failed.spec.date_read = 0;
    s.say(c_fatima, kMe, at(2024, 2, 2, 17, 34), "هل ستأتين إلى ورشة العمل غداً؟");
    s.say(c_fatima, fatima, at(2024, 2, 2, 18, 2), "نعم بالتأكيد! 😊");
  }

  // -- Dimitris: Greek, one message in Recently Deleted. --
  const int64_t c_dimitris = one(dimitris, "+306912345678", "iMessage");
  s.chatter(c_dimitris, {kMe, dimitris}, kGreek, 3, kStart, kEnd);
  {
    Pending& oops = s.say(c_dimitris, kMe, at(2024, 5, 3, 23, 50), "Συγγνώμη, λάθος άτομο!");
    oops.delete_date = at(2024, 5, 4, 0, 2);
  }

  // -- Grandpa: known only by his nickname, over SMS. --
  const int64_t c_grandpa = one(grandpa, "+15550100177", "SMS");
  s.say(c_grandpa, grandpa, at(2023, 11, 19, 10, 2), "Hello dear, is this working? Love, Grandpa");
  s.say(c_grandpa, kMe, at(2023, 11, 19, 10, 5), "Yes Grandpa, it works! 😊");
  s.say(c_grandpa, grandpa, at(2023, 11, 19, 10, 21), "WONDERFUL. Give me a ring on Sunday");
  s.say(c_grandpa, kMe, at(2023, 11, 26, 16, 0), "Lovely to talk today ❤️");
  s.say(c_grandpa, grandpa, at(2024, 3, 31, 9, 12), "Happy Easter to you all 🐣");

  // -- Chloé: a conversation that now lives only in Recently Deleted. --
  const int64_t c_chloe = one(chloe, "chloe.dubois@example.fr", "iMessage");
  {
    // Every message of this chat gets the same delete date. Small talk must not be added here,
    // since chatter's messages are not deleted and would leave the conversation with living ones.
    const char* lines[] = {"Salut ! Ça va ?", "On se voit ce soir ?", "Désolée, je ne peux pas 😕",
                           "Pas de souci, à bientôt !"};
    const int64_t who[] = {chloe, kMe, chloe, kMe};
    for (int i = 0; i < 4; ++i) {
      Pending& p = s.say(c_chloe, who[i], at(2024, 5, 10, 17, 5 + 4 * i), lines[i]);
      p.delete_date = at(2024, 5, 26, 21, 0);
    }
  }

  // -- Zoë one-to-one: German, a contact card. --
  const int64_t c_zoe = one(zoe, "+4915123456789", "iMessage");
  // The only small talk in this chat. The messages further down are queued much later but dated
  // within the same span, and flush puts them in their places.
  s.chatter(c_zoe, {kMe, zoe}, kGerman, 5, kStart, kEnd);
  {
    Pending& card = s.say(c_zoe, zoe, at(2024, 1, 30, 12, 15), std::nullopt);
    s.attach(card, attached_file("Jonas Weber.vcf", "text/vcard", "public.vcard", to_bytes(kVcard)),
             "Hier ist Jonas' Nummer", Media::Other);
    s.say(c_zoe, zoe, at(2024, 1, 30, 12, 17),
          "Er hilft dir mit der Wohnung.\nSag ihm einfach, dass du von mir kommst 🙂\n\nLiebe Grüße, Zoë");
    s.say(c_zoe, kMe, at(2024, 1, 30, 12, 40), "Super, vielen Dank! 🙏");
  }

  // -- Family again: two photos whose caption was corrected a minute later
  //    (an edited message with attachments), and an edit without its earlier
  //    wording.  Written last, so nothing above draws other random numbers
  //    because of it. --
  {
    const int64_t t = at(2024, 5, 18, 15, 42);
    Pending& summit = s.say(c_family, zoe, t, std::nullopt);
    // The first picture goes in without words; the call for the second rebuilds the text as two
    // placeholders and the caption.
    s.attach(summit, picture("IMG_8012.JPG", jpeg_picture(800, 600, 8012)));
    s.attach(summit, picture("IMG_8013.JPG", jpeg_picture(600, 800, 8013)), "On the Zugspitze 🏔️ 2962 m up!");
    SummaryInfoSpec info;
    // The caption is the message's third part, after the two pictures.
    info.edited_parts.push_back({"2",
                                 {{"On the Zugspitze 🏔️ 2692 m up!", apple_seconds(t)},
                                  {"On the Zugspitze 🏔️ 2962 m up!", apple_seconds(t + 64 * kSecond)}}});
    summit.spec.message_summary_info = message_summary_info(info);
    // 64 seconds after sending, the same moment as the last entry of the history, whose wording is
    // the caption that the message now has.
    summit.spec.date_edited = t + 64 * kSecond;
    summit.body_only = false;
    // Edited on an older device, which kept no earlier wording.
    Pending& view = s.say(c_family, ben, t + 3 * kMinute, "What a view! 😍");
    // Only the date says that this one was edited. With no summary info there is no history to
    // show, and body_only is left to chance as for any other message.
    view.spec.date_edited = t + 4 * kMinute;
  }
  // -- Pictures stored the way cameras and apps store them: photos turned
  //    by their EXIF orientation (held upright, upside down, on the other
  //    side, a mirrored selfie), an animated GIF and a WebP.  Written last so
  //    that everything before keeps its random choices. --
  {
    // Three photos in one message, with the caption on the last call because each call rewrites
    // the text. Orientations 6 and 8 are stored with their edges swapped and 3 with them as they
    // are.
    Pending& trip = s.say(c_zoe, zoe, at(2024, 3, 16, 18, 40), std::nullopt);
    s.attach(trip, picture("IMG_8841.JPG", oriented_photo(480, 640, 8841, 6)));
    s.attach(trip, picture("IMG_8842.JPG", oriented_photo(640, 480, 8842, 3)));
    s.attach(trip, picture("IMG_8843.JPG", oriented_photo(480, 640, 8843, 8)), "Wochenende in den Alpen 🏔️");
    s.say(c_zoe, kMe, at(2024, 3, 16, 18, 52), "Traumhaft! 😍");
  }
  {
    Pending& party = s.say(c_family, ben, at(2024, 4, 20, 21, 15), std::nullopt);
    // Two frames from different seeds, so the animation jumps between two scenes that are easy to
    // tell apart.
    const Bytes gif = encode_gif({landscape(320, 240, 4201), landscape(320, 240, 4202)}, 320, 240);
    s.attach(party, picture("party.gif", gif, "image/gif", "com.compuserve.gif"), "Party time 🎉");
    Pending& selfie = s.say(c_family, mum, at(2024, 4, 21, 10, 5), std::nullopt);
    s.attach(selfie, picture("IMG_9012.JPG", oriented_photo(480, 640, 9012, 5)), "Selfie from the garden 🌸");
  }
  {
    Pending& holi = s.say(c_priya, priya, at(2024, 3, 25, 12, 30), std::nullopt);
    s.attach(holi, picture("IMG-20240325-WA0007.webp", webp_picture(800, 600, 2503), "image/webp", "org.webmproject.webp"),
             "Happy Holi! 🎨");
  }

  // -- What else the Recovered page shows. --
  {
    // Edited three times (the first wording undated, the second without
    // text), then deleted.
    const int64_t t = at(2024, 5, 15, 20, 30);
    Pending& late = s.say(c_jose, kMe, t, "Llego a las 8, lo siento 😅");
    SummaryInfoSpec info;
    // Two of the four entries are incomplete, one without a date and one without its wording, so a
    // reader has to cope with either being absent. The last matches the text and, at 80 seconds,
    // the edit date.
    info.edited_parts.push_back({"0",
                                 {{"Llego a las 7", std::nullopt},
                                  {std::nullopt, apple_seconds(t + 20 * kSecond)},
                                  {"Llego a las 7:30", apple_seconds(t + 50 * kSecond)},
                                  {"Llego a las 8, lo siento 😅", apple_seconds(t + 80 * kSecond)}}});
    late.spec.message_summary_info = message_summary_info(info);
    late.spec.date_edited = t + 80 * kSecond;
    late.body_only = false;
    late.delete_date = at(2024, 5, 27, 11, 0);
    // A photo alone, deleted.
    Pending& photo = s.say(c_dimitris, dimitris, at(2024, 5, 3, 23, 40), std::nullopt);
    s.attach(photo, picture("IMG_2291.JPG", jpeg_picture(480, 360, 2291)));
    photo.delete_date = at(2024, 5, 4, 0, 3);
  }

  // Must come last: it writes what has been queued, makes the message counts final and ends the
  // life of every reference above.
  s.flush();
}

// Phone numbers are written with spaces, brackets and dashes, and one e-mail address with
// capitals, whereas the message handles have them bare and in lower case. A contact is therefore
// matched only when both are brought to a common form. Some of the message senders have no entry
// here, so unknown numbers occur too.
std::vector<PersonSpec> sample_people() {
  auto text = [](const char* v) { return SqlValue(std::string(v)); };
  return {
      {.first = text("Ann"), .last = text("Lee"), .phones = {"+1 (555) 010-0101"},
       .emails = {"ann.lee@example.com", "ann@lee.family"}},
      {.first = text("José"), .last = text("Álvarez"), .phones = {"+34 612 34 56 78", "+34 911 234 567"},
       .emails = {"Jose@Example.es", "jose.alvarez@correo.example"}},
      {.first = text("Zoë"), .last = text("Müller"), .phones = {"+49 1512 3456789"},
       .emails = {"zoe.mueller@example.de"}},
      {.first = text("太郎"), .last = text("山田"), .phones = {"+81 90-1234-5678"}},
      {.first = text("민준"), .last = text("김"), .phones = {"+82 10-1234-5678"}},
      {.first = text("Олег"), .last = text("Петров"), .phones = {"+7 (912) 345-67-89"}},
      {.first = text("فاطمة"), .last = text("حسن"), .phones = {"+971 50 123 4567"},
       .emails = {"fatima.hassan@example.ae"}},
      {.first = text("Δημήτρης"), .last = text("Παπαδόπουλος"), .phones = {"+30 691 234 5678"}},
      {.first = text("Priya"), .last = text("Sharma"), .phones = {"+44 7700 900123", "+91 98765 43210"},
       .emails = {"priya@example.in"}},
      {.first = text("Mum ❤️"), .phones = {"+44 7700 900456", "+44 20 7946 0456"}},
      {.first = text("Ben"), .last = text("Carter"), .organization = text("Carter & Sons Ltd."),
       .phones = {"+1 555-010-0102", "(555) 010-0103"}, .emails = {"ben.carter@example.com", "ben@work.example"}},
      {.first = text("Chloé"), .last = text("Dubois"), .emails = {"chloe.dubois@example.fr"}},
      {.organization = text("Acme Dental"), .phones = {"+1 555 010 0199"}},
      {.nickname = text("Grandpa"), .phones = {"+1 555 010 0177"}},
      {.first = text("Siobhán"), .last = text("Ó Briain"), .phones = {"+353 85 123 4567"}},
      {.organization = text("Pizzeria Bella Napoli 🍕"), .phones = {"+1 555 010 0150"}},
      {.first = text("Lan"), .last = text("Nguyễn Thị"), .organization = text("Riverside Clinic"),
       .phones = {"+1 555 010 0160"}, .emails = {"lan.nguyen@riverside-clinic.example"}},
      {.first = text("adé"), .last = text("Okafor"), .phones = {"+234 803 123 4567"}},
      // Longer than the call list's name column.
      {.organization = text("Riverside Veterinary Clinic & Animal Hospital"), .phones = {"+1 555 010 0188"}},
  };
}

// Turns a compact table into call records. In the table an unanswered call has 0 seconds, an
// incoming one being a missed call and an outgoing one a call nobody took; `facetime` goes with
// types 8 and 16 and no other.
std::vector<CallSpec> sample_calls() {
  struct Call {
    const char* address;
    int64_t when;
    double seconds;
    int originated, answered;
    bool facetime;
    int64_t type;  // 1 phone, 8 FaceTime video, 16 FaceTime audio
    // Null for most rows, which then get their provider from `facetime`. A row that names one
    // overrides that choice.
    const char* provider = nullptr;  // other than the phone's or FaceTime's
  };
  // Grouped loosely by address and not by date, and copied in this order: whoever needs the calls
  // by date has to sort them.
  const Call calls[] = {
      {"+15550100101", at(2024, 5, 27, 18, 2, 11), 312.4, 0, 1, false, 1},
      {"+15550100101", at(2024, 5, 21, 8, 15, 40), 95.0, 1, 1, false, 1},
      {"+15550100101", at(2024, 5, 2, 13, 1, 5), 0, 0, 0, false, 1},
      {"+447700900456", at(2024, 5, 26, 19, 30), 1840.7, 1, 1, false, 1},
      {"+447700900456", at(2024, 5, 12, 11, 0, 3), 1260.2, 0, 1, true, 8},
      {"zoe.mueller@example.de", at(2024, 5, 18, 20, 45), 420.9, 1, 1, true, 16},
      {"+34612345678", at(2024, 4, 28, 10, 5, 55), 210.0, 1, 1, false, 1},
      {"+34612345678", at(2024, 4, 27, 22, 40, 12), 0, 0, 0, false, 1},
      {"+15550109999", at(2024, 5, 24, 12, 0, 1), 0, 0, 0, false, 1},
      {"+15550109999", at(2024, 5, 14, 12, 0, 4), 0, 0, 0, false, 1},
      {"+15550108888", at(2024, 5, 6, 15, 44), 12.3, 0, 1, false, 1},
      {"+15550100199", at(2024, 4, 16, 9, 2), 143.5, 1, 1, false, 1},
      {"+1 555 010 0150", at(2024, 5, 17, 19, 10), 64.0, 1, 1, false, 1},
      {"+15550100177", at(2024, 5, 19, 16, 0), 600.0, 0, 1, false, 1},
      {"+15550100177", at(2024, 5, 5, 16, 2), 0, 0, 0, false, 1},
      {"+819012345678", at(2024, 3, 9, 2, 30), 0, 1, 0, true, 8},
      {"+819012345678", at(2024, 3, 9, 2, 34), 1502.1, 1, 1, true, 8},
      {"+353851234567", at(2024, 4, 2, 17, 20), 380.0, 1, 1, false, 1},
      {"+447700900123", at(2024, 4, 20, 12, 12), 75.6, 0, 1, false, 1},
      {"+971501234567", at(2024, 3, 28, 21, 5), 0, 0, 0, true, 16},
      {"+15550100160", at(2024, 4, 11, 10, 30), 95.2, 0, 1, false, 1},
      {"+15550100102", at(2024, 5, 8, 8, 0), 231.0, 1, 1, false, 1},
      {"+79123456789", at(2024, 2, 14, 9, 45), 0, 0, 0, false, 1},
      {"+44 20 7946 0999", at(2024, 1, 22, 14, 2), 0, 0, 0, false, 1},
      {"+2348031234567", at(2023, 12, 24, 18, 0), 905.0, 1, 1, true, 16},
      {"+15550100101", at(2023, 12, 31, 23, 58), 188.0, 1, 1, true, 8},
      {"chloe.dubois@example.fr", at(2024, 5, 9, 21, 15), 733.2, 0, 1, true, 16, "com.apple.FaceTimeAudio"},
      {"+15550100188", at(2024, 5, 20, 9, 40), 48.0, 1, 1, false, 1},
  };
  std::vector<CallSpec> out;
  for (const Call& c : calls) {
    // The quarter second gives every date a fraction, as a floating-point column may have, and
    // 0.25 is exact in binary. The provider is the row's own when it has one, else the one for
    // FaceTime or for the phone.
    out.push_back({.address = std::string(c.address),
                   .date = apple_seconds(c.when) + 0.25,
                   .duration = c.seconds,
                   .originated = int64_t{c.originated},
                   .answered = int64_t{c.answered},
                   .service_provider = std::string(c.provider != nullptr ? c.provider
                                                   : c.facetime          ? "com.apple.FaceTime"
                                                                         : "com.apple.Telephony"),
                   .call_type = c.type});
  }
  return out;
}

// An entry for a folder, which has no contents to store. The mode is octal: 040000 marks a
// directory, and 0755 lets the owner write and everyone read and enter.
FileSpec folder_entry(std::string domain, std::string path) {
  FileSpec f;
  f.domain = std::move(domain);
  f.relative_path = std::move(path);
  f.flags = 2;
  f.mode = 040755;
  f.store = false;
  return f;
}

// `body` goes in as it is, so it must be whole key and value pairs with their special characters
// already escaped. An empty body is fine and gives an empty dictionary.
Bytes xml_plist(const std::string& body) {
  return to_bytes(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
      "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n<plist version=\"1.0\">\n<dict>\n" +
      body + "</dict>\n</plist>\n");
}

// What else a backup holds: folders, preferences, the camera roll, app data.
std::vector<FileSpec> other_files() {
  // Each folder is listed before the files placed in it below. The names include accents, emoji
  // and spaces, so paths beyond plain ASCII are covered as well.
  std::vector<FileSpec> files;
  for (const char* dir : {"Library", "Library/SMS", "Library/SMS/Attachments", "Library/AddressBook",
                          "Library/CallHistoryDB", "Library/Preferences"}) {
    files.push_back(folder_entry("HomeDomain", dir));
  }
  files.push_back(stored_file("HomeDomain", "Library/Preferences/.GlobalPreferences.plist",
                       xml_plist("\t<key>AppleLanguages</key>\n\t<array>\n\t\t<string>en-GB</string>\n"
                                 "\t\t<string>de-DE</string>\n\t</array>\n\t<key>AppleLocale</key>\n"
                                 "\t<string>en_GB</string>\n")));
  files.push_back(stored_file("HomeDomain", "Library/Preferences/com.apple.mobilesafari.plist",
                       xml_plist("\t<key>HomePage</key>\n\t<string>https://www.example.com/</string>\n")));
  for (const char* dir : {"Media", "Media/DCIM", "Media/DCIM/100APPLE"}) {
    files.push_back(folder_entry("CameraRollDomain", dir));
  }
  // IMG_0001 to IMG_0008 use seeds 9001 to 9008, so each photo is a different picture. The PNG
  // that follows goes on with number and seed 9.
  for (int i = 1; i <= 8; ++i) {
    files.push_back(stored_file("CameraRollDomain", fmt::format("Media/DCIM/100APPLE/IMG_{:04}.JPG", i),
                         jpeg_picture(480, 360, 9000 + static_cast<uint64_t>(i))));
  }
  files.push_back(stored_file("CameraRollDomain", "Media/DCIM/100APPLE/IMG_0009.PNG", png_picture(390, 844, 9009)));
  files.push_back(folder_entry("AppDomain-com.example.notes", "Documents"));
  files.push_back(stored_file("AppDomain-com.example.notes", "Documents/Shopping list.txt",
                       to_bytes("- oat milk\n- bread\n- tomatoes 🍅\n- coffee beans\n")));
  files.push_back(stored_file("AppDomain-com.example.notes", "Documents/Über uns 📄.txt",
                       to_bytes("Wir sind ein kleines Team aus München.\nΚαλώς ήρθατε! ようこそ!\n")));
  files.push_back(stored_file("AppDomain-com.example.notes", "Documents/Résumé 2024.pdf",
                       pdf_document({"Curriculum Vitae", "", "Sample Person", "Experience: 2015 - today"})));
  files.push_back(stored_file("AppDomain-com.example.notes", "Library/Preferences/com.example.notes.plist",
                       xml_plist("\t<key>SortOrder</key>\n\t<string>modified</string>\n")));
  files.push_back(stored_file("AppDomainGroup-group.com.example.shared", "Library/Caches/widget.json",
                       to_bytes("{\"city\":\"København\",\"temperature\":17}\n")));
  files.push_back(stored_file("MediaDomain", "Media/Recordings/20240301 093015.caf", caf_tone(2500, 330.0)));
  files.push_back(stored_file("KeychainDomain", "keychain-backup.plist",
                       xml_plist("\t<key>genp</key>\n\t<array/>\n\t<key>inet</key>\n\t<array/>\n")));
  files.push_back(stored_file("WirelessDomain", "Library/Preferences/com.apple.commcenter.plist",
                       xml_plist("\t<key>PhoneNumber</key>\n\t<string>+1 (555) 010-0000</string>\n")));
  files.push_back(stored_file("SystemPreferencesDomain", "SystemConfiguration/preferences.plist",
                       xml_plist("\t<key>Model</key>\n\t<string>iPhone15,2</string>\n")));
  files.push_back(stored_file("RootDomain", "Library/Caches/locationd/clients.plist", xml_plist("")));
  files.push_back(stored_file("SysSharedContainerDomain-systemgroup.com.apple.configurationprofiles",
                       "Library/ConfigurationProfiles/PublicInfo/PublicEffectiveUserSettings.plist",
                       xml_plist("\t<key>restrictedBool</key>\n\t<dict/>\n")));
  return files;
}

}  // namespace

// The way in for other files, since landscape itself is local to this one; the limits described
// there hold here too.
std::vector<uint8_t> landscape_rgb(int width, int height, uint64_t seed) { return landscape(width, height, seed); }

Bytes jpeg_picture(int width, int height, uint64_t seed, int quality) {
  return encode_jpeg(landscape(width, height, seed), width, height, quality);
}

Bytes png_picture(int width, int height, uint64_t seed) { return encode_png(landscape(width, height, seed), width, height); }

// `width` and `height` are the size as shown. The scene is first rearranged for storing and then
// tagged, so the two steps cancel out in a viewer that honours the tag: a 480 x 640 photo with
// orientation 6 is stored as 640 x 480.
Bytes oriented_photo(int width, int height, uint64_t seed, int orientation) {
  // Filled in by stored_for_orientation. The encoder must use these and not the shown size, which
  // would shear the rows whenever the edges are swapped.
  int stored_width = 0, stored_height = 0;
  const std::vector<uint8_t> stored =
      stored_for_orientation(landscape(width, height, seed), width, height, orientation, stored_width, stored_height);
  return with_orientation(encode_jpeg(stored, stored_width, stored_height, 85), orientation);
}

// A list of one frame, so the result is a still picture and not an animation.
Bytes gif_picture(int width, int height, uint64_t seed) {
  return encode_gif({landscape(width, height, seed)}, width, height);
}

Bytes webp_picture(int width, int height, uint64_t seed, float quality) {
  return encode_webp({landscape(width, height, seed)}, width, height, quality);
}

// Writes a mono CAF file of 16-bit samples at 8000 Hz: the file header, a "desc" chunk, then a
// "data" chunk. The frame count is worked out in 64 bits and rounded down: 1500 ms give 12000
// frames and 24000 bytes of sound.
Bytes caf_tone(int millis, double hertz) {
  constexpr int kRate = 8000;
  const int64_t frames = static_cast<int64_t>(kRate) * millis / 1000;
  Bytes out;
  put_text(out, "caff");
  put_be(out, 1, 2);  // version
  put_be(out, 0, 2);  // flags
  put_text(out, "desc");
  // The size of the fields that follow in this chunk: 8 bytes of sample rate and six fields of 4
  // bytes. It has to change if one of them is added or dropped.
  put_be(out, 32, 8);
  double rate = kRate;
  uint64_t rate_bits;
  // The format wants the rate as the bits of a 64-bit float. memcpy takes the bits without
  // breaking the aliasing rules, and put_be then writes them in big-endian order whatever the
  // machine's own order is.
  std::memcpy(&rate_bits, &rate, 8);
  put_be(out, rate_bits, 8);
  put_text(out, "lpcm");
  // The headers are big-endian but the samples are not. This flag and the loop below, which writes
  // the low byte first, belong together; changing one alone would turn the tone into noise.
  put_be(out, 2, 4);  // little-endian samples
  put_be(out, 2, 4);  // bytes per packet
  put_be(out, 1, 4);  // frames per packet
  put_be(out, 1, 4);  // channels
  // Bits per channel. With one channel and one frame per packet this must agree with the 2 bytes
  // per packet given above.
  put_be(out, 16, 4);
  put_text(out, "data");
  // The edit count in front of the samples belongs to the chunk, hence the 4: 12000 frames give 4
  // + 24000 = 24004.
  put_be(out, 4 + static_cast<uint64_t>(frames) * 2, 8);
  put_be(out, 0, 4);  // edit count
  for (int64_t i = 0; i < frames; ++i) {
    // Rises over the first 400 frames and falls over the last 400, 50 ms each, so that the tone
    // starts and ends without a click. A tone shorter than 800 frames never reaches full loudness.
    const double fade = std::min(1.0, std::min(i, frames - i) / 400.0);
    const auto v = static_cast<int16_t>(6000 * fade * std::sin(2 * std::numbers::pi * hertz * static_cast<double>(i) / kRate));
    out.push_back(static_cast<uint8_t>(v & 0xFF));
    out.push_back(static_cast<uint8_t>((v >> 8) & 0xFF));
  }
  return out;
}

// Builds a one-page PDF in memory, one line of text per string. Long lines are not wrapped. An
// empty string still moves down and leaves a blank line.
Bytes pdf_document(const std::vector<std::string>& lines) {
  // 16 point text that starts 540 points up on a page 595 high and goes down 22 points a line. The
  // 25th line stands at 540 - 24 * 22 = 12, so more lines than that run off the page.
  std::string content = "BT /F1 16 Tf 40 540 Td 22 TL\n";
  for (const std::string& line : lines) {
    std::string escaped;
    for (unsigned char c : line) {
      // Brackets and backslashes would end or change the PDF string and get a backslash in front.
      // Other bytes outside printable ASCII become a question mark one by one, so an accented
      // letter of two UTF-8 bytes shows as two.
      if (c == '(' || c == ')' || c == '\\') escaped += '\\';
      escaped += c < 0x20 || c > 0x7E ? '?' : static_cast<char>(c);
    }
    content += "(" + escaped + ") Tj T*\n";
  }
  content += "ET\n";
  // The position in this list is the object number, counted from 1, and the references inside the
  // strings ("2 0 R" and so on) are written by hand. Moving or inserting an entry means changing
  // them too.
  const std::vector<std::string> objects = {
      "<< /Type /Catalog /Pages 2 0 R >>",
      "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 420 595] /Contents 4 0 R "
      "/Resources << /Font << /F1 5 0 R >> >> >>",
      fmt::format("<< /Length {} >>\nstream\n{}endstream", content.size(), content),
      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
  };
  // The second line is a comment of four bytes above 127, the customary sign to other programs
  // that the file is binary and must not be treated as text.
  std::string pdf = "%PDF-1.4\n%\xE2\xE3\xCF\xD3\n";
  std::vector<size_t> offsets;
  for (size_t i = 0; i < objects.size(); ++i) {
    // Noted before the object is added, so it is the byte at which the object's number starts,
    // which is what the cross-reference table has to list.
    offsets.push_back(pdf.size());
    pdf += fmt::format("{} 0 obj\n{}\nendobj\n", i + 1, objects[i]);
  }
  const size_t xref = pdf.size();
  // The table has one entry more than there are objects: number 0 is the head of the free list.
  // Each entry must be exactly 20 bytes long, as readers find them by multiplying, and the space
  // before the line break makes up that length.
  pdf += fmt::format("xref\n0 {}\n0000000000 65535 f \n", objects.size() + 1);
  for (size_t off : offsets) pdf += fmt::format("{:010} 00000 n \n", off);
  pdf += fmt::format("trailer\n<< /Size {} /Root 1 0 R >>\nstartxref\n{}\n%%EOF\n", objects.size() + 1, xref);
  return to_bytes(pdf);
}

// Builds the contents once and writes them as two backups, plain and encrypted, which differ in
// their identity, date and encryption but not in their files. The counts returned therefore hold
// for both.
SampleBackups write_sample_backups(const fs::path& backup_root, const SampleOptions& options) {
  Script script;
  write_conversations(script);

  BackupSpec spec;
  spec.device_name = "Sample iPhone";
  spec.unique_id = "00008120-000A1B2C3D4E5F60";
  spec.product_type = "iPhone15,2";
  spec.product_version = "17.4.1";
  spec.build_version = "21E236";
  spec.serial_number = "SAMPLE0PLAIN";
  spec.phone_number = "+1 (555) 010-0000";
  spec.date = Timestamp::from_civil(2024, 6, 1, 10, 30, 0);
  // Has to come after write_conversations, whose flush fills the database; before that it would
  // have no messages.
  script.sms().add_to(spec);
  const std::vector<PersonSpec> people = sample_people();
  spec.files.push_back(address_book_file(address_book_bytes(people)));
  const std::vector<CallSpec> calls = sample_calls();
  spec.files.push_back(call_history_file(call_history_bytes(calls)));
  for (FileSpec& f : other_files()) spec.files.push_back(std::move(f));

  // A copy, completed here with what Script cannot know. The catalogue size is taken after the
  // last file was added and includes the folder entries.
  SampleContents counts = script.counts();
  counts.calls = static_cast<int64_t>(calls.size());
  counts.catalogue_entries = static_cast<int64_t>(spec.files.size());
  for (const PersonSpec& p : people) {
    // Listed contacts are those with a name or an organization.
    const bool named = !std::holds_alternative<SqlNull>(p.first) || !std::holds_alternative<SqlNull>(p.last) ||
                       !std::holds_alternative<SqlNull>(p.organization);
    // The entry that has only a nickname is not counted, while a business without a person's name
    // is, through its organization.
    counts.contacts += named ? 1 : 0;
  }

  // Copied once the plain spec is complete, so that both hold the same files. A file added to
  // `spec` after this would be missing from the encrypted backup.
  BackupSpec locked = spec;
  locked.device_name = "Sample iPhone (encrypted)";
  // Must differ from the plain backup's id, because the id is also the folder name: with the same
  // one the second backup would land in the folder of the first.
  locked.unique_id = "00008120-000A1B2C3D4E5F61";
  locked.serial_number = "SAMPLE0LOCKD";
  locked.date = Timestamp::from_civil(2024, 5, 31, 21, 15, 0);
  locked.password = std::string(kSamplePassword);
  // The rounds of the two key derivation steps, left to the caller, since more rounds make both
  // writing and opening the encrypted backup slower.
  locked.sha1_iterations = options.sha1_iterations;
  locked.sha256_iterations = options.sha256_iterations;

  fs::create_directories(backup_root);
  std::error_code ec;
  // Clears what an earlier run left, so that no old files mix with the new ones. Only these two
  // folders are removed and others under the root stay. With an error_code a folder that does not
  // exist yet is no error and nothing is thrown.
  fs::remove_all(backup_root / spec.unique_id, ec);
  fs::remove_all(backup_root / locked.unique_id, ec);
  SampleBackups out;
  out.plain = write_backup(backup_root, spec.unique_id, spec);
  out.encrypted = write_backup(backup_root, locked.unique_id, locked);
  out.contents = counts;
  return out;
}

}  // namespace qv::fixture
