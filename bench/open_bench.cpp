// open_bench: time and peak memory of opening an encrypted backup, whose
// catalogue and message database are decrypted into the temporary folder.
//
//   open_bench [message rows] [catalogue files]   (default 200000 200000)
//
// Writes an encrypted synthetic backup (fixture_scale.h, with a key
// derivation kept small so that unlocking costs nothing) holding that many
// message rows in 800 conversations and that many further catalogue rows,
// then, in a fresh process of this program, measures
//   open_backup            Manifest.db decrypted into its private folder
//   open_message_database  sms.db decrypted into its copy
// each timed, and its memory given as the growth of the resident-set
// high-water mark (VmHWM, reset through /proc/self/clear_refs just before)
// over the resident size at its start.  Build in Release.
#include <cstdio>
#include <cstdlib>
#include <string>

#include <fmt/format.h>

#include "bench_util.h"
#include "fixture.h"
#include "fixture_scale.h"
#include "qv/addressbook.h"
#include "qv/backup.h"
#include "qv/messages.h"

namespace fs = std::filesystem;
using namespace qv;

namespace {

constexpr const char* kPassword = "bench";

// Runs `step`, printing its time and the growth of the peak resident size.
template <typename Step>
auto measured(const char* name, Step&& step) {
  const bool reset = bench::reset_peak();
  const long before = bench::status_kib("VmRSS:");
  const auto start = bench::Clock::now();
  auto result = step();
  const double seconds = bench::seconds_since(start);
  const long peak = bench::status_kib("VmHWM:");
  fmt::print("{:<22} {:7.3f} s   peak RSS growth {:7} KiB{}\n", name, seconds, peak - before,
             reset ? "" : " (peak not reset: over the whole run)");
  return result;
}

int measure(const fs::path& folder) {
  auto b = measured("open_backup", [&] { return backup::open_backup(folder, kPassword); });
  if (!b) {
    std::fprintf(stderr, "open failed: %s\n", b.error().describe().c_str());
    return 1;
  }
  auto db = measured("open_message_database", [&] { return messages::open_message_database(*b, AddressBook{}); });
  if (!db) {
    std::fprintf(stderr, "messages failed: %s\n", db.error().describe().c_str());
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--measure") return measure(argv[2]);
  fixture::ScaleSpec spec;
  spec.conversations = 800;
  spec.messages = argc > 1 ? std::atoll(argv[1]) : 200000;
  spec.catalogue_files = argc > 2 ? std::atoll(argv[2]) : 200000;
  spec.catalogue_contents = fixture::ScaleFiles::None;
  spec.password = kPassword;
  fixture::TempDir tmp;
  const auto made = fixture::write_scale_backup(tmp.path(), spec);
  std::error_code ec;
  fmt::print("encrypted backup: {} message rows, sms.db {:.1f} MB; {} catalogue rows, Manifest.db {:.1f} MB\n",
             made.message_rows, static_cast<double>(made.sms_db_bytes) / 1e6, made.catalogue_entries,
             static_cast<double>(fs::file_size(made.folder / "Manifest.db", ec)) / 1e6);
  std::fflush(stdout);
  return bench::run_self({"--measure", made.folder.string()});
}
