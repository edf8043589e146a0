// CSV export: messages.csv per conversation and the rows of all-messages.csv.
//
// One row per message, 19 columns:
//   chat_id chat message_id date_local date_utc sender direction service
//   status subject text attachments reactions edited unsent reply_to_guid
//   guid earlier_versions deleted_on
// A field is quoted only when it holds a comma, a quote, CR or LF, so the
// file reads the same in a spreadsheet and in a plain CSV reader.  U+0000
// is left out of every field.
#include <array>

#include <fmt/format.h>

#include "export_internal.h"
#include "platform/platform.h"
#include "qv/export_.h"
#include "qv/unicode.h"

namespace qv::export_ {
namespace {

constexpr size_t kColumns = 19;

constexpr std::array<std::string_view, kColumns> kHeader = {
    "chat_id", "chat",    "message_id", "date_local", "date_utc", "sender",        "direction",
    "service", "status",  "subject",    "text",       "attachments", "reactions", "edited",
    "unsent",  "reply_to_guid", "guid", "earlier_versions", "deleted_on"};

// Whether a field needs quotes (a comma, quote, CR or LF in it) or holds
// U+0000, which no written file keeps.
struct FieldNeeds {
  bool quotes = false;
  bool nul = false;
};

FieldNeeds scan_field(std::string_view field) {
  using namespace detail::bytes8;
  const char* p = field.data();
  const char* const end = p + field.size();
  for (; end - p >= 8; p += 8) {
    const uint64_t w = load(p);
    if (has(w, ',') || has(w, '"') || has(w, '\r') || has(w, '\n') || has_zero(w)) break;
  }
  FieldNeeds needs;
  for (; p != end; ++p) {
    if (*p == ',' || *p == '"' || *p == '\r' || *p == '\n') needs.quotes = true;
    if (*p == '\0') needs.nul = true;
  }
  return needs;
}

void append_field(std::string& line, std::string_view field) {
  const FieldNeeds needs = scan_field(field);
  if (needs.nul) {
    append_field(line, unicode::without_nul(field));
    return;
  }
  if (!needs.quotes) {
    line.append(field);
    return;
  }
  line.push_back('"');
  for (size_t start = 0;;) {
    const size_t quote = field.find('"', start);
    if (quote == std::string_view::npos) {
      line.append(field.substr(start));
      break;
    }
    line.append(field.substr(start, quote + 1 - start));
    line.push_back('"');
    start = quote + 1;
  }
  line.push_back('"');
}

// Appends the rows of one conversation, each with its line end.  The cells
// are appended in place as they are made; the cells that are the same in
// every row (chat_id, chat) are encoded once.  Numbers, dates and the fixed
// words never hold a character that needs quotes and are appended as they
// are.
class RowWriter {
 public:
  explicit RowWriter(const ChatExport& chat) : chat_(chat) {
    detail::append_decimal(prefix_, chat.chat.rowid);
    prefix_ += ',';
    append_field(prefix_, messages::chat_title(chat.chat));
    prefix_ += ',';
  }

  void append(std::string& out, const Message& m) {
    out += prefix_;
    detail::append_decimal(out, m.rowid);
    out += ',';
    detail::append_local_time(out, m.date);
    out += ',';
    detail::append_utc_time(out, m.date);
    out += ',';
    append_field(out, messages::sender_label(m, chat_.me_label));
    out += ',';
    out += m.is_from_me ? std::string_view("sent,") : std::string_view("received,");
    out += label(m.service);
    out += ',';
    out += status_label(m);
    out += ',';
    if (m.subject) append_field(out, *m.subject);
    out += ',';
    if (m.text) {
      append_field(out, *m.text);
    } else if (auto event = describe_group_event(m, chat_.me_label)) {
      scratch_.clear();
      scratch_ += '[';
      scratch_ += *event;
      scratch_ += ']';
      append_field(out, scratch_);
    }
    out += ',';
    if (!m.attachments.empty()) {
      scratch_.clear();
      for (const Attachment& a : m.attachments) {
        if (!scratch_.empty()) scratch_ += " | ";
        const auto link = chat_.attachment_links.find(a.rowid);
        if (link != chat_.attachment_links.end()) {
          scratch_ += link->second;
        } else {
          scratch_ += a.filename;
          scratch_ += " (missing)";
        }
      }
      append_field(out, scratch_);
    }
    out += ',';
    if (!m.reactions.empty()) append_field(out, format_reactions(m.reactions));
    out += ',';
    detail::append_local_time(out, m.date_edited);
    out += ',';
    detail::append_local_time(out, m.date_retracted);
    out += ',';
    if (m.thread_originator_guid) append_field(out, *m.thread_originator_guid);
    out += ',';
    append_field(out, m.guid);
    out += ',';
    if (!m.edit_history.empty()) {
      scratch_.clear();
      for (const EditEntry& e : m.edit_history) {
        if (!scratch_.empty()) scratch_ += " || ";
        scratch_ += '[';
        detail::append_local_time(scratch_, e.date);
        scratch_ += "] ";
        scratch_ += e.text ? std::string_view(*e.text) : std::string_view("(not recoverable)");
      }
      append_field(out, scratch_);
    }
    out += ',';
    detail::append_local_time(out, m.deleted_date);
    out += '\n';
  }

