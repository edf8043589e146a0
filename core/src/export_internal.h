// export_internal.h: pieces the export writers share: the buffered output
// file and the fast date texts.
//
// Date texts are the bulk of an export's per-message work.  Converting to
// local time through the C library costs a time-zone lookup per call, so
// while an export runs (LocalTimeScope on its thread) the UTC offset is
// cached per hour of UTC time.  An hour is cached only when the C library
// gives the same offset at its first and last second and our own calendar
// arithmetic reproduces its broken-down time at both ends; any other hour
// (one holding a change of offset, a zone with leap seconds, a time the
// library cannot convert) is converted by the C library each time.  A day
// whose hours are all cached with one offset is looked up by its day.
//
// The writers make their text in place in the output file's buffer, which
// goes to the operating system in pieces of at least 8192 bytes.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <memory>
#include <functional>
#include <mutex>
#include <span>
#include <vector>

#include "platform/folder.h"
#include "qv/backup.h"
#include "qv/export_.h"
#include "qv/timestamp.h"
#include "qv/work.h"

namespace qv::export_::detail {

class WriteBehind;

// Where a writer puts its file: a name in a folder held open.
struct FileTarget {
  platform::Folder folder;
  std::string name;
  std::filesystem::path path() const { return folder.path_of(name); }
};

// The target of `path`: its parent folder opened, created first with its
// missing parents when `create_parent`.  Errors: Io naming the parent folder
// that could not be created or opened, or, when it was not to be created,
// naming `path`.
Result<FileTarget> file_target(const std::filesystem::path& path, bool create_parent);

// A document written through an 8192-byte buffer of its own, whole beside
// its name (platform::Document), and put in place of the name by close().
// Dropped before that, the name keeps what it had.  After the first failure
// every write and flush fails with the same message.
//
// A file created with `behind` while a WriteBehindScope is alive on the
// calling thread hands each full buffer to that scope's helper, which makes
// the same write calls with the same bytes in the same order; a failure
// shows at a later commit() than it happened at, but the file holds the
// same bytes and the writer reports the same error, having written nothing
// else meanwhile.  Only a writer whose commits touch no other file may ask
// for it.
class OutFile {
 public:
  static constexpr size_t kBufferSize = 8192;

  // The operating system's message on failure.  A symbolic link, or
  // anything but a regular file, at the name is refused, never replaced.
  static std::expected<OutFile, std::string> create(const FileTarget& target, bool behind = false);
  OutFile(OutFile&& other) noexcept;
  OutFile& operator=(OutFile&&) = delete;
  OutFile(const OutFile&) = delete;
  ~OutFile();

  bool write(std::string_view data);
  // The text not yet handed to the operating system.  A writer may build its
  // output here in place, calling commit() after each record.
  std::string& buffer() { return buffer_; }
  // Hands the buffer over once it holds kBufferSize bytes or more; false
  // when that failed or an earlier call failed.
  bool commit();
  // Hands the buffer to the operating system.
  bool flush();
  // flush(), then puts the file in place of its name; false when either
  // failed (the name then keeps what it had).
  bool close();
  // The reason of the first failure; read it once a call gave false.
  const std::string& error() const { return error_; }
  // Waits until the buffers handed over are written; false when a write
  // failed.  A writer that stops for a reason of its own asks first, as
  // writing itself it would have stopped at that failure.
  bool settle();

 private:
  friend class WriteBehind;
  OutFile(platform::Document doc, WriteBehind* behind);
  bool write_raw(std::string_view data);
  std::optional<platform::Document> doc_;  // none once closed
  WriteBehind* behind_;
  std::string buffer_;
  std::string error_;
  size_t pending_ = 0;              // buffers handed over and not yet written, under the helper's mutex
  std::atomic<bool> failed_{false};  // set by the write-behind helper after error_
};

// The helper that writes the buffers of OutFiles created with `behind`.
// While alive, OutFile::create on this thread gives such files to it.
// Scopes nest; the innermost one is used.
class WriteBehindScope {
 public:
  WriteBehindScope();
  ~WriteBehindScope();
  WriteBehindScope(const WriteBehindScope&) = delete;
  WriteBehindScope& operator=(const WriteBehindScope&) = delete;

