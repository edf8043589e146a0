/*
 * Fills an SMS database with repeatable conversations and hands it, with a matching address book,
 * to write_sms_backup. One table of people supplies both the handles and the contacts, so the
 * phone numbers agree. Loop counters choose participants, texts, senders and the special cases,
 * and a single clock runs through all conversations.
 */
#include "fixture_gui.h"

#include <array>

#include "fixture_addressbook.h"
#include "fixture_sms.h"

namespace qv::fixture {
namespace {

// Apple time in nanoseconds, as recent devices store message dates.
constexpr int64_t kNanos = 1'000'000'000;
constexpr int64_t kFirstDate = 730'000'000;  // 2024-02-18, in seconds since 2001

struct Person {
  const char* first;
  const char* last;
  const char* phone;
};

constexpr std::array<Person, 8> kPeople = {{
    {"Ben", "Okafor", "+15550100001"},
    {"Chloé", "Martin", "+15550100002"},
    {"Dmitri", "Ivanov", "+15550100003"},
    {"Emma", "Larsen", "+15550100004"},
    {"Farah", "Haddad", "+15550100005"},
    {"Gus", "Lee", "+15550100006"},
    {"Hana", "Sato", "+15550100007"},
    {"Ivan", "Petrov", "+15550100008"},
}};

// Picked by conversation plus message number, modulo 8. Entry 4 speaks of a photo and falls on
// message 4 of conversation 0, the one that gets the attachment, so the order matters.
constexpr std::array<const char*, 8> kTexts = {
    "Are we still on for Saturday?",
    "Yes! I'll bring the cake 🎂",
    "Running ten minutes late, sorry",
    "Can you send me the address again?",
    "Here's the photo from yesterday",
    "Thanks, that's perfect.",
    "Did you see the game last night? Unbelievable ending, I still can't believe they came back from 20 down.",
    "ok",
};

Bytes fake_jpeg() {
  // Enough of a JPEG header to be taken for one; never decoded here.
  Bytes b = {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10, 'J', 'F', 'I', 'F', 0x00};
  b.resize(2048, 0x11);
  b.push_back(0xFF);
  b.push_back(0xD9);
  return b;
}

}  // namespace

std::filesystem::path standard_backup_root(const std::filesystem::path& home) {
  return home / "Apple" / "MobileSync" / "Backup";
}

std::filesystem::path write_gui_backup(const std::filesystem::path& root, const std::string& folder_name,
                                       const GuiBackupSpec& spec) {
  std::filesystem::create_directories(root);
  SmsDb sms;
  std::vector<int64_t> handles;
  for (const Person& p : kPeople) handles.push_back(sms.add_handle(p.phone));

  // Not reset between conversations, so message dates keep rising: with 12 messages each,
  // conversation 0 starts at kFirstDate + 97 and conversation 1 at kFirstDate + 13 * 97.
  int64_t date = kFirstDate;
  for (int c = 0; c < spec.conversations; ++c) {
    SmsChatSpec chat;
    const size_t who = static_cast<size_t>(c) % kPeople.size();
    // Conversations 4, 9, 14 and so on are groups, so the default six include one. Members are
    // neighbours in handles, wrapping at the end: conversation 14 takes 6, 7 and 0.
    if (c % 5 == 4) {
      chat.display_name = "Weekend plans " + std::to_string(c);
      chat.style = 43;
      chat.participants = {handles[who], handles[(who + 1) % handles.size()], handles[(who + 2) % handles.size()]};
      chat.identifier = "chat" + std::to_string(1000 + c);
    } else {
      // The index wraps after eight people, so conversation 8 is with handles[0] again and is told
      // apart by its identifier, +155502010008.
      chat.participants = {handles[who]};
      // Beyond the first few, every conversation gets a number of its own.
      chat.identifier = c < static_cast<int>(kPeople.size()) ? std::string(kPeople[who].phone)
                                                             : "+1555020" + std::to_string(10000 + c);
    }
    const int64_t chat_id = sms.add_chat(chat);
    for (int m = 0; m < spec.messages_per_conversation; ++m) {
      date += 97;
      SmsMessageSpec msg;
      msg.text = kTexts[static_cast<size_t>(c + m) % kTexts.size()];
      msg.date = date * kNanos;
      // Messages 1, 4, 7 and so on are own replies, which carry handle 0 instead of a participant.
      msg.is_from_me = m % 3 == 1;
      msg.handle_id = msg.is_from_me ? 0 : chat.participants[static_cast<size_t>(m) % chat.participants.size()];
      msg.is_delivered = msg.is_read = true;
      msg.is_sent = msg.is_from_me;
      if (c == 0 && m == 5) msg.date_edited = (date + 30) * kNanos;
      const int64_t id = sms.add_message(chat_id, msg);
      if (c == 0 && m == 4) {
        SmsAttachmentSpec a;
        a.filename = "~/Library/SMS/Attachments/4a/10/IMG_0412.JPG";
        a.transfer_name = "IMG_0412.JPG";
        a.contents = fake_jpeg();
        sms.add_attachment(id, a);
      }
    }
    // Needs at least two conversations. The clock itself does not move, so the deleted message, 5
    // seconds on, falls between this conversation's last message and the next one's first, 97
    // seconds on.
    if (c == 1) {
      SmsMessageSpec gone;
      gone.text = "Forget what I said";
      gone.date = (date + 5) * kNanos;
      gone.handle_id = chat.participants.front();
      sms.add_deleted_message(chat_id, gone, (date + 600) * kNanos);
    }
  }

  BackupSpec backup;
  backup.device_name = spec.device_name;
  backup.date = spec.date;
  backup.unique_id = spec.unique_id;
  backup.password = spec.password;
  std::vector<PersonSpec> persons;
  for (const Person& p : kPeople) {
    persons.push_back({.first = std::string(p.first), .last = std::string(p.last), .phones = {p.phone}});
  }
  backup.files.push_back(address_book_file(address_book_bytes(persons)));
  return write_sms_backup(root, folder_name, sms, backup);
}

}  // namespace qv::fixture
