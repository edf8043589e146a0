// The export driver: opens a backup on its own, walks the chosen
// conversations and hands each one, filtered and with its attachments
// copied, to the writers of the chosen formats.
//
// Order of work (an error at any step ends the export; the documents and
// copies written so far stay, each whole, and all-messages.csv, which is
// put in place only at the end, stays as an earlier export left it):
//   open backup -> address book (empty on failure) -> message database ->
//   chat list -> keep chosen chats -> create destination ->
//   all-messages.csv header (CSV) ->
//   per chat: progress, messages, date and search filters, skip if empty,
//             folder, attachment copies, one file per format ->
//             (the next conversation is read, filtered and its attachments
//             looked up while one is written, and the database's helpers
//             read further ones ahead, see message_readers.h; a
//             conversation's attachments are copied several at once, see
//             export_attachments.cpp)
//   all-messages.csv put in place -> index.html (HTML)
#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <unordered_set>

#include "export_internal.h"
#include "io_error.h"
#include "message_reading.h"
#include "platform/platform.h"
#include "platform/folder.h"
#include "qv/addressbook.h"
#include "qv/backup.h"
#include "qv/export_.h"
#include "qv/unicode.h"
#include "qv/work.h"

namespace qv::export_ {
namespace {

Timestamp now_utc() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto secs = std::chrono::floor<std::chrono::seconds>(since_epoch);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch - secs);
  if (auto t = Timestamp::from_unix(secs.count(), static_cast<uint32_t>(nanos.count()))) return *t;
  return *Timestamp::from_unix(0);
}

std::optional<std::string> prepare_query(const ExportOptions& options) {
  if (!options.query) return std::nullopt;
  const std::string_view typed = *options.query;
  std::string lowered = unicode::to_lower(options.search_rule == SearchRule::Pane ? typed : unicode::trim(typed));
  if (lowered.empty()) return std::nullopt;
  return lowered;
}

// The pane labels own messages "you" for its search, whatever the export's
// own label.
constexpr std::string_view kPaneOwnLabel = "you";

bool contains_lowered(std::string_view haystack, std::string_view query) {
  return unicode::to_lower(haystack).find(query) != std::string::npos;
}

// Called with each conversation's folder once it is held open (see
// export_internal.h).
std::function<void(const std::filesystem::path&)>& chat_folder_hook() {
  static std::function<void(const std::filesystem::path&)> hook;
  return hook;
}

// A conversation made ready before its turn: read, filtered and its
// attachments looked up.  Nothing of this is seen outside the export, so it
// is done while the conversation before it is written; what went wrong is
// reported at its own turn.
struct Prepared {
  Result<std::vector<Message>> messages = std::vector<Message>();
  detail::AttachmentRows rows;  // refers to `messages`
};

// Prepares conversations 0, 1, 2... in turn beside the export, each as soon
// as the one before was taken: the export holds the conversation being
// written and the next one, no more.  A written conversation handed back
// is freed beside the writing too.  Where no worker takes the preparing, it
// is done when the conversation is taken.
class PrepareAhead {
 public:
  PrepareAhead(size_t total, std::function<Prepared(size_t)> prepare) : prepare_(std::move(prepare)), total_(total) {
    if (total_ > 0) start(0);
  }
  PrepareAhead(const PrepareAhead&) = delete;
  PrepareAhead& operator=(const PrepareAhead&) = delete;

  // Conversation i.  What preparing it threw is thrown here.
  // REQUIRES: called for 0, 1, 2... in turn.
  Prepared take(size_t i) {
    if (const std::exception_ptr thrown = preparing_.wait()) std::rethrow_exception(thrown);
    Prepared taken = std::move(*ready_);
    ready_.reset();
    if (i + 1 < total_) start(i + 1);
    return taken;
  }

  // A conversation that was written, to be freed beside the writing (or
  // here, when no worker can take it).
  void retire(Prepared done) {
    helpers_.run_unwaited([gone = std::make_shared<Prepared>(std::move(done))] {});
  }

 private:
  void start(size_t i) {
    preparing_ = helpers_.run([this, i] { ready_.emplace(prepare_(i)); });
  }