 private:
  std::unique_ptr<WriteBehind> behind_;
  WriteBehind* previous_;
};

// A participant as a conversation's header names them: the contact's name,
// else the address.
inline std::string_view participant_name(const Handle& h) {
  return h.contact_name ? std::string_view(*h.contact_name) : std::string_view(h.id);
}

// The UTC offset in force during each hour, looked up once per hour.  The
// hours live in a direct-mapped table (hour modulo its size): 2^16 slots
// hold seven years of distinct hours before two of them share a slot, and a
// shared slot only costs a second look at the C library.  A UTC day whose
// 24 hours are all cached with one offset is then also kept in a much
// smaller table of days, which is where nearly every lookup ends: the hour
// table is too large to stay in the processor's caches while an export
// streams its text through them.
class LocalOffsetCache {
 public:
  LocalOffsetCache();
  // Seconds east of UTC in force throughout the hour that holds
  // `unix_seconds`; nothing when that hour is not cached (see above).
  std::optional<int64_t> offset_for(int64_t unix_seconds);
  // How many hours were examined through the C library.
  uint64_t hours_examined() const { return hours_examined_; }

 private:
  static constexpr size_t kSlots = size_t{1} << 16;
  static constexpr size_t kDaySlots = size_t{1} << 12;
  static constexpr int32_t kMixed = INT32_MIN;  // the hour is not cached
  struct Slot {
    int64_t key;  // the hour (or day) since 1970 held here
    int32_t offset;
  };
  // Whether all hours of `day` are cached with `offset`.
  bool whole_day_cached(int64_t day, int32_t offset) const;
  std::unique_ptr<Slot[]> slots_;
  std::unique_ptr<Slot[]> days_;
  uint64_t hours_examined_ = 0;
};

// While alive, format_local_time and append_local_time on this thread use
// its cache.  Scopes nest; the innermost one is used.
class LocalTimeScope {
 public:
  LocalTimeScope();
  ~LocalTimeScope();
  LocalTimeScope(const LocalTimeScope&) = delete;
  LocalTimeScope& operator=(const LocalTimeScope&) = delete;
  const LocalOffsetCache& cache() const { return cache_; }

 private:
  LocalOffsetCache cache_;
  LocalOffsetCache* previous_;
};

// Whether a LocalTimeScope is alive on this thread.  A writer called on its
// own makes one for its file; called by the driver it uses the driver's.
bool local_time_cache_active();

// Append "%Y-%m-%d %H:%M:%S" (local) or "%Y-%m-%dT%H:%M:%SZ" (UTC); nothing
// when absent.
void append_local_time(std::string& out, const std::optional<Timestamp>& date);
void append_utc_time(std::string& out, const std::optional<Timestamp>& date);

// Appends "YYYY-MM-DD{separator}HH:MM:SS" of `c`, the year in four digits.
// REQUIRES: 0 <= c.year <= 9999.
void append_civil_time(std::string& out, const CivilTime& c, char separator);

// Tests on eight bytes read as one word, for scanning text quickly.  Each
// says exactly whether the word holds such a byte, not where.
namespace bytes8 {
constexpr uint64_t kOnes = 0x0101010101010101ull;
constexpr uint64_t kHigh = 0x8080808080808080ull;
inline uint64_t load(const char* p) {
  uint64_t w;
  std::memcpy(&w, p, sizeof w);
  return w;
}
inline bool has_zero(uint64_t w) { return ((w - kOnes) & ~w & kHigh) != 0; }
inline bool has(uint64_t w, unsigned char c) { return has_zero(w ^ (kOnes * c)); }
// A byte below `c`; REQUIRES: c <= 128.
inline bool has_below(uint64_t w, unsigned char c) { return ((w - kOnes * c) & ~w & kHigh) != 0; }
inline bool has_non_ascii(uint64_t w) { return (w & kHigh) != 0; }
}  // namespace bytes8

// Appends `value` in decimal.
void append_decimal(std::string& out, int64_t value);

// messages.csv of `chat` at `target` (as write_csv), each row also appended
// to `all` (as append_all_messages_csv) when given: a row is built and
// encoded once for both files.
Result<void> write_csv_rows(const ChatExport& chat, const FileTarget& target, CsvWriter* all);

// The writers of the formats, at a target whose folder is already there.
Result<void> write_text_at(const ChatExport& chat, const FileTarget& target);
Result<void> write_json_at(const ChatExport& chat, const FileTarget& target);
Result<void> write_chat_html_at(const FileTarget& target, const ChatExport& chat);
Result<void> write_index_html_at(const FileTarget& target, std::span<const Chat> chats, std::string_view device_name);
// CsvWriter::create at a target whose folder is already there.
Result<CsvWriter> create_csv_writer(const FileTarget& target);

// A conversation's copies, made on the program's workers (qv/work.h), a
// few at once, beside the thread that starts them, which takes part while
// it waits.
class CopyHelpers {
 public:
  // How many copies are begun at once by default.  The next window begins
  // only once every copy of the last one is named, and the helpers wait
  // meanwhile: a thousand copies ahead of the naming make that rare.  A
  // finished copy holds a file open until it is named, so the window is
  // made to fit the process's limit of open files (fitting_window).
  static constexpr size_t kWindow = 1024;

