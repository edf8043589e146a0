// Texts from a backup through the writers of the CSV and JSON exports,
// with arbitrary bytes: each file they write must read back as the texts
// that went in, less U+0000, which no file holds.
//
// The input is cut at 0x1F bytes into the fields of one CSV record; the
// whole input is the text of a JSON document's chat and message.  The
// writers write real files, in a folder of /dev/shm (or the temporary
// folder) that lives as long as the process.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "export_internal.h"
#include "fuzz_files.h"
#include "qv/export_.h"
#include "qv/unicode.h"

namespace fs = std::filesystem;

namespace {

using qv::fuzz::read_text;
using qv::fuzz::work_folder;

[[noreturn]] void fault(const char* what) {
  std::fprintf(stderr, "escaper fault: %s\n", what);
  std::abort();
}

// RFC 4180 records of a file the CSV writer wrote.
std::vector<std::vector<std::string>> parse_csv(const std::string& s) {
  std::vector<std::vector<std::string>> records;
  std::vector<std::string> record;
  std::string field;
  bool quoted = false;
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (quoted) {
      if (c == '"' && i + 1 < s.size() && s[i + 1] == '"') {
        field += '"';
        ++i;
      } else if (c == '"') {
        quoted = false;
      } else {
        field += c;
      }
    } else if (c == '"') {
      if (!field.empty()) fault("csv: quote inside a bare field");
      quoted = true;
    } else if (c == ',') {
      record.push_back(std::move(field));
      field.clear();
    } else if (c == '\n') {
      record.push_back(std::move(field));
      field.clear();
      records.push_back(std::move(record));
      record.clear();
    } else {
      if (c == '\r') fault("csv: bare carriage return");
      field += c;
    }
  }
  if (quoted || !field.empty() || !record.empty()) fault("csv: last record not ended");
  return records;
}

void check_csv(const std::vector<std::string>& fields) {
  const fs::path path = work_folder() / "out.csv";
  {
    auto writer = qv::export_::CsvWriter::create(path);
    if (!writer) fault("csv: cannot create");
    std::vector<std::string_view> views(fields.begin(), fields.end());
    if (!writer->write_record(views)) fault("csv: write failed");
    if (!writer->close()) fault("csv: close failed");
  }
  std::vector<std::string> kept;
  for (const std::string& f : fields) kept.push_back(qv::unicode::without_nul(f));
  const std::string file = read_text(path);
  if (file.find('\0') != std::string::npos) fault("csv: U+0000 written");
  const auto records = parse_csv(file);
  if (records.size() != 1 || records[0] != kept) fault("csv: does not read back");
}

void check_json(const std::string& text) {
  const fs::path path = work_folder() / "out.json";
  qv::Chat chat;
  chat.guid = text;
  chat.display_name = text;
  std::vector<qv::Message> messages(1);
  messages[0].guid = "g";
  messages[0].text = text;
  const qv::export_::AttachmentLinks links;
  const qv::export_::ChatExport view{chat, messages, links, text, text, *qv::Timestamp::from_unix(0)};
  auto written = qv::export_::write_json(view, path);
  if (!qv::unicode::is_valid_utf8(text)) return;  // the writer's error; not checked further
  if (!written) fault("json: valid text refused");
  const auto doc = nlohmann::json::parse(read_text(path), nullptr, false);
  if (doc.is_discarded()) fault("json: not a document");
  const std::string kept = qv::unicode::without_nul(text);
  if (doc["chat"]["display_name"] != kept || doc["me_label"] != kept || doc["messages"][0]["text"] != kept) {
    fault("json: does not read back");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // One cache of local times for the whole run, as one export has.
  static qv::export_::detail::LocalTimeScope local_times;
  const std::string input(reinterpret_cast<const char*>(data), size);
  const std::vector<std::string> fields = qv::fuzz::cut_fields(input);
  check_csv(fields);
  check_json(input);
  return 0;
}