  std::function<Prepared(size_t)> prepare_;
  size_t total_;
  std::optional<Prepared> ready_;  // written by the task, read once it was waited for
  work::Handle preparing_;
  work::Group helpers_{2};  // declared last: waited for before the rest goes
};

// Copies made beside the export's own.  Copying is the kernel's work on
// files, and for the many small files of a long conversation mostly the
// calls around each one, which it runs side by side: six at once keep the
// export's own thread, which names them, from waiting on them.
constexpr size_t kMostCopiesAtOnce = 6;

}  // namespace

void detail::set_chat_folder_hook(std::function<void(const std::filesystem::path&)> hook) {
  chat_folder_hook() = std::move(hook);
}

std::string chat_folder_name(const Chat& chat) {
  const std::string safe = messages::sanitize_file_name(messages::chat_title(chat));
  std::string name(unicode::truncate_bytes(safe, 80));
  name += " [";
  detail::append_decimal(name, chat.rowid);
  name += ']';
  return name;
}

bool message_matches(std::string_view query, std::string_view me_label, const Message& message) {
  if (message.text && contains_lowered(*message.text, query)) return true;
  if (contains_lowered(messages::sender_label(message, me_label), query)) return true;
  return message.sender && contains_lowered(message.sender->id, query);
}

bool pane_search_matches(std::string_view lowered_query, const Message& message) {
  return lowered_query.empty() || message_matches(lowered_query, kPaneOwnLabel, message);
}

