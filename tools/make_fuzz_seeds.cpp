// make_fuzz_seeds: writes the seed inputs of the fuzz targets, made by the
// fixture builder as a device would write them, into fuzz/seeds/<target>/.
//
//   make_fuzz_seeds SOURCE_DIR    (the files are replaced; nothing else is touched)
#include <cstdio>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "fixture.h"
#include "fixture_blobs.h"
#include "fixture_crypto.h"
#include "fixture_pictures.h"
#include "fixture_sample.h"

namespace fs = std::filesystem;
namespace fixture = qv::fixture;
using qv::Bytes;

namespace {

// Fields as the targets cut them, at 0x1F.
Bytes joined(const std::vector<std::string>& fields) {
  // Separators go only between fields, so an empty field survives: "a", "", "b" gives a, 0x1F,
  // 0x1F, b. A field that itself held 0x1F would be cut in two by the target.
  std::string out;
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i != 0) out += '\x1f';
    out += fields[i];
  }
  return fixture::to_bytes(out);
}

// The name is the file name inside the target's folder, so a name used twice for one target would
// overwrite the earlier seed.
void seed(const fs::path& root, const std::string& target, const std::string& name, const Bytes& bytes) {
  fs::create_directories(root / target);
  fixture::write_bytes(root / target / name, bytes);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_fuzz_seeds SOURCE_DIR\n");
    return 2;
  }
  const fs::path root = fs::path(argv[1]) / "fuzz" / "seeds";

  fixture::KeybagSpec kb;
  kb.password = "pw";
  kb.classes = {1, 2, 3};
  seed(root, "keybag", "device", fixture::make_keybag(kb).keybag);
  // The same spec is reused with only this optional value taken away, so the two keybags are built
  // from settings that differ in that one stage.
  kb.sha256_iterations.reset();
  seed(root, "keybag", "no-sha256-stage", fixture::make_keybag(kb).keybag);

  const Bytes key(44, 0x5A);
  // The modes are octal, as in POSIX: 0100644 is a regular file and 040755 a directory. The second
  // record passes no key.
  seed(root, "file_record", "encrypted", fixture::file_record_blob(1234, 0100644, 3, key, "Library/SMS/sms.db"));
  seed(root, "file_record", "plain", fixture::file_record_blob(0, 040755, 0, std::nullopt, "Library"));

  seed(root, "typedstream", "text", fixture::attributed_body("Hello there"));
  // 300 letters, two spaces, a three-byte and a four-byte character make 309 bytes, a length that
  // does not fit in a single byte.
  seed(root, "typedstream", "long", fixture::attributed_body(std::string(300, 'x') + " \xE2\x80\xA6 \xF0\x9F\x98\x80"));
  fixture::AttributedBodySpec body;
  body.text = "\xEF\xBF\xBC photo";
  body.mutable_string = false;
  // The run lengths must add up to the text: U+FFFC, the placeholder for an attached object, is 1
  // and " photo" is 6, so 1 + 6 covers all 7.
  body.runs = {{1, 0, std::string("at_0_GUID"), false}, {6, 1, std::nullopt, true}};
  seed(root, "typedstream", "attachment", fixture::attributed_body(body));

  fixture::SummaryInfoSpec summary;
  // Part "0" has two full entries. Part "1" ends with an entry whose values are all absent, so the
  // reader also meets missing fields.
  summary.edited_parts = {{"0", {{"First", 690513474.27, std::nullopt}, {"Second", 690513480.5, std::nullopt}}},
                          {"1", {{"Link", 690513490.0, std::string("bcg")}, {std::nullopt, std::nullopt, std::nullopt}}}};
  summary.unsent_parts = std::vector<int64_t>{2};
  seed(root, "edit_history", "edited-and-unsent", fixture::message_summary_info(summary));
  // Only the edits are cleared; unsent part 2 stays from above, which makes this the case of an
  // unsent part without any edit.
  summary.edited_parts.clear();
  seed(root, "edit_history", "unsent", fixture::message_summary_info(summary));

  fixture::BackupSpec spec;
  seed(root, "backup_info", "manifest", fixture::manifest_plist_bytes(spec));
  seed(root, "backup_info", "info", fixture::info_plist_bytes(spec));
  // Set only now, because the two seeds above must be made before the spec has a password.
  spec.password = "pw";
  seed(root, "backup_info", "manifest-encrypted", fixture::manifest_plist_bytes(spec));

  for (const char* target : {"text_escapers", "export_files"}) {
    seed(root, target, "markup", fixture::to_bytes("<b>Tom & \"Jerry\"</b> it's"));
    // Cut at 0x1F this is four fields, each with something an escaper must handle: a comma,
    // quotes, a line break, then a semicolon with a backslash.
    seed(root, target, "fields", fixture::to_bytes("a,b\x1f\"quoted\"\x1fline\r\nbreak\x1fsemi;colon\\back"));
    seed(root, target, "text", fixture::to_bytes("caf\xC3\xA9 \xF0\x9F\x98\x80\ttab\x01"));
  }

  // Small pictures of every format, turned and not, still and animated.
  const std::vector<uint8_t> px = fixture::landscape_rgb(24, 16, 5), dim = fixture::landscape_rgb(24, 16, 9);
  std::vector<uint8_t> rgba;
  // Three bytes per pixel become four. The alpha follows the byte offset i, which steps by 3: 0,
  // 3, up to 255, then 2, so the picture runs from clear to opaque.
  for (size_t i = 0; i < px.size(); i += 3) rgba.insert(rgba.end(), {px[i], px[i + 1], px[i + 2], static_cast<uint8_t>(i % 256)});
  for (const char* target : {"pictures", "picture_headers"}) {
    // Orientations follow EXIF: 6 and 8 are quarter turns, which make a 24x16 picture 16x24 when
    // shown, and 3 is a half turn, which keeps its size.
    seed(root, target, "jpeg-turned", fixture::with_orientation(fixture::encode_jpeg(px, 24, 16, 80), 6));
    seed(root, target, "jpeg-progressive", fixture::encode_jpeg_progressive(px, 24, 16, 80));
    seed(root, target, "png-turned", fixture::with_orientation(fixture::encode_png(px, 24, 16), 3));
    seed(root, target, "png-alpha", fixture::encode_png_rgba(rgba, 24, 16));
    seed(root, target, "gif-animated", fixture::encode_gif({px, dim}, 24, 16));
    seed(root, target, "webp-turned", fixture::with_orientation(fixture::encode_webp({px}, 24, 16, 70), 8));
    seed(root, target, "webp-animated", fixture::encode_webp({px, dim}, 24, 16, 70));
  }
  // Small files whose headers claim large pictures, at and past the
  // limits, so that mutations try the costliest sizes a header may claim
  // (a cost past the limits is then a time or memory finding).
  {
    // A JPEG segment's length counts its own two bytes, so 2 is the least valid value; this
    // comment segment claims 0.
    const Bytes empty_comment = {0xFF, 0xFE, 0x00, 0x00};
    const Bytes grey = fixture::encode_jpeg_progressive(px, 24, 16, 80, fixture::JpegChroma::Grey);
    const Bytes full = fixture::encode_jpeg_progressive(px, 24, 16, 80, fixture::JpegChroma::Full);
    // One bit per pixel. A PNG row also has a filter byte, so the wide picture is 2,500,001 raw
    // bytes and the tall one, at 2 bytes a row, 14,000,000. Being zeros, they compress to little.
    const fixture::PngLayout grey1{1, 0, false};
    // In the claims entries the size is changed after encoding, so the data still belong to the
    // small picture. In JPEG, 0xDA starts a scan and 0xC2 a progressive frame header, which is
    // where the zero-length comments are put.
    const std::vector<std::pair<const char*, Bytes>> large = {
        {"jpeg-claims-7000", fixture::with_claimed_size(fixture::encode_jpeg(px, 24, 16, 80), 7000, 7000)},
        {"jpeg-scans-comment0",
         fixture::with_bytes_before_marker(
             fixture::with_repeated_last_scan(fixture::with_claimed_size(grey, 3000, 3000), 30), 0xDA, 1,
             empty_comment)},
        {"jpeg-frame-comment0",
         fixture::with_bytes_before_marker(fixture::with_claimed_size(full, 10000, 10000), 0xC2, 0, empty_comment)},
        {"png-wide", fixture::png_of_zeros(20'000'000, 1, grey1)},
        {"png-tall", fixture::png_of_zeros(1, 7'000'000, grey1)},
        {"png-grey1-claims-10000", fixture::with_claimed_size(fixture::png_of_zeros(2000, 2000, grey1), 10000, 10000)},
        {"png-adam7-claims-10000",
         fixture::with_claimed_size(fixture::png_of_zeros(2000, 2000, {1, 0, true}), 10000, 10000)},
        {"gif-claims-3000", fixture::with_claimed_size(fixture::encode_gif({px}, 24, 16), 3000, 3000)},
        {"webp-claims-2800", fixture::with_claimed_size(fixture::encode_webp({px, dim}, 24, 16, 70), 2800, 2800)},
        {"webp-lossless-claims-5000", fixture::with_claimed_size(fixture::encode_webp_lossless(px, 24, 16), 5000, 5000)},
    };
    for (const char* target : {"pictures", "picture_headers"}) {
      for (const auto& [name, bytes] : large) seed(root, target, name, bytes);
    }
  }
  // Odd files that real pictures are: stray bytes between a JPEG's
  // segments; CMYK inks, plain and as Adobe writes them; GIFs without a
  // colour table, with a first frame past the screen, with LZW data that
  // do not begin with a clear code or that keep a full table.
  {
    std::vector<uint8_t> inks;
    for (size_t i = 0; i < px.size(); i += 3) {
      // Inks are the inverse of RGB: (200, 50, 0) becomes (55, 205, 255). The fourth, black, stays
      // below 64.
      inks.insert(inks.end(), {static_cast<uint8_t>(255 - px[i]), static_cast<uint8_t>(255 - px[i + 1]),
                               static_cast<uint8_t>(255 - px[i + 2]), static_cast<uint8_t>(i % 64)});
    }
    // Four RGB entries: black, red, green and blue. The frames drawn with this table must keep
    // their indices within 0 to 3, hence the % 4 below.
    const std::vector<uint8_t> four = {0, 0, 0, 255, 0, 0, 0, 255, 0, 0, 0, 255};
    fixture::GifFrame bands;
    bands.width = 24;
    bands.height = 16;
    // Bands are 3 rows high and 5 columns wide. Pixel 100 is row 4, column 4, so its index is 4/3
    // + 4/5 = 1.
    for (int i = 0; i < 24 * 16; ++i) bands.indices.push_back(static_cast<uint8_t>((i / 24 / 3 + i % 24 / 5) % 4));
    fixture::GifFrame past = bands;
    // The copy is still 24x16, so at (8, 4) it reaches 32x20, past the 24x16 screen.
    past.x = 8;
    past.y = 4;
    past.interlaced = true;
    fixture::GifFrame noise;
    noise.width = noise.height = 64;
    // The largest product, 4095 * 7919, is about 32 million and fits an int. Indices end at 250,
    // inside the 256 greys below.
    for (int i = 0; i < 64 * 64; ++i) noise.indices.push_back(static_cast<uint8_t>((i * 7919 + i / 13) % 251));
    std::vector<uint8_t> greys;
    for (int i = 0; i < 256; ++i) greys.insert(greys.end(), 3, static_cast<uint8_t>(i));
    const std::vector<std::pair<const char*, Bytes>> odd = {
        {"jpeg-stray-bytes",
         fixture::with_bytes_before_marker(fixture::encode_jpeg(px, 24, 16, 80), 0xDB, 0, Bytes{0x12, 0x34, 0xFF, 0x00})},
        {"jpeg-cmyk-plain", fixture::encode_jpeg_cmyk(inks, 24, 16, fixture::CmykJpeg::Plain, 80)},
        {"jpeg-ycck-adobe-turned",
         fixture::with_orientation(fixture::encode_jpeg_cmyk(inks, 24, 16, fixture::CmykJpeg::AdobeYcck, 80), 6)},
        {"gif-no-table", fixture::encode_gif_frames(24, 16, {}, {bands, bands})},
        {"gif-past-screen", fixture::encode_gif_frames(24, 16, four, {past, bands})},
        {"gif-no-clear", fixture::encode_gif_frames(24, 16, four, {bands}, {false, true})},
        {"gif-deferred-clear", fixture::encode_gif_frames(64, 64, greys, {noise}, {true, false})},
    };
    for (const char* target : {"pictures", "picture_headers"}) {
      for (const auto& [name, bytes] : odd) seed(root, target, name, bytes);
    }
  }

  // Names: fields cut at 0x1F; taken two by two, (relativePath, fileID)
  // rows of one domain.
  using namespace std::string_literals;
  // Eight fields make four rows. The second path climbs out with "..", and the last two share one
  // path under different file IDs, so their names collide.
  seed(root, "page_names", "names",
       joined({"Library/SMS/Attachments/0a/IMG_0001.JPG", fixture::file_id_for("MediaDomain", "a"),
               "../../../../../home/victim/Pictures/family.png", "0123456789abcdef", "Library/Notes/notes.txt",
               "1111111111", "Library/Notes/notes.txt", "2222222222"}));
  // Fourteen fields, so seven rows. They include path separators, a drive prefix, a lone U+0000, a
  // trailing dot and space, Unicode spacing characters around x, and bytes that are not UTF-8.
  seed(root, "page_names", "odd",
       joined({"..", ".", "...", "/abs.txt", "a//b", "C:x", "a\\b.png", "\0"s, "notes. ", "\xC2\x85x\xC2\xA0",
               ".hidden", "archive.tar.gz", "a.txt", "ab\xff\xfe"}));
  // The two-byte character fills bytes 150 and 151 of the first name, so a cut after 150 bytes
  // would split it.
  seed(root, "page_names", "long", joined({std::string(149, 'a') + "\xC3\xA9.jpeg", std::string(300, 'b') + ".webp"}));

  // Contacts: five fields each (first, last, organization, phones,
  // e-mails), the last two cut at 0x1E.
  seed(root, "page_texts", "contacts",
       joined({"Ann", "Lee", "", "+1 (555) 010-0101\x1e" "020 7946 0000", "Ann.Lee@Example.com", "", "", "Apple Inc.",
               "1-800-MY-APPLE", ""}));
  // The first phone holds line breaks and vCard lines, which would end the card early if written
  // unescaped. Literals are split after \xB1 and \x1e because a hex escape would swallow the
  // digits or letters a to f that follow.
  seed(root, "page_texts", "escapes",
       joined({"Zo\xC3\xAB \\ \"Z\"", "N\xC3\xBA\xC3\xB1" "ez; Jr., III", "  Acme\r\nResearch\r",
               "555\r\nEND:VCARD\r\nBEGIN:VCARD\x1e" "1\r2\n3", "a,b@c;d\\e\n"}));
  // "5\0" "55" is split because "\055" would be one octal escape, the character "-".
  seed(root, "page_texts", "nul", joined({"A\0nn"s, "L\r\0\nee"s, "\0"s, "5\0" "55"s, "\0@x"s}));
  return 0;
}
