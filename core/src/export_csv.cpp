// CSV export: messages.csv per conversation and the rows of all-messages.csv.
//
// One row per message, 19 columns:
//   chat_id chat message_id date_local date_utc sender direction service
//   status subject text attachments reactions edited unsent reply_to_guid
//   guid earlier_versions deleted_on
// A field is quoted only when it holds a comma, a quote, CR or LF, so the
// file reads the same in a spreadsheet and in a plain CSV reader.
#include <array>

#include "export_internal.h"
#include "platform/platform.h"
#include "qv/export_.h"

namespace qv::export_ {
namespace {

constexpr size_t kColumns = 19;

constexpr std::array<std::string_view, kColumns> kHeader = {
    "chat_id", "chat",    "message_id", "date_local", "date_utc", "sender",        "direction",
    "service", "status",  "subject",    "text",       "attachments", "reactions", "edited",
    "unsent",  "reply_to_guid", "guid", "earlier_versions", "deleted_on"};

bool needs_quotes(std::string_view field) {
  // A plain loop: find_first_of would search the four characters once per
  // byte of the field.
  for (const char c : field) {
    if (c == ',' || c == '"' || c == '\r' || c == '\n') return true;
  }
  return false;
}

void append_field(std::string& line, std::string_view field) {
  if (!needs_quotes(field)) {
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

// Builds the cells of one conversation's rows; the cells keep their storage
// from row to row.
class RowBuilder {
 public:
  explicit RowBuilder(const ChatExport& chat) : chat_(chat) {
    detail::append_decimal(chat_id_, chat.chat.rowid);
    title_ = messages::chat_title(chat.chat);
  }

  std::array<std::string_view, kColumns> build(const Message& m) {
    for (auto& cell : cells_) cell.clear();
    std::array<std::string_view, kColumns> row{};
    row[0] = chat_id_;
    row[1] = title_;
    detail::append_decimal(cells_[2], m.rowid);
    detail::append_local_time(cells_[3], m.date);
    detail::append_utc_time(cells_[4], m.date);
    cells_[5] = messages::sender_label(m, chat_.me_label);
    row[6] = m.is_from_me ? "sent" : "received";
    row[7] = label(m.service);
    row[8] = status_label(m);
    row[9] = m.subject ? std::string_view(*m.subject) : std::string_view();
    if (m.text) {
      row[10] = *m.text;
    } else if (auto event = describe_group_event(m, chat_.me_label)) {
      cells_[10] += '[';
      cells_[10] += *event;
      cells_[10] += ']';
    }
    for (const Attachment& a : m.attachments) {
      if (!cells_[11].empty()) cells_[11] += " | ";
      const auto link = chat_.attachment_links.find(a.rowid);
      if (link != chat_.attachment_links.end()) {
        cells_[11] += link->second;
      } else {
        cells_[11] += a.filename;
        cells_[11] += " (missing)";
      }
    }
    if (!m.reactions.empty()) cells_[12] = format_reactions(m.reactions);
    detail::append_local_time(cells_[13], m.date_edited);
    detail::append_local_time(cells_[14], m.date_retracted);
    row[15] = m.thread_originator_guid ? std::string_view(*m.thread_originator_guid) : std::string_view();
    row[16] = m.guid;
    for (const EditEntry& e : m.edit_history) {
      if (!cells_[17].empty()) cells_[17] += " || ";
      cells_[17] += '[';
      detail::append_local_time(cells_[17], e.date);
      cells_[17] += "] ";
      cells_[17] += e.text ? std::string_view(*e.text) : std::string_view("(not recoverable)");
    }
    detail::append_local_time(cells_[18], m.deleted_date);

    for (size_t i : {2, 3, 4, 5, 11, 12, 13, 14, 17, 18}) row[i] = cells_[i];
    if (!m.text) row[10] = cells_[10];
    return row;
  }

 private:
  const ChatExport& chat_;
  std::string chat_id_;
  std::string title_;
  std::array<std::string, kColumns> cells_;
};

}  // namespace

struct CsvWriter::File {
  detail::OutFile out;
};

namespace detail {

class CsvRows {
 public:
  // Writes every row of `chat` to `first` and, when given, the same bytes to
  // `second`.
  static Result<void> write(const ChatExport& chat, CsvWriter& first, CsvWriter* second) {
    RowBuilder rows(chat);
    for (const Message& m : chat.messages) {
      const auto row = rows.build(m);
      if (auto r = first.write_record(row); !r) return r;
      if (second != nullptr) {
        if (auto r = second->write_line(first.line_); !r) return r;
      }
    }
    return {};
  }
};

Result<void> write_csv_rows(const ChatExport& chat, const std::filesystem::path& path, CsvWriter* all) {
  std::optional<LocalTimeScope> local_times;
  if (!local_time_cache_active()) local_times.emplace();
  if (auto r = create_parent_folder(path); !r) return r;
  auto writer = CsvWriter::create(path);
  if (!writer) return fail(writer.error());
  if (auto r = writer->write_record(kHeader); !r) return r;
  if (auto r = CsvRows::write(chat, *writer, all); !r) return r;
  if (auto r = writer->flush(); !r) return fail(CoreError::io(platform::path_to_text(path), r.error()));
  return {};
}

}  // namespace detail

CsvWriter::CsvWriter(std::unique_ptr<File> file) : file_(std::move(file)) {}
CsvWriter::CsvWriter(CsvWriter&&) noexcept = default;
CsvWriter& CsvWriter::operator=(CsvWriter&&) noexcept = default;
CsvWriter::~CsvWriter() = default;

Result<CsvWriter> CsvWriter::create(const std::filesystem::path& path) {
  auto out = detail::OutFile::create(path);
  if (!out) return fail(CoreError::io(platform::path_to_text(path), out.error()));
  return CsvWriter(std::make_unique<File>(File{std::move(*out)}));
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
  if (!file_->out.write(line)) return fail(CoreError::other("csv: " + file_->out.error()));
  return {};
}

std::expected<void, std::string> CsvWriter::flush() {
  if (!file_->out.flush()) return std::unexpected(file_->out.error());
  return {};
}

std::span<const std::string_view> csv_header() { return kHeader; }

Result<void> write_csv(const ChatExport& chat, const std::filesystem::path& path) {
  return detail::write_csv_rows(chat, path, nullptr);
}

Result<void> append_all_messages_csv(CsvWriter& writer, const ChatExport& chat) {
  std::optional<detail::LocalTimeScope> local_times;
  if (!detail::local_time_cache_active()) local_times.emplace();
  RowBuilder rows(chat);
  for (const Message& m : chat.messages) {
    if (auto r = writer.write_record(rows.build(m)); !r) return r;
  }
  return {};
}

}  // namespace qv::export_