namespace {

Result<ExportSummary> export_unguarded(const std::filesystem::path& backup_folder,
                                       std::optional<std::string_view> password, const ExportOptions& options,
                                       const ProgressFn& progress) {
  detail::LocalTimeScope local_times;

  auto backup = backup::open_backup(backup_folder, password);
  if (!backup) return fail(backup.error());
  auto book = addressbook::load_address_book(*backup);
  auto db = messages::open_message_database(*backup, book ? std::move(*book) : AddressBook{});
  if (!db) return fail(db.error());
  auto all_chats = messages::list_chats(*db);
  if (!all_chats) return fail(all_chats.error());

  std::vector<Chat> chats;
  if (options.chat_ids.empty()) {
    chats = std::move(*all_chats);
  } else {
    const std::unordered_set<int64_t> wanted(options.chat_ids.begin(), options.chat_ids.end());
    for (Chat& c : *all_chats) {
      if (wanted.count(c.rowid)) chats.push_back(std::move(c));
    }
  }
  const uint64_t total = chats.size();

  // Held open from here on: every folder and file of the export is made
  // through it, so a folder swapped for a link meanwhile is never entered.
  auto destination = platform::Folder::open(options.destination, /*create=*/true);
  if (!destination) {
    return fail(qv::detail::platform_io_error(destination.error(), platform::path_to_text(options.destination)));
  }

  const Timestamp exported_at = now_utc();
  const std::optional<std::string> query = prepare_query(options);
  const std::string_view search_label =
      options.search_rule == SearchRule::Pane ? kPaneOwnLabel : std::string_view(options.me_label);
  const auto has = [&](ExportFormat f) {
    return std::find(options.formats.begin(), options.formats.end(), f) != options.formats.end();
  };
  const std::string& device_name = backup->info.device_name;

  ExportSummary summary;
  // Holds every conversation: put in place only once all were written, so
  // an export that fails leaves the earlier one whole.
  std::optional<CsvWriter> all_csv;
  if (has(ExportFormat::Csv)) {
    const auto path = options.destination / "all-messages.csv";
    auto writer = detail::create_csv_writer(detail::FileTarget{*destination, "all-messages.csv"});
    if (!writer) return fail(writer.error());
    all_csv.emplace(std::move(*writer));
    if (auto r = all_csv->write_record(csv_header()); !r) return fail(r.error());
    summary.files.push_back(path);
  }

  const auto filter = [&](std::vector<Message>& msgs) {
    if (options.date_from || options.date_to) {
      std::erase_if(msgs, [&](const Message& m) {
        if (!m.date) return true;
        if (options.date_from && *m.date < *options.date_from) return true;
        if (options.date_to && *m.date > *options.date_to) return true;
        return false;
      });
    }
    if (query) {
      std::erase_if(msgs, [&](const Message& m) { return !message_matches(*query, search_label, m); });
    }
  };
  // Read in this order, from the first: the next ones are read ahead while
  // one is written.
  messages::detail::expect_reads(*db, chats, true);
  PrepareAhead ahead(chats.size(), [&](size_t i) {
    Prepared p;
    p.messages = messages::list_messages(*db, chats[i].rowid);
    if (!p.messages) return p;
    filter(*p.messages);
    if (options.include_attachments) p.rows = detail::look_up_attachments(*backup, *p.messages);
    return p;
  });

  detail::CopyHelpers copiers(kMostCopiesAtOnce);
  // The text and JSON files are written out by a helper.
  detail::WriteBehindScope write_behind;
  std::vector<Chat> written;  // for index.html
  for (uint64_t i = 0; i < total; ++i) {
    const Chat& chat = chats[i];
    if (progress) progress(messages::chat_title(chat), i + 1, total);

    Prepared prepared = ahead.take(i);
    if (!prepared.messages) return fail(prepared.messages.error());
    std::vector<Message>& msgs = *prepared.messages;
    if (msgs.empty() && options.skip_empty_chats) continue;

    const std::string folder_name = chat_folder_name(chat);
    const auto folder = options.destination / folder_name;
    // A link planted there (or anything else in its place) is an error,
    // never followed.
    auto chat_folder = destination->folder(folder_name);
    if (!chat_folder) return fail(qv::detail::folder_io_error(folder, chat_folder.error()));
    if (chat_folder_hook()) chat_folder_hook()(folder);

    AttachmentLinks links;
    if (options.include_attachments) {
      detail::AttachmentCounts counts;
      auto r = detail::copy_attachments(*backup, std::move(prepared.rows), *chat_folder, links, counts, copiers);
      if (!r) return fail(r.error());
      summary.attachments += counts.linked;
      summary.missing_attachments += counts.missing;
    }

    const ChatExport view{chat, msgs, links, options.me_label, device_name, exported_at};
    for (ExportFormat format : options.formats) {
      const detail::FileTarget target{*chat_folder, "messages." + std::string(format_extension(format))};
      const auto path = folder / target.name;
      Result<void> r;
      switch (format) {
        case ExportFormat::Html: r = detail::write_chat_html_at(target, view); break;
        case ExportFormat::Text: r = detail::write_text_at(view, target); break;
        case ExportFormat::Csv:
          // The rows of messages.csv go to all-messages.csv as they are
          // written, built once for both.
          r = detail::write_csv_rows(view, target, all_csv ? &*all_csv : nullptr);
          break;
        case ExportFormat::Json: r = detail::write_json_at(view, target); break;
      }
      if (!r) return fail(r.error());
      summary.files.push_back(path);
    }

    ++summary.chats;
    summary.messages += msgs.size();
    if (has(ExportFormat::Html)) written.push_back(chat);
    ahead.retire(std::move(prepared));
  }

  if (all_csv) {
    if (auto r = all_csv->close(); !r) return fail(r.error());
  }
  if (has(ExportFormat::Html)) {
    const auto path = options.destination / "index.html";
    if (auto r = detail::write_index_html_at(detail::FileTarget{*destination, "index.html"}, written, device_name); !r) {
      return fail(r.error());
    }
    summary.files.push_back(path);
  }
  return summary;
}

}  // namespace

Result<ExportSummary> export_conversations(const std::filesystem::path& backup_folder,
                                           std::optional<std::string_view> password, const ExportOptions& options,
                                           const ProgressFn& progress) {
  // Whatever is thrown anywhere in the export (no memory for a list or a
  // copy, here or on a helper) ends it with an error, as any failure does.
  try {
    return export_unguarded(backup_folder, password, options, progress);
  } catch (const std::bad_alloc&) {
    return fail(CoreError::other("out of memory"));
  } catch (const std::exception& e) {
    return fail(CoreError::other(e.what()));
  }
}

}  // namespace qv::export_
