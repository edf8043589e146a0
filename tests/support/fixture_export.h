// fixture_export.h: small builders for the export tests' hand-made records.
#pragma once

#include <spawn.h>
#include <sys/wait.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fixture.h"
#include "qv/messages.h"
#include "qv/timestamp.h"

namespace qv::fixture {

// The arguments must form a real date and time, because the optional that from_civil returns is
// dereferenced as it is.
inline Timestamp utc(int64_t y, unsigned mo, unsigned d, unsigned h = 0, unsigned mi = 0, unsigned s = 0,
                     uint32_t ns = 0) {
  return *Timestamp::from_civil(y, mo, d, h, mi, s, ns);
}

inline Handle handle(int64_t rowid, std::string id, std::optional<std::string> contact_name = std::nullopt,
                     Service service = Service::IMessage) {
  Handle h;
  h.rowid = rowid;
  h.id = std::move(id);
  h.contact_name = std::move(contact_name);
  h.service = service;
  return h;
}

// The guid follows from the row ID: 7 gives "AT-7", so attachments with distinct row IDs get
// distinct guids.
inline Attachment attachment(int64_t rowid, std::string filename, std::optional<std::string> device_path = std::nullopt) {
  Attachment a;
  a.rowid = rowid;
  a.guid = "AT-" + std::to_string(rowid);
  a.filename = std::move(filename);
  a.device_path = std::move(device_path);
  return a;
}

inline Reaction reaction(std::string kind, std::string sender, bool removed = false,
                         std::optional<std::string> emoji = std::nullopt) {
  Reaction r;
  r.kind = std::move(kind);
  r.sender = std::move(sender);
  r.removed = removed;
  r.emoji = std::move(emoji);
  return r;
}

inline std::string read_text(const std::filesystem::path& p) {
  const Bytes b = read_bytes(p);
  return std::string(b.begin(), b.end());
}

// The records of a CSV file as Python's csv module reads them (strict
// mode), through a script written into `work_dir`; nothing when Python is
// missing or fails.  Header only: for the test programs, which link the
// JSON library.
inline std::optional<std::vector<std::vector<std::string>>> read_csv_with_python(
    const std::filesystem::path& csv, const std::filesystem::path& work_dir) {
  const std::string python = "/usr/bin/python3";
  if (!std::filesystem::exists(python)) return std::nullopt;
  const auto script = work_dir / "read_csv.py";
  const auto out = work_dir / "read_csv.json";
  // newline='' passes line breaks inside quoted fields to the csv module unchanged, and
  // strict=True turns malformed input into an exception, hence a nonzero exit and nullopt. JSON
  // carries the rows back because fields may themselves hold commas, quotes or line breaks.
  write_bytes(script, to_bytes("import csv, json, sys\n"
                               "with open(sys.argv[1], newline='', encoding='utf-8') as f:\n"
                               "    rows = list(csv.reader(f, strict=True))\n"
                               "with open(sys.argv[2], 'w', encoding='utf-8') as out:\n"
                               "    json.dump(rows, out)\n"));
  std::vector<std::string> args = {python, script.string(), csv.string(), out.string()};
  std::vector<char*> argv;
  // argv points into the strings of args, so args must stay unchanged until the spawn. posix_spawn
  // needs the closing null pointer. No shell is involved, so paths need no quoting.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawn(&pid, python.c_str(), nullptr, nullptr, argv.data(), nullptr) != 0) return std::nullopt;
  int status = 0;
  // The JSON is read only after the script has ended with status 0; after a signal or an error the
  // output could be absent or cut short.
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return nlohmann::json::parse(read_text(out)).get<std::vector<std::vector<std::string>>>();
}

}  // namespace qv::fixture