 private:
  const ChatExport& chat_;
  std::string prefix_;   // "chat_id,chat,"
  std::string scratch_;  // a cell made of parts, before it is quoted
};

}  // namespace

struct CsvWriter::File {
  detail::OutFile out;
  std::string path;  // as text, for the errors
};

namespace detail {

class CsvRows {
 public:
  static Result<CsvWriter> create(const FileTarget& target) {
    const std::string path = platform::path_to_text(target.path());
    auto out = OutFile::create(target);
    if (!out) return fail(CoreError::io(path, out.error()));
    return CsvWriter(std::make_unique<CsvWriter::File>(CsvWriter::File{std::move(*out), path}));
  }

  // Writes every row of `chat` to `first` and, when given, the same bytes to
  // `second`.  A row is made once, in `first`'s buffer, and copied.
  static Result<void> write(const ChatExport& chat, CsvWriter& first, CsvWriter* second) {
    RowWriter rows(chat);
    OutFile& out = first.file_->out;
    OutFile* copy = second != nullptr ? &second->file_->out : nullptr;
    for (const Message& m : chat.messages) {
      const size_t start = out.buffer().size();
      rows.append(out.buffer(), m);
      const size_t copy_start = copy != nullptr ? copy->buffer().size() : 0;
      if (copy != nullptr) copy->buffer().append(out.buffer(), start);
      if (!out.commit()) {
        // The row reaches neither file.
        if (copy != nullptr) copy->buffer().resize(copy_start);
        return first.failed();
      }
      if (copy != nullptr && !copy->commit()) return second->failed();
    }
    return {};
  }
};

Result<void> write_csv_rows(const ChatExport& chat, const FileTarget& target, CsvWriter* all) {
  std::optional<LocalTimeScope> local_times;
  if (!local_time_cache_active()) local_times.emplace();
  auto writer = create_csv_writer(target);
  if (!writer) return fail(writer.error());
  if (auto r = writer->write_record(kHeader); !r) return r;
  if (auto r = CsvRows::write(chat, *writer, all); !r) return r;
  return writer->close();
}

Result<CsvWriter> create_csv_writer(const FileTarget& target) { return CsvRows::create(target); }

}  // namespace detail

CsvWriter::CsvWriter(std::unique_ptr<File> file) : file_(std::move(file)) {}
CsvWriter::CsvWriter(CsvWriter&&) noexcept = default;
CsvWriter& CsvWriter::operator=(CsvWriter&&) noexcept = default;
CsvWriter::~CsvWriter() = default;

Result<CsvWriter> CsvWriter::create(const std::filesystem::path& path) {
  auto target = detail::file_target(path, /*create_parent=*/false);
  if (!target) return fail(target.error());
  return detail::create_csv_writer(*target);
}

Result<void> CsvWriter::write_record(std::span<const std::string_view> fields) {
  line_.clear();
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i != 0) line_.push_back(',');
    append_field(line_, fields[i]);
  }
  line_.push_back('\n');
  return write_line(line_);
}

Result<void> CsvWriter::write_line(std::string_view line) {
  if (!file_->out.write(line)) return failed();
  return {};
}

std::unexpected<CoreError> CsvWriter::failed() const {
  return fail(CoreError::other(fmt::format("csv: {}: {}", file_->path, file_->out.error())));
}

Result<void> CsvWriter::flush() {
  if (!file_->out.flush()) return fail(CoreError::io(file_->path, file_->out.error()));
  return {};
}

Result<void> CsvWriter::close() {
  if (!file_->out.close()) return fail(CoreError::io(file_->path, file_->out.error()));
  return {};
}

std::span<const std::string_view> csv_header() { return kHeader; }

Result<void> write_csv(const ChatExport& chat, const std::filesystem::path& path) {
  auto target = detail::file_target(path, /*create_parent=*/true);
  if (!target) return fail(target.error());
  return detail::write_csv_rows(chat, *target, nullptr);
}

Result<void> append_all_messages_csv(CsvWriter& writer, const ChatExport& chat) {
  std::optional<detail::LocalTimeScope> local_times;
  if (!detail::local_time_cache_active()) local_times.emplace();
  return detail::CsvRows::write(chat, writer, nullptr);
}

}  // namespace qv::export_
