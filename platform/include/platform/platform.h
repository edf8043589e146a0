// platform/platform.h: what the program takes from the operating system.
//
// The program was laid out for a desktop where backups live under the
// user's application-data folders and temporary files go to a folder only
// the user can read.  These functions give the same things on this system;
// nothing else in the program calls the operating system for them.
#pragma once

#include <cstdint>
#include <ctime>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/folder.h"

namespace qv::platform {

// The value of an environment variable, or nothing when it is unset or not
// valid UTF-8 (the backup roots only count when their variable is text).
std::optional<std::string> env_var(const char* name);

// The user's private temporary folder: XDG_RUNTIME_DIR when it is set and
// is a folder of ours that nobody else can enter; else "quorvel-{uid}" under
// TMPDIR (or /tmp), created with mode 0700, when it is such a folder; else
// (the name taken by someone else, a link, or a folder open to others) a
// fresh private folder "quorvel-{uid}-XXXXXX" there, made once per run
// (TMPDIR compared as the folder it names, so "/tmp/" is "/tmp") and
// removed when the process ends, through exit() or quick_exit(), if it is
// empty then.  Held open: whether it is private is decided on the folder
// opened, and what goes into it goes through it.  Gives the operating
// system's message on failure.
std::expected<Folder, std::string> temp_dir();

// The current process id.
uint64_t process_id();

// A fresh mark for one opener's temporary names: no two calls in one process
// give the same mark.  Combined with the process id by `opener_tag`.
std::string opener_mark();
// process id in decimal followed directly by a fresh opener mark, the last
// placeholder of every temporary name ("quorvel-sms-{}.db").
std::string opener_tag();

// A path as UTF-8 text; bytes that are not valid UTF-8 become U+FFFD.
std::string path_to_text(const std::filesystem::path& path);

// The broken-down local time of a Unix instant in the computer's time zone
// (TZ honoured), with tm_gmtoff and tm_zone filled; nothing when the system
// cannot convert it.
std::optional<std::tm> local_time(int64_t unix_seconds);

// Re-reads the TZ variable; the C library reads it only once otherwise.
void reload_time_zone();

// The Unix instant of a local wall-clock time (tm_isdst = -1: the system
// decides); nothing when the system cannot convert it.
std::optional<int64_t> local_to_unix(std::tm local);

// Fixes the size from which the memory allocator maps a block of its own,
// and gives it back whole when it is freed, at 1 MiB.  The C library
// otherwise raises that size to the largest block freed so far, after
// which the long lists of one export or scan stay in the per-thread heaps
// as free but held memory, and each export holds more than the one before.
// Once per process; nothing where the allocator has no such setting.
void fix_large_block_threshold();

}  // namespace qv::platform