  explicit CopyHelpers(size_t most_at_once, size_t window = kWindow);
  // `window`, or fewer so that the copies it holds open leave room under
  // the process's limit of open files for the rest of the program.  At
  // least 1.
  static size_t fitting_window(size_t window);
  CopyHelpers(const CopyHelpers&) = delete;
  CopyHelpers& operator=(const CopyHelpers&) = delete;

  // Queues job(i) for every i below `count`, in that order.  REQUIRES: the
  // previous batch finished.
  void begin(size_t count, std::function<void(size_t)> job);
  // Returns once job(i) has ended, running jobs not yet begun meanwhile;
  // what it threw, or null.
  std::exception_ptr wait_for(size_t i);
  // Drops the jobs not begun and returns once those running have ended.
  void finish();
  // How many copies are begun at once, at the most.
  size_t window() const { return window_; }

 private:
  // Copies handed to a helper as one task: a copy of a small file is a few
  // system calls, and each task costs the helpers' wake-ups as much.
  static constexpr size_t kCopiesPerTask = 16;

  size_t window_;
  std::function<void(size_t)> job_;
  std::vector<work::Handle> handles_;          // by task
  std::vector<std::exception_ptr> thrown_;     // by copy: what it threw, written by its task
  work::Group group_;  // declared last: waited for before the rest goes
};

struct AttachmentCounts {
  uint64_t linked = 0;
  uint64_t missing = 0;
};

// A conversation's attachments looked up in the catalogue, in message
// order, up to the first lookup that failed.
struct AttachmentRows {
  struct Item {
    const Attachment* attachment;     // in the looked-up messages, which must stay where they are
    std::optional<ManifestFile> row;  // none: not in the backup
  };
  std::vector<Item> items;
  std::optional<CoreError> failure;  // the lookup after the last item, when it failed
};
AttachmentRows look_up_attachments(backup::Backup& backup, std::span<const Message> messages);

// Copies the looked-up attachments into the folder "attachments" of
// `chat_folder` (made when the first file is copied), once per stored file, records the link of each copied one
// in `links` and counts them, exactly as copying them one after the other
// with messages::export_attachment_file does, but with the copies made on
// `helpers` at once.  An attachment whose file the backup does not hold
// readably is missing.  Errors: the first copy that could not be written
// (Io naming its file or folder), or else the failed lookup, each after the
// attachments before it were copied; no temporary copy is left.  A copy for
// which the program's own resources ran out is tried again one by one, and
// ends the export when it fails again: it is never counted missing.
Result<void> copy_attachments(const backup::Backup& backup, AttachmentRows rows, const platform::Folder& chat_folder,
                              AttachmentLinks& links, AttachmentCounts& counts, CopyHelpers& helpers);

// For the tests: `hook` is called with the path of each conversation's
// folder once the export holds it open, before anything is written into it
// (an empty one: nothing is called).
void set_chat_folder_hook(std::function<void(const std::filesystem::path&)> hook);

// The operating system's message for errno value `code`.
std::string os_message(int code);

}  // namespace qv::export_::detail
