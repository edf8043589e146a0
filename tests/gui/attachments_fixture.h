// attachments_fixture.h: a backup whose conversation holds every kind of
// attachment the toolbar's export and the details panel's "Save" meet, for
// the GUI tests of both.
//
//   "Photos" (Ann), one attachment per message, in this order:
//     photo   IMG_1.JPG at aa/01, in the backup           -> copied
//     again   the same device path (one catalogue file)   -> copied, no new file
//     other   IMG_1.JPG at bb/02, other bytes              -> copied as IMG_1-{fileID}.JPG
//     nopath  no device path                               -> missing
//     gone    gone.MOV, not in the catalogue               -> missing
//     folder  a catalogue row that is a folder             -> missing
//     payload a .pluginPayloadAttachment the bubbles hide  -> copied
//     lost    lost.heic, catalogue row without stored file -> missing
//   "Texts" (Bob): two texts, no attachment.
//   "Locked" (Bob): one message with locked.jpg, stored, whose key does not
//     unwrap in the encrypted backup (in the plain one it is readable).
#pragma once

#include <fmt/format.h>

#include <filesystem>
#include <optional>
#include <string>

#include "fixture.h"
#include "fixture_export.h"
#include "fixture_sms.h"
#include "qv/timestamp.h"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace qv::fixture {

inline const std::string kPhotoBytes = "bytes of the first IMG_1";
inline const std::string kOtherBytes = "bytes of another file also named IMG_1";
inline const std::string kPayloadBytes = "link preview payload";

struct AttachmentsBackup {
  std::filesystem::path folder;
  int64_t photos = 0;
  int64_t texts = 0;
  int64_t photo_message = 0;  // the message of "photo"
  int64_t lost_message = 0;   // the message of "lost"
  int64_t locked = 0;
  int64_t locked_message = 0;

  // The first eight characters of the fileID of an attachment at `device_dir`.
  static std::string tag(const std::string& device_dir, const std::string& name) {
    return file_id_for("MediaDomain", "Library/SMS/Attachments/" + device_dir + "/" + name).substr(0, 8);
  }
};

inline AttachmentsBackup write_attachments_backup(const std::filesystem::path& root, const std::string& name,
                                                  std::optional<std::string> password = std::nullopt,
                                                  std::optional<Timestamp> date = std::nullopt) {
  SmsDb sms;
  const int64_t ann = sms.add_handle("+15550100001");
  const int64_t bob = sms.add_handle("bob@example.com");
  AttachmentsBackup b;
  b.photos = sms.add_chat({.identifier = "+15550100001", .display_name = "Photos", .participants = {ann}});
  int64_t date_seq = 700000000;
  const auto message = [&](const char* text) {
    return sms.add_message(b.photos, {.text = text, .date = date_seq += 60, .handle_id = ann});
  };
  const auto path = [](const char* dir, const char* file) {
    return fmt::format("~/Library/SMS/Attachments/{}/{}", dir, file);
  };
  b.photo_message = message("photo");
  sms.add_attachment(b.photo_message, {.filename = path("aa/01", "IMG_1.JPG"), .contents = to_bytes(kPhotoBytes)});
  sms.add_attachment(message("again"), {.filename = path("aa/01", "IMG_1.JPG")});
  sms.add_attachment(message("other"), {.filename = path("bb/02", "IMG_1.JPG"), .contents = to_bytes(kOtherBytes)});
  sms.add_attachment(message("nopath"), {.transfer_name = "nopath.png"});
  sms.add_attachment(message("gone"), {.filename = path("cc/03", "gone.MOV"), .mime_type = "video/quicktime"});
  sms.add_attachment(message("folder"), {.filename = path("dd/04", "folder.pdf"), .mime_type = "application/pdf"});
  sms.add_attachment(message("payload"), {.filename = path("ee/05", "9F2A.pluginPayloadAttachment"),
                                          .mime_type = std::nullopt,
                                          .contents = to_bytes(kPayloadBytes)});
  b.lost_message = message("lost");
  sms.add_attachment(b.lost_message, {.filename = path("ff/06", "lost.heic"), .mime_type = "image/heic"});

  b.texts = sms.add_chat({.identifier = "bob@example.com", .display_name = "Texts", .participants = {bob}});
  sms.add_message(b.texts, {.text = "Lunch at noon?", .date = date_seq += 60, .handle_id = bob});
  sms.add_message(b.texts, {.text = "Sure", .date = date_seq += 60, .is_from_me = true});

  b.locked = sms.add_chat({.identifier = "chat900", .display_name = "Locked", .participants = {bob}});
  b.locked_message = sms.add_message(b.locked, {.text = "locked", .date = date_seq += 60, .handle_id = bob});
  sms.add_attachment(b.locked_message, {.filename = path("gg/07", "locked.jpg")});

  BackupSpec spec;
  spec.password = std::move(password);
  if (date) spec.date = date;
  spec.unique_id = "00008030-" + name;
  spec.files.push_back({.domain = "MediaDomain", .relative_path = "Library/SMS/Attachments/dd/04/folder.pdf",
                        .flags = 2, .store = false});
  spec.files.push_back({.domain = "MediaDomain", .relative_path = "Library/SMS/Attachments/ff/06/lost.heic",
                        .contents = to_bytes("never stored"), .store = false});
  spec.files.push_back({.domain = "MediaDomain", .relative_path = "Library/SMS/Attachments/gg/07/locked.jpg",
                        .contents = to_bytes("locked bytes"), .damaged_key = true});
  b.folder = write_sms_backup(root, name, sms, spec);
  return b;
}

}  // namespace qv::fixture
