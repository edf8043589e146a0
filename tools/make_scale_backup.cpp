// make_scale_backup: writes a large synthetic backup for measuring, the same
// one the benchmarks build (tests/support/fixture_scale.h).
//
//   make_scale_backup <dir> [--conversations N] [--messages N] [--largest N]
//       [--attachments N] [--attachment-names N] [--attachment-files none|bytes|pictures]
//       [--contacts N] [--calls N] [--catalogue-files N]
//       [--catalogue-contents none|bytes|pictures] [--file-bytes N]
//       [--password TEXT] [--seed N] [--analyze] [--no-attributed-body]
//       [--ios13] [--name FOLDER]
//
// --largest N gives the first conversation N of the message rows and spreads
// the rest evenly over the others.  --attachment-names N names the
// attachments' files with N names ("IMG_{i % N}.JPG", default 10000), each
// attachment still a stored file of its own.
//
// Prints the folder, what it holds and how long writing took.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "fixture_scale.h"

namespace {

int usage() {
  std::fprintf(stderr,
               "usage: make_scale_backup <dir> [--conversations N] [--messages N] [--largest N] [--attachments N]\n"
               "         [--attachment-names N]\n"
               "         [--attachment-files none|bytes|pictures] [--contacts N] [--calls N]\n"
               "         [--catalogue-files N] [--catalogue-contents none|bytes|pictures] [--file-bytes N]\n"
               "         [--password TEXT] [--seed N] [--analyze] [--no-attributed-body] [--ios13]\n"
               "         [--name FOLDER]\n");
  return 2;
}

bool parse_count(std::string_view text, int64_t& out) {
  char* end = nullptr;
  const std::string s(text);
  const long long v = std::strtoll(s.c_str(), &end, 10);
  if (s.empty() || *end != '\0' || v < 0) return false;
  out = v;
  return true;
}

bool parse_files(std::string_view text, qv::fixture::ScaleFiles& out) {
  if (text == "none") out = qv::fixture::ScaleFiles::None;
  else if (text == "bytes") out = qv::fixture::ScaleFiles::Bytes;
  else if (text == "pictures") out = qv::fixture::ScaleFiles::Pictures;
  else return false;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  qv::fixture::ScaleSpec spec;
  int64_t largest = -1;
  for (int i = 2; i < argc; ++i) {
    const std::string_view arg = argv[i];
    const bool has_value = i + 1 < argc;
    const std::string_view value = has_value ? argv[i + 1] : "";
    int64_t n = 0;
    bool ok = true;
    if (arg == "--analyze") {
      spec.analyze = true;
      continue;
    } else if (arg == "--no-attributed-body") {
      spec.attributed_body = false;
      continue;
    } else if (arg == "--ios13") {
      spec.schema = qv::fixture::SmsSchema::Ios13;
      spec.edited_every = 0;  // that schema has no edit history and no Recently Deleted
      spec.deleted_every = 0;
      continue;
    } else if (!has_value) {
      return usage();
    } else if (arg == "--conversations") {
      ok = parse_count(value, spec.conversations);
    } else if (arg == "--messages") {
      ok = parse_count(value, spec.messages);
    } else if (arg == "--largest") {
      ok = parse_count(value, largest);
    } else if (arg == "--attachments") {
      ok = parse_count(value, spec.attachments);
    } else if (arg == "--attachment-names") {
      ok = parse_count(value, spec.attachment_names) && spec.attachment_names > 0;
    } else if (arg == "--attachment-files") {
      ok = parse_files(value, spec.attachment_files);
    } else if (arg == "--contacts") {
      ok = parse_count(value, spec.contacts);
    } else if (arg == "--calls") {
      ok = parse_count(value, spec.calls);
    } else if (arg == "--catalogue-files") {
      ok = parse_count(value, spec.catalogue_files);
    } else if (arg == "--catalogue-contents") {
      ok = parse_files(value, spec.catalogue_contents);
    } else if (arg == "--file-bytes") {
      ok = parse_count(value, spec.file_bytes);
    } else if (arg == "--password") {
      spec.password = std::string(value);
    } else if (arg == "--seed") {
      ok = parse_count(value, n);
      spec.seed = static_cast<uint64_t>(n);
    } else if (arg == "--name") {
      spec.folder_name = std::string(value);
    } else {
      return usage();
    }
    if (!ok) return usage();
    ++i;
  }
  if (spec.conversations == 0 && spec.messages > 0) return usage();
  if (largest >= 0) {
    if (largest > spec.messages || spec.conversations == 0) return usage();
    spec.messages_per_conversation = qv::fixture::rows_with_largest(spec.conversations, spec.messages, largest);
  }

  try {
    const auto start = std::chrono::steady_clock::now();
    const auto made = qv::fixture::write_scale_backup(argv[1], spec);
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    fmt::print("{}\n", made.folder.string());
    fmt::print("{} conversations, {} message rows ({} listed, {} tapbacks, {} recently deleted, {} edited), "
               "{} attachments ({} with files), {} contacts, {} calls, {} catalogue entries; sms.db {:.1f} MB\n",
               made.chats.size(), made.message_rows, made.listed_messages, made.tapbacks, made.deleted_messages,
               made.edited_messages, made.attachments, made.attachment_files, made.contacts, made.calls,
               made.catalogue_entries, static_cast<double>(made.sms_db_bytes) / 1e6);
    fmt::print("written in {:.1f} s\n", secs);
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "make_scale_backup: %s\n", e.what());
    return 1;
  }
}
