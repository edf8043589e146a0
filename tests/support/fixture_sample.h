// fixture_sample.h: the two sample backups a new user can open right away,
// and the small media files (pictures, a voice note, a PDF) they hold.
//
//   const auto samples = qv::fixture::write_sample_backups(root / "Apple/MobileSync/Backup");
//   auto plain = qv::backup::open_backup(samples.plain, std::nullopt);
//   auto locked = qv::backup::open_backup(samples.encrypted, qv::fixture::kSamplePassword);
//
// Both backups hold the same content, written from a fixed seed: a dozen
// conversations over two years (one-to-one and group; iMessage, SMS and one
// RCS; texts in Latin, Cyrillic, Greek, Arabic, Devanagari, CJK and Hangul
// scripts with emoji), photos (some stored turned or mirrored, with the
// EXIF orientation that shows them upright), a screenshot, a sticker, an
// animated GIF and a WebP, a voice note, a PDF and a contact card, a
// video whose file the device never downloaded, tapbacks (one taken back),
// an edited message with its earlier versions, an unsent message, messages
// in Recently Deleted (one edited before, one a photo alone), an address book with names in several scripts, a call
// history and further files in several domains.  The encrypted copy's file
// keys and salts are fresh on each run; everything else is the same bytes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "fixture.h"

namespace qv::fixture {

inline constexpr std::string_view kSamplePassword = "quorvel-sample";

struct SampleOptions {
  // The encrypted copy's key derivation.  Devices use 10000 rounds for the
  // SHA-1 stage and ten million for the SHA-256 one (DPIC); the sample keeps
  // the first and takes a modest second so that unlocking it takes a moment,
  // not a minute.  Tests lower both.
  uint32_t sha1_iterations = 10000;
  uint32_t sha256_iterations = 10000;
};

// What the samples hold, counted while writing them; both copies hold it.
struct SampleContents {
  int64_t conversations = 0;
  int64_t messages = 0;          // rows a conversation lists (tapbacks folded away), deleted ones included
  int64_t tapbacks = 0;          // tapback rows, taken-back ones included
  int64_t deleted_messages = 0;  // in Recently Deleted only
  int64_t attachments = 0;       // attachment rows
  int64_t missing_attachment_files = 0;  // attachment rows without a file in the backup
  int64_t contacts = 0;          // persons with a display name
  int64_t calls = 0;
  int64_t catalogue_entries = 0;  // Files rows
};

struct SampleBackups {
  std::filesystem::path plain;      // "Sample iPhone"
  std::filesystem::path encrypted;  // "Sample iPhone (encrypted)", password kSamplePassword
  SampleContents contents;
};

// Writes both backups into `backup_root` (a folder that holds backup
// folders, such as ...\Apple\MobileSync\Backup), replacing earlier folders
// of the same names and touching nothing else there.
SampleBackups write_sample_backups(const std::filesystem::path& backup_root, const SampleOptions& options = {});

// A landscape picture (sky, sun, hills, water) whose colours and shapes
// follow `seed`: its RGB pixels, or encoded (fixture_pictures.h).
std::vector<uint8_t> landscape_rgb(int width, int height, uint64_t seed);
Bytes jpeg_picture(int width, int height, uint64_t seed, int quality = 85);
Bytes png_picture(int width, int height, uint64_t seed);
Bytes gif_picture(int width, int height, uint64_t seed);
// The landscape shown `width` x `height`, stored as a JPEG turned (or
// mirrored) the way a camera held otherwise stores it, with the EXIF
// orientation that shows it upright again.
Bytes oriented_photo(int width, int height, uint64_t seed, int orientation);
Bytes webp_picture(int width, int height, uint64_t seed, float quality = 85);

// A Core Audio file of 16-bit mono PCM at 8 kHz: a soft tone of `millis`.
Bytes caf_tone(int millis, double hertz = 440.0);

// A one-page PDF 1.4 document showing `lines` in Helvetica (ASCII only;
// other bytes become "?").
Bytes pdf_document(const std::vector<std::string>& lines);

}  // namespace qv::fixture
