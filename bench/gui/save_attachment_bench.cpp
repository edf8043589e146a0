// gui_save_attachment_bench: peak memory and time of the details panel's
// "Save" and the toolbar's "Export attachments" on one large attachment of
// an encrypted backup.
//
//   build/bench/gui/gui_save_attachment_bench [MiB] [--whole]
//        (default 1024: a 1 GiB video)
//
// Writes an encrypted backup whose message database holds one conversation
// with one message whose attachment is a video of the given size, stored
// encrypted in 1 MiB pieces (never held whole).  The program's App opens
// it with its password and loads the conversation, as after "Unlock" and a
// click on the conversation; the dialogs answer from a script.  Each action
// is measured alone: the resident-set high-water mark (VmHWM of
// /proc/self/status) is reset through /proc/self/clear_refs just before the
// call, and the growth over the resident size at that moment is reported
// beside it.  The written bytes are checked against the SHA-256 of what was
// encrypted.  --whole also measures reading the attachment whole
// (backup::read_file), the way a save that reads before writing would.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "app/app.h"
#include "bench_crypto.h"
#include "bench_util.h"
#include "fixture.h"
#include "fixture_catalogue.h"
#include "fixture_crypto.h"
#include "fixture_sms.h"
#include "platform/dialogs.h"
#include "qv/backup.h"
#include "views/message_details.h"
#include "views/messages_toolbar.h"

// The fixture specs are written with designated initializers naming only
// the fields a row needs.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace fs = std::filesystem;
using namespace qv;

namespace {

constexpr char kPassword[] = "bench";
constexpr char kDevicePath[] = "~/Library/SMS/Attachments/4f/03/CLIP-0001/IMG_0001.MOV";
constexpr char kRelativePath[] = "Library/SMS/Attachments/4f/03/CLIP-0001/IMG_0001.MOV";

// A catalogue row of an encrypted file under its own fresh key.
std::string encrypted_row(const fixture::EncryptionKeys& keys, const Key256& key, const std::string& domain,
                          const std::string& path, uint64_t size) {
  return fixture::files_row(
      fixture::file_id_for(domain, path), domain, path, 1,
      fixture::file_record_blob(size, 0100644, 3, fixture::wrapped_key_blob(3, keys.class_keys.at(3), key), path));
}

struct Measured {
  double seconds = 0;
  long hwm = 0;
  long before = 0;
  bool reset = false;
};

template <typename F>
Measured measure(F&& f) {
  Measured m;
  m.reset = bench::reset_peak();
  m.before = bench::status_kib("VmRSS:");
  const auto start = bench::Clock::now();
  f();
  m.seconds = bench::seconds_since(start);
  m.hwm = bench::status_kib("VmHWM:");
  return m;
}

void print(const char* what, const Measured& m, uint64_t mib) {
  fmt::print("{}\n  time: {:.2f} s ({:.0f} MiB/s)\n", what, m.seconds, static_cast<double>(mib) / m.seconds);
  fmt::print("  peak RSS (VmHWM after reset{}): {} KiB; RSS before: {} KiB; growth: {} KiB\n",
             m.reset ? "" : " FAILED, so over the whole run", m.hwm, m.before, m.hwm - m.before);
}

}  // namespace

