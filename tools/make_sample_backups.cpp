// make_sample_backups: writes the two sample backups (a plain one and an
// encrypted copy, password "quorvel-sample") into
// <dir>/Apple/MobileSync/Backup, where the program looks when USERPROFILE
// is <dir>.
//
//   make_sample_backups ./sample-backups
#include <cstdio>
#include <exception>
#include <filesystem>

#include <fmt/format.h>

#include "fixture_sample.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_sample_backups <dir>\n");
    return 2;
  }
  try {
    const std::filesystem::path root = std::filesystem::path(argv[1]) / "Apple" / "MobileSync" / "Backup";
    const auto samples = qv::fixture::write_sample_backups(root);
    const auto& c = samples.contents;
    fmt::print("{}\n{}  (password \"{}\")\n", samples.plain.string(), samples.encrypted.string(),
               qv::fixture::kSamplePassword);
    fmt::print("{} conversations, {} messages, {} attachments, {} contacts, {} calls, {} catalogue entries\n",
               c.conversations, c.messages, c.attachments, c.contacts, c.calls, c.catalogue_entries);
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "make_sample_backups: %s\n", e.what());
    return 1;
  }
}
