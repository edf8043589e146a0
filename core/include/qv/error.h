// qv/error.h: the one error type of the core library.
//
// Every core operation that can fail returns `qv::Result<T>`: the value, or a
// `CoreError` saying what kind of failure it was and what it concerns.
// Callers branch on the kind (the GUI tells the two password kinds apart from
// the rest); people read `describe()`.
#pragma once

#include <expected>
#include <string>
#include <utility>
#include <variant>

namespace qv {

class CoreError {
 public:
  // The kinds, in their fixed order.  The payload of each is listed beside it.
  enum class Kind {
    Io,                // path, operating-system message
    Sqlite,            // database library message
    Plist,             // property-list reader message
    NotABackup,        // folder path
    PasswordRequired,  // nothing
    WrongPassword,     // nothing
    Keybag,            // text
    FileNotFound,      // domain, relative path
    Other,             // text
  };

  // Named factories, one per kind.  `path` is already turned into text.
  static CoreError io(std::string path, std::string os_message) {
    return CoreError(Kind::Io, std::move(path), std::move(os_message));
  }
  static CoreError sqlite(std::string message) { return CoreError(Kind::Sqlite, std::move(message)); }
  static CoreError plist(std::string message) { return CoreError(Kind::Plist, std::move(message)); }
  static CoreError not_a_backup(std::string folder) { return CoreError(Kind::NotABackup, std::move(folder)); }
  static CoreError password_required() { return CoreError(Kind::PasswordRequired); }
  static CoreError wrong_password() { return CoreError(Kind::WrongPassword); }
  static CoreError keybag(std::string text) { return CoreError(Kind::Keybag, std::move(text)); }
  static CoreError file_not_found(std::string domain, std::string relative_path) {
    return CoreError(Kind::FileNotFound, std::move(domain), std::move(relative_path));
  }
  static CoreError other(std::string text) { return CoreError(Kind::Other, std::move(text)); }

  Kind kind() const { return kind_; }
  bool is(Kind k) const { return kind_ == k; }

  // The first and second payload texts ("" where the kind has none): the
  // path of Io, the message of Sqlite/Plist/Keybag/Other, the folder of
  // NotABackup, the domain of FileNotFound; second() is Io's OS message or
  // FileNotFound's relative path.
  const std::string& first() const { return first_; }
  const std::string& second() const { return second_; }

  // The display text, shown to the user inside the GUI's own messages:
  //   Io                "io error at {path}: {os message}"
  //   Sqlite            "sqlite error: {message}"
  //   Plist             "plist error: {message}"
  //   NotABackup        "not a backup folder: {folder}"
  //   PasswordRequired  "backup is encrypted and no password was supplied"
  //   WrongPassword     "wrong backup password"
  //   Keybag            "keybag error: {text}"
  //   FileNotFound      "file not found in backup: {domain} {relative path}"
  //   Other             "{text}"
  std::string describe() const;

 private:
  explicit CoreError(Kind kind, std::string a = {}, std::string b = {})
      : kind_(kind), first_(std::move(a)), second_(std::move(b)) {}

  Kind kind_;
  std::string first_;
  std::string second_;
};

template <typename T>
using Result = std::expected<T, CoreError>;

// Shorthand for returning an error from a function that gives a Result.
inline std::unexpected<CoreError> fail(CoreError e) { return std::unexpected<CoreError>(std::move(e)); }

}  // namespace qv
