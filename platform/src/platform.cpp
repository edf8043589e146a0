#include "platform/platform.h"

#include <fcntl.h>
#include <malloc.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace qv::platform {
namespace {

bool is_valid_utf8(std::string_view s) {
  size_t i = 0;
  const size_t n = s.size();
  while (i < n) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) { ++i; continue; }
    size_t len;
    uint32_t cp;
    if ((c & 0xE0) == 0xC0) { len = 2; cp = c & 0x1F; }
    else if ((c & 0xF0) == 0xE0) { len = 3; cp = c & 0x0F; }
    else if ((c & 0xF8) == 0xF0) { len = 4; cp = c & 0x07; }
    else return false;
    if (i + len > n) return false;
    for (size_t k = 1; k < len; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) ||
        cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += len;
  }
  return true;
}

std::string errno_text(int err) { return std::strerror(err); }

// Six letters and digits no one can guess, for a folder's name.
std::string random_suffix() {
  static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  uint8_t bytes[6] = {};
  if (::getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) {
    // No randomness: a name that is at least not the last one.
    static std::atomic<uint64_t> n{0};
    const uint64_t v = n.fetch_add(1) ^ (static_cast<uint64_t>(::getpid()) << 20);
    std::memcpy(bytes, &v, sizeof bytes);
  }
  std::string out;
  for (uint8_t b : bytes) out += kLetters[b % (sizeof kLetters - 1)];
  return out;
}

}  // namespace

std::optional<std::string> env_var(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  std::string s(v);
  if (!is_valid_utf8(s)) return std::nullopt;
  return s;
}

namespace {

// The fallback folders this run made, each in the temporary folder it
// stands beside the fixed name in (normally one; tests move TMPDIR), by
// that folder's canonical path.  Never destroyed: the exit handlers read it
// after static objects may have gone.
struct Fallback {
  std::filesystem::path canonical_base;
  Folder base;
  std::string name;
};
struct Fallbacks {
  std::mutex mutex;
  std::vector<Fallback> made;
};

Fallbacks& fallbacks() {
  static Fallbacks* const f = new Fallbacks;
  return *f;
}

// At exit every fallback folder that is empty goes; one still holding
// something (the viewer's file and the printout, which outlive the run, or
// a copy its owner could not remove) stays.  Run by exit() and by
// quick_exit(); a thread that is inside temp_dir() meanwhile keeps the list
// locked, and then nothing is removed rather than waiting for it.
void remove_empty_fallbacks() {
  Fallbacks& f = fallbacks();
  if (!f.mutex.try_lock()) return;
  for (const Fallback& entry : f.made) entry.base.remove_folder(entry.name);
  f.mutex.unlock();
}

// `base` as the operating system names it, so that "/tmp/" and "/tmp" (or
// a link to it) are one folder.
std::filesystem::path canonical_base(const std::filesystem::path& base) {
  std::error_code ec;
  std::filesystem::path canonical = std::filesystem::weakly_canonical(base, ec);
  if (ec) return base.lexically_normal();
  return canonical;
}

// Whether the folder held open is ours and closed to others.
bool is_private(const Folder& folder) {
  struct stat st {};
  return ::fstat(folder.fd(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::getuid() && (st.st_mode & 077) == 0;
}

// A fresh private folder "quorvel-{uid}-XXXXXX" in `base`, made once per
// run and per base and then kept, for when the fixed name there is taken:
// another local user can create that name first, and must not be able to
// stop this program from decrypting, printing or viewing.  It goes at exit
// when empty (remove_empty_fallbacks).
std::expected<Folder, std::string> fresh_private_dir(const Folder& base) {
  Fallbacks& f = fallbacks();
  const std::filesystem::path key = canonical_base(base.path());
  const std::lock_guard<std::mutex> lock(f.mutex);
  for (const Fallback& made : f.made) {
    if (made.canonical_base != key) continue;
    if (auto kept = made.base.folder(made.name, false); kept && is_private(*kept)) return std::move(*kept);
  }
  // Named at random and made new: nothing that was there is entered.
  for (int tries = 0;; ++tries) {
    const std::string name = fmt::format("quorvel-{}-{}", ::getuid(), random_suffix());
    if (::mkdirat(base.fd(), name.c_str(), 0700) != 0) {
      if (errno == EEXIST && tries < 100) continue;
      return std::unexpected(fmt::format("{}: {}", path_to_text(base.path_of(name)), errno_text(errno)));
    }
    auto made = base.folder(name, false);
    if (!made) return std::unexpected(fmt::format("{}: {}", path_to_text(base.path_of(name)), errno_text(made.error())));
    static std::once_flag registered;
    std::call_once(registered, [] {
      std::atexit(remove_empty_fallbacks);
      std::at_quick_exit(remove_empty_fallbacks);
    });
    std::erase_if(f.made, [&](const Fallback& entry) { return entry.canonical_base == key; });
    f.made.push_back(Fallback{key, base, name});
    return std::move(*made);
  }
}

}  // namespace

std::expected<Folder, std::string> temp_dir() {
  if (auto run = env_var("XDG_RUNTIME_DIR"); run && !run->empty()) {
    if (auto folder = Folder::open(*run); folder && is_private(*folder)) return std::move(*folder);
  }
  std::string base_path = "/tmp";
  if (const char* t = std::getenv("TMPDIR"); t != nullptr && *t != '\0') base_path = t;
  auto base = Folder::open(base_path);
  if (!base) return std::unexpected(std::move(base.error()));
  // Only a real folder of ours that nobody else could enter is used: one
  // that was ever open to others may hold what they left in it.
  if (auto fixed = base->private_folder(fmt::format("quorvel-{}", ::getuid()))) return std::move(*fixed);
  return fresh_private_dir(*base);
}

uint64_t process_id() { return static_cast<uint64_t>(::getpid()); }

std::string opener_mark() {
  static std::atomic<uint64_t> counter{0};
  return fmt::format("-{}", counter.fetch_add(1) + 1);
}

std::string opener_tag() { return fmt::format("{}{}", process_id(), opener_mark()); }

std::string path_to_text(const std::filesystem::path& path) {
  const std::string& raw = path.native();
  if (is_valid_utf8(raw)) return raw;
  // Decode byte by byte; every byte that does not start a valid sequence
  // becomes one U+FFFD.
  std::string out;
  out.reserve(raw.size() + 8);
  size_t i = 0;
  while (i < raw.size()) {
    size_t best = 0;
    for (size_t len = 1; len <= 4 && i + len <= raw.size(); ++len) {
      if (is_valid_utf8(std::string_view(raw).substr(i, len))) { best = len; break; }
    }
    if (best == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(raw, i, best);
      i += best;
    }
  }
  return out;
}

std::optional<std::tm> local_time(int64_t unix_seconds) {
  const time_t t = static_cast<time_t>(unix_seconds);
  std::tm tm{};
  if (::localtime_r(&t, &tm) == nullptr) return std::nullopt;
  return tm;
}

void reload_time_zone() { ::tzset(); }

void fix_large_block_threshold() {
#ifdef __GLIBC__
  static std::once_flag once;
  std::call_once(once, [] { ::mallopt(M_MMAP_THRESHOLD, 1 << 20); });
#endif
}

std::optional<int64_t> local_to_unix(std::tm local) {
  local.tm_isdst = -1;
  errno = 0;
  const time_t t = ::mktime(&local);
  if (t == static_cast<time_t>(-1) && errno != 0) return std::nullopt;
  return static_cast<int64_t>(t);
}

}  // namespace qv::platform