int main(int argc, char** argv) {
  uint64_t mib = 1024;
  bool whole = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--whole") == 0) whole = true;
    else mib = std::strtoull(argv[i], nullptr, 10);
  }
  const uint64_t size = mib << 20;
  fixture::TempDir tmp;

  // The backup: sms.db and the video, each under its own key.
  const auto keys = fixture::make_keybag({.password = kPassword});
  fixture::SmsDb sms;
  const int64_t ann = sms.add_handle("+15550100001");
  const int64_t chat = sms.add_chat({.identifier = "+15550100001", .participants = {ann}});
  const int64_t message = sms.add_message(chat, {.guid = "V1", .date = 700000000, .handle_id = ann});
  sms.add_attachment(message, {.filename = std::string(kDevicePath),
                               .mime_type = "video/quicktime",
                               .uti = "com.apple.quicktime-movie",
                               .total_bytes = static_cast<int64_t>(size)});
  const Bytes sms_bytes = sms.bytes();
  const Key256 sms_key = fixture::random_key();
  const Key256 video_key = fixture::random_key();
  const std::string rows = encrypted_row(keys, sms_key, "HomeDomain", "Library/SMS/sms.db", sms_bytes.size()) + ";\n" +
                           encrypted_row(keys, video_key, "MediaDomain", kRelativePath, size);
  const fs::path folder = tmp / "backup";
  fixture::BackupSpec spec;
  spec.password = kPassword;
  const auto enc = fixture::encrypt_catalogue(keys, fixture::catalogue_bytes(tmp / "scratch.db", rows));
  fixture::write_backup_folder(folder, spec, enc.manifest_db,
                               {{"BackupKeyBag", keys.keybag}, {"ManifestKey", enc.manifest_key}});
  fixture::store_file(folder, fixture::file_id_for("HomeDomain", "Library/SMS/sms.db"),
                      fixture::encrypt_cbc_pkcs7(sms_key, sms_bytes));
  const std::string video_id = fixture::file_id_for("MediaDomain", kRelativePath);
  const std::string expected = bench::write_encrypted(folder / video_id.substr(0, 2) / video_id, video_key, size);

  // The program: the backup unlocked, the conversation loaded.
  app::App app;
  auto info = backup::read_backup_info(folder);
  if (!info) {
    std::fprintf(stderr, "not a backup: %s\n", info.error().describe().c_str());
    return 1;
  }
  app.backups = {*info};
  app.open_backup(0, std::string(kPassword));
  if (!app.loaded_backup) {
    std::fprintf(stderr, "open failed: %s\n", app.open_error.value_or("password window").c_str());
    return 1;
  }
  app.selected_chat = chat;
  app.select_conversation(chat);
  if (app.messages.size() != 1 || app.messages[0].attachments.size() != 1) {
    std::fprintf(stderr, "the conversation did not load\n");
    return 1;
  }
  const Attachment attachment = app.messages[0].attachments[0];

  auto fake = std::make_unique<platform::FakeDialogs>();
  const fs::path saved = tmp / "saved" / "IMG_0001.MOV";
  const fs::path exported = tmp / "exported";
  fs::create_directories(saved.parent_path());
  fake->save_answers = {saved};
  fake->folder_answers = {exported};
  platform::set_dialog_backend(std::move(fake));

  fmt::print("an encrypted {} MiB attachment ({} bytes)\n", mib, size);
  const Measured save = measure([&] { views::messages::save_attachment(app, attachment); });
  const std::string save_status = app.status;
  const bool save_ok = bench::file_digest(saved) == expected;
  print(fmt::format("\"Save\" (views::messages::save_attachment): {}, content {}", save_status,
                    save_ok ? "matches" : "DIFFERS")
            .c_str(),
        save, mib);
  fs::remove(saved);

  const Measured all = measure([&] { views::messages::export_chat_attachments(app); });
  const bool export_ok = bench::file_digest(exported / "IMG_0001.MOV") == expected;
  print(fmt::format("\"Export attachments\" (views::messages::export_chat_attachments): {}, content {}", app.status,
                    export_ok ? "matches" : "DIFFERS")
            .c_str(),
        all, mib);
  fs::remove_all(exported);

  if (whole) {
    auto entry = backup::find_file(app.loaded_backup->backup, "MediaDomain", kRelativePath);
    uint64_t got = 0;
    const Measured read = measure([&] {
      if (entry && *entry) {
        if (auto bytes = backup::read_file(app.loaded_backup->backup, **entry)) got = bytes->size();
      }
    });
    print(fmt::format("for comparison, reading it whole (backup::read_file): {} bytes", got).c_str(), read, mib);
  }
  platform::set_dialog_backend(nullptr);
  return save_ok && export_ok ? 0 : 1;
}
