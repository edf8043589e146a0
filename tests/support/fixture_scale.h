// fixture_scale.h: large synthetic backups for benchmarks, the same for
// every one of them.
//
//   qv::fixture::TempDir tmp;
//   qv::fixture::ScaleSpec spec;
//   spec.conversations = 2000;
//   spec.messages = 500000;
//   const auto made = qv::fixture::write_scale_backup(tmp.path(), spec);
//   auto backup = qv::backup::open_backup(made.folder, spec.password);
//
// The databases have the device's tables and indexes: sms.db gets the
// schema SmsDb makes (fixture_sms.h) with its rows written in bulk, the
// address book and call history come from fixture_addressbook.h.  Messages
// arrive interleaved across conversations and dated over two years, as on a
// device: texts of 5 to 160 bytes in several scripts with some emoji, quotes
// and line breaks, each with its attributedBody (one in ten in
// attributedBody alone), own and received ones, tapbacks, edited messages,
// messages in Recently Deleted, attachments with or without files.  Nothing
// is held in memory that the folder holds: 500,000 messages in 2,000
// conversations take about 20 s and 300 MB.  Deterministic: the same spec
// writes the same files (an encrypted backup's keys are fresh each time).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "fixture.h"
#include "fixture_sms.h"

namespace qv::fixture {

enum class ScaleFiles {
  None,      // no files: attachments are rows of sms.db only, other entries Files rows only
  Bytes,     // each file holds `file_bytes` deterministic bytes
  Pictures,  // attachments and camera-roll files are small real JPEG pictures (a few, reused)
};

struct ScaleSpec {
  uint64_t seed = 1;

  int64_t conversations = 100;
  // Message rows over all conversations (tapbacks and Recently Deleted ones
  // included), spread as evenly as the count allows.
  int64_t messages = 10000;
  // When not empty: the message rows of each conversation, in order; it
  // replaces `conversations` and `messages`.
  std::vector<int64_t> messages_per_conversation;

  int64_t group_every = 5;       // every n-th conversation is a group of three (0: none)
  int64_t sms_every = 4;         // every n-th other one is over SMS (0: none)
  int64_t tapback_every = 50;    // every n-th row is a tapback on its conversation's last message (0: none)
  int64_t deleted_every = 100;   // every n-th row is in Recently Deleted only (0: none)
  int64_t edited_every = 1000;   // every n-th row is an edited message with two earlier versions (0: none)
  bool attributed_body = true;   // false: text column only, no blobs

  // Join rows of the first conversation that name no message row (ROWIDs
  // above every message's), as a damaged or hostile database may hold:
  // Recently Deleted ones, then live ones.
  int64_t missing_deleted_rows = 0;
  int64_t missing_live_rows = 0;

  int64_t attachments = 0;       // attachment rows, on evenly spaced messages
  int64_t attachment_names = 10000;  // distinct file names ("IMG_{i % this}.JPG"), each a stored file of its own
  ScaleFiles attachment_files = ScaleFiles::Bytes;
  int64_t contacts = 0;          // address-book persons; the first ones own the conversations' numbers
  int64_t calls = 0;             // call-history rows
  int64_t catalogue_files = 0;   // further files in other domains (camera roll, app data, preferences)
  ScaleFiles catalogue_contents = ScaleFiles::Bytes;
  int64_t file_bytes = 4096;     // size of each generated file in ScaleFiles::Bytes

  // Ios13 has no edit history and no Recently Deleted: set edited_every and
  // deleted_every to 0 with it.
  SmsSchema schema = SmsSchema::Recent;
  bool analyze = false;          // sqlite_stat1, as a device's database carries

  std::string device_name = "Scale iPhone";
  std::optional<std::string> folder_name;  // default: made from the numbers above
  // Encryption: set `password` for an encrypted backup.  The key derivation
  // is kept small so opening it measures reading, not unlocking.
  std::optional<std::string> password;
  uint32_t sha1_iterations = 10;
  uint32_t sha256_iterations = 10;
};

struct ScaleBackup {
  std::filesystem::path folder;
  std::vector<int64_t> chats;            // chat ROWIDs, in the order written
  std::vector<int64_t> listed_per_chat;  // what list_messages gives for each (tapbacks folded away)
  int64_t message_rows = 0;
  int64_t listed_messages = 0;           // sum of listed_per_chat
  int64_t tapbacks = 0;
  int64_t deleted_messages = 0;
  int64_t edited_messages = 0;
  int64_t attachments = 0;
  int64_t attachment_files = 0;          // attachments with a file in the backup
  int64_t contacts = 0;
  int64_t calls = 0;
  int64_t catalogue_entries = 0;         // Files rows
  uint64_t sms_db_bytes = 0;
};

// Writes the backup into parent/(folder_name) and tells what it holds.
// A folder of that name is replaced; a scratch sms.db is written beside it
// and removed.  Throws std::invalid_argument for a spec it cannot write.
ScaleBackup write_scale_backup(const std::filesystem::path& parent, const ScaleSpec& spec);

// Message rows per conversation for `conversations` conversations holding
// `messages` rows, the first one `largest` of them and the others the rest,
// spread as evenly as the count allows.  Throws std::invalid_argument when
// `largest` is more than `messages` or there is no conversation.
std::vector<int64_t> rows_with_largest(int64_t conversations, int64_t messages, int64_t largest);

// The folder name write_scale_backup uses when `folder_name` is not set.
std::string scale_folder_name(const ScaleSpec& spec);

}  // namespace qv::fixture
