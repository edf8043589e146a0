/*
 * Turns a CoreError into one line of text, its kind choosing the wording and its stored strings
 * filling in the details.
 */
#include "qv/error.h"

#include <fmt/format.h>

namespace qv {

std::string CoreError::describe() const {
  switch (kind_) {
    case Kind::Io: return fmt::format("io error at {}: {}", first_, second_);
    case Kind::Sqlite: return fmt::format("sqlite error: {}", first_);
    case Kind::Plist: return fmt::format("plist error: {}", first_);
    case Kind::NotABackup: return fmt::format("not a backup folder: {}", first_);
    case Kind::PasswordRequired: return "backup is encrypted and no password was supplied";
    case Kind::WrongPassword: return "wrong backup password";
    case Kind::Keybag: return fmt::format("keybag error: {}", first_);
    case Kind::FileNotFound: return fmt::format("file not found in backup: {} {}", first_, second_);
    // No prefix is added, so the stored text has to make sense by itself.
    case Kind::Other: return first_;
  }
  // Reached only when kind_ matches no case above; the text then goes out unprefixed.
  return first_;
}

}  // namespace qv
