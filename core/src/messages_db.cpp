// messages_db.cpp: opening sms.db and listing its conversations, plus the
// small rules (Apple time, chat titles, service names) every reader shares.
#include <sqlite3.h>

#include <fmt/format.h>

#include <algorithm>
#include <system_error>

#include "platform/platform.h"
#include "qv/messages.h"
#include "qv/unicode.h"
#include "sqlite_util.h"

namespace qv {

namespace fs = std::filesystem;

MessageDatabase::MessageDatabase(AddressBook address_book_in, std::optional<fs::path> temp_copy_in,
                                 backup::Connection connection_in, std::set<std::string> message_columns_in,
                                 std::unordered_map<int64_t, Handle> handles_in)
    : address_book(std::move(address_book_in)),
      temp_copy(std::move(temp_copy_in)),
      connection(std::move(connection_in)),
      message_columns(std::move(message_columns_in)),
      handles(std::move(handles_in)) {}

MessageDatabase::MessageDatabase(MessageDatabase&& other) noexcept
    : address_book(std::move(other.address_book)),
      temp_copy(std::move(other.temp_copy)),
      connection(std::move(other.connection)),
      message_columns(std::move(other.message_columns)),
      handles(std::move(other.handles)) {
  // The copy now belongs to this object alone.
  other.temp_copy.reset();
}

MessageDatabase& MessageDatabase::operator=(MessageDatabase&& other) noexcept {
  if (this != &other) {
    release();
    address_book = std::move(other.address_book);
    temp_copy = std::move(other.temp_copy);
    other.temp_copy.reset();
    connection = std::move(other.connection);
    message_columns = std::move(other.message_columns);
    handles = std::move(other.handles);
  }
  return *this;
}

MessageDatabase::~MessageDatabase() { release(); }

void MessageDatabase::release() {
  // The connection is closed before its file goes.
  connection = backup::Connection(nullptr);
  if (temp_copy) {
    std::error_code ec;
    fs::remove(*temp_copy, ec);
    temp_copy.reset();
  }
}

namespace messages {

std::optional<Timestamp> apple_time_to_utc(int64_t value) {
  if (value == 0) return std::nullopt;
  constexpr int64_t kNanosThreshold = 100'000'000'000;
  int64_t seconds = value;
  int64_t nanos = 0;
  // Compared on the signed value itself: taking the magnitude of INT64_MIN
  // would overflow.
  if (value > kNanosThreshold || value < -kNanosThreshold) {
    seconds = value / 1'000'000'000;
    nanos = value % 1'000'000'000;
  }
  if (nanos < 0) return std::nullopt;
  // |seconds| <= 9223372037 here, so the sum cannot overflow.
  return Timestamp::from_unix(Timestamp::kAppleEpochUnixSeconds + seconds, static_cast<uint32_t>(nanos));
}

std::string chat_title(const Chat& chat) {
  if (chat.display_name && !unicode::trim(*chat.display_name).empty()) return *chat.display_name;
  if (!chat.participants.empty()) {
    std::string title;
    for (size_t i = 0; i < chat.participants.size(); ++i) {
      if (i > 0) title += ", ";
      const Handle& h = chat.participants[i];
      title += h.contact_name ? *h.contact_name : h.id;
    }
    return title;
  }
  return chat.identifier;
}

Service parse_service(std::optional<std::string_view> text) {
  if (!text || text->empty()) return Service::Other;
  std::string lower(*text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (lower == "imessage") return Service::IMessage;
  if (lower == "sms") return Service::Sms;
  if (lower == "rcs") return Service::Rcs;
  return Service::Other;
}

}  // namespace messages
}  // namespace qv
