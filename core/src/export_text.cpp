// Text export: messages.txt, a header block, a rule, then one block per
// message:
//
//   Conversation: Family
//   Service: iMessage   Participants: Alice, +15550100
//   Device: Ann's iPhone   Exported: 2024-03-09 18:05
//   Messages: 2
//   ========================================================================
//
//   [2024-03-01 09:15:00] Alice (iMessage, Received)
//       Hello
//       [reactions: Me love]
//
//   [2024-03-01 09:16:00] * Me left the conversation
//
// U+0000 is left out of every block.
#include "export_internal.h"
#include "platform/platform.h"
#include "qv/export_.h"
#include "qv/unicode.h"

namespace qv::export_ {
namespace {

constexpr std::string_view kIndent = "    ";

// Every line of `text`, split at LF (a CR right before the LF goes with
// it), each as "    {line}\n"; a final LF adds no empty line.  U+0000 goes
// first, so that it cannot stand between a CR and its LF.
void append_text_lines(std::string& out, std::string_view text) {
  // The cleaned copy holds no NUL, so this goes one call deep, and the copy lives until that call
  // returns.
  if (text.find('\0') != std::string_view::npos) return append_text_lines(out, unicode::without_nul(text));
  while (!text.empty()) {
    const size_t lf = text.find('\n');
    std::string_view line = text.substr(0, lf);
    // Only a CR before an LF is dropped: "a\r\nb\r" gives "a" and then "b" with its CR kept.
    if (lf != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    out += kIndent;
    out += line;
    out += '\n';
    // Without an LF the rest was the last line. Going on would loop forever, since npos + 1 wraps
    // to 0 and nothing would be removed from the text.
    if (lf == std::string_view::npos) break;
    text.remove_prefix(lf + 1);
  }
}

// Appends one block, starting with the empty line that sets it apart from what came before. NULs
// in names, subjects and versions may pass through here; write_text_at erases them from the
// finished block.
void append_message(std::string& out, const Message& m, const ChatExport& chat) {
  // A group event is one line and ends the block, so no text, attachments or notes follow it.
  if (auto event = describe_group_event(m, chat.me_label)) {
    out += "\n[";
    detail::append_local_time(out, m.date);
    out += "] * ";
    out += *event;
    out += '\n';
    return;
  }
  out += "\n[";
  detail::append_local_time(out, m.date);
  out += "] ";
  out += messages::sender_label(m, chat.me_label);
  out += " (";
  out += label(m.service);
  // An empty status leaves the service alone in the brackets, without a comma.
  if (const auto status = status_label(m); !status.empty()) {
    out += ", ";
    out += status;
  }
  out += ")\n";
  if (m.subject) {
    out += "Subject: ";
    out += *m.subject;
    out += '\n';
  }
  // The placeholder needs both text and attachments to be missing; text that is present but empty
  // writes no line.
  if (m.text) append_text_lines(out, *m.text);
  else if (m.attachments.empty()) out += "    (no text)\n";
  for (const Attachment& a : m.attachments) {
    out += "    [attachment: ";
    out += a.filename;
    out += " -> ";
    const auto link = chat.attachment_links.find(a.rowid);
    // Both arms are views, so the link is appended without a temporary string.
    out += link != chat.attachment_links.end() ? std::string_view(link->second) : std::string_view("(not in backup)");
    out += "]\n";
  }
  if (!m.reactions.empty()) {
    // Reactions can format to nothing, and then no empty brackets are written.
    if (const std::string reactions = format_reactions(m.reactions); !reactions.empty()) {
      out += "    [reactions: ";
      out += reactions;
      out += "]\n";
    }
  }
  // The versions and the note on unsent parts appear only under an edit date.
  if (m.date_edited) {
    out += "    [edited ";
    detail::append_local_time(out, m.date_edited);
    out += "]\n";
    size_t number = 0;
    for (const EditEntry& e : m.edit_history) {
      out += "    [version ";
      detail::append_decimal(out, static_cast<int64_t>(++number));
      out += " at ";
      detail::append_local_time(out, e.date);
      out += "] ";
      if (!e.text) {
        out += "(text not recoverable)";
      } else {
        // Later lines of a version are indented by eight spaces, deeper than the notes: "a\nb"
        // puts "b" under its version.
        for (char c : *e.text) {
          out += c;
          if (c == '\n') out += "        ";
        }
      }
      out += '\n';
    }
    if (m.has_unsent_part) out += "    [part of this message was unsent; iOS removed that text]\n";
  }
  if (m.deleted_date) {
    out += "    [RECOVERED: deleted on ";
    detail::append_local_time(out, m.deleted_date);
    out += " and still in Recently Deleted at backup time]\n";
  }
  if (m.date_retracted) {
    out += "    [unsent ";
    detail::append_local_time(out, m.date_retracted);
    out += "]\n";
  }
}

}  // namespace

// Resolves the path, with its parent folder created, and leaves the writing to write_text_at; a
// failure here returns before the output file is created.
Result<void> write_text(const ChatExport& chat, const std::filesystem::path& path) {
  auto target = detail::file_target(path, /*create_parent=*/true);
  if (!target) return fail(target.error());
  return detail::write_text_at(chat, *target);
}

// Writes the header, then message after message in the order given. Each block is built in the
// file's buffer, cleared of NULs and committed, and the first failure ends the export with an
// error naming the path.
Result<void> detail::write_text_at(const ChatExport& chat, const FileTarget& target) {
  const std::filesystem::path path = target.path();
  std::optional<detail::LocalTimeScope> local_times;
  // A cache the caller already holds is used as it is; otherwise the optional keeps a new one
  // alive until this function returns, across all messages.
  if (!detail::local_time_cache_active()) local_times.emplace();
  auto file = detail::OutFile::create(target, /*behind=*/true);
  const auto io_error = [&](const std::string& message) {
    return fail(CoreError::io(platform::path_to_text(path), message));
  };
  if (!file) return io_error(file.error());

  // Each block is made in place in the file's buffer.
  std::string& out = file->buffer();
  out += "Conversation: ";
  out += messages::chat_title(chat.chat);
  out += "\nService: ";
  out += label(chat.chat.service);
  out += "   Participants: ";
  bool first = true;
  for (const Handle& h : chat.chat.participants) {
    if (!first) out += ", ";
    first = false;
    out += detail::participant_name(h);
  }
  out += "\nDevice: ";
  out += chat.device_name;
  out += "   Exported: ";
  out += format_local(chat.exported_at, "%Y-%m-%d %H:%M");
  out += "\nMessages: ";
  detail::append_decimal(out, static_cast<int64_t>(chat.messages.size()));
  out += '\n';
  out += text_rule();
  out += '\n';
  // Must come before the commit, while the whole header is still in the buffer.
  unicode::erase_nul(out);
  if (!file->commit()) return io_error(file->error());

  for (const Message& m : chat.messages) {
    // The buffer may still hold earlier blocks, already cleared. With 300 bytes in it, the erase
    // starts at 300 and scans only the new block.
    const size_t start = out.size();
    append_message(out, m, chat);
    unicode::erase_nul(out, start);
    if (!file->commit()) return io_error(file->error());
  }
  // Closing can fail too, so success is reported only after it.
  if (!file->close()) return io_error(file->error());
  return {};
}

}  // namespace qv::export_
