// extract_bench: peak memory and time of extracting one large encrypted file.
//
//   extract_bench [MiB]        (default 1024: a 1 GiB file)
//
// Writes an encrypted backup whose one file of the given size is encrypted
// in 1 MiB pieces (never held whole), opens it, and extracts the file.  The
// memory figure is the resident-set high-water mark (VmHWM of
// /proc/self/status) over the extract alone: the mark is reset through
// /proc/self/clear_refs just before the call, and the growth over the
// resident size at that moment is reported beside it.  The extracted bytes
// are checked against the SHA-256 of what was encrypted.
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>

#include <fmt/format.h>

#include "bench_crypto.h"
#include "bench_util.h"
#include "fixture.h"
#include "fixture_catalogue.h"
#include "fixture_crypto.h"
#include "qv/backup.h"

namespace fs = std::filesystem;
using namespace qv;

using bench::file_digest;
using bench::write_encrypted;

int main(int argc, char** argv) {
  const uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
  const uint64_t size = mib << 20;
  fixture::TempDir tmp;

  // The backup: a keybag the bench knows, one catalogue row, one stored file.
  const auto keys = fixture::make_keybag({.password = "bench"});
  const Key256 file_key = fixture::random_key();
  const std::string file_id = fixture::file_id_for("CameraRollDomain", "Media/DCIM/100APPLE/IMG_0001.MOV");
  const std::string rows = fixture::files_row(
      file_id, "CameraRollDomain", "Media/DCIM/100APPLE/IMG_0001.MOV", 1,
      fixture::file_record_blob(size, 0100644, 3, fixture::wrapped_key_blob(3, keys.class_keys.at(3), file_key),
                                "Media/DCIM/100APPLE/IMG_0001.MOV"));
  const fs::path folder = tmp / "backup";
  fixture::BackupSpec spec;
  spec.password = "bench";
  const auto enc = fixture::encrypt_catalogue(keys, fixture::catalogue_bytes(tmp / "scratch.db", rows));
  fixture::write_backup_folder(folder, spec, enc.manifest_db,
                               {{"BackupKeyBag", keys.keybag}, {"ManifestKey", enc.manifest_key}});
  const std::string expected = write_encrypted(folder / file_id.substr(0, 2) / file_id, file_key, size);

  auto b = backup::open_backup(folder, "bench");
  if (!b) {
    std::fprintf(stderr, "open failed: %s\n", b.error().describe().c_str());
    return 1;
  }
  auto entry = backup::find_file(*b, "CameraRollDomain", "Media/DCIM/100APPLE/IMG_0001.MOV");
  if (!entry || !*entry) {
    std::fprintf(stderr, "entry not found\n");
    return 1;
  }
  const fs::path dest = tmp / "out" / "IMG_0001.MOV";

  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);  // before the reset, which it follows too
  const long setup_peak = usage.ru_maxrss;

  const bool reset = bench::reset_peak();
  const long rss_before = bench::status_kib("VmRSS:");
  const auto start = bench::Clock::now();
  auto n = backup::extract_file(*b, **entry, dest);
  const double seconds = bench::seconds_since(start);
  const long hwm = bench::status_kib("VmHWM:");
  if (!n) {
    std::fprintf(stderr, "extract failed: %s\n", n.error().describe().c_str());
    return 1;
  }
  const bool same = file_digest(dest) == expected;

  fmt::print("extract_file of an encrypted {} MiB file ({} bytes written, content {})\n", mib, *n,
             same ? "matches" : "DIFFERS");
  fmt::print("  time: {:.2f} s ({:.0f} MiB/s)\n", seconds, static_cast<double>(mib) / seconds);
  fmt::print("  peak RSS during extract (VmHWM after reset{}): {} KiB; RSS before: {} KiB; growth: {} KiB\n",
             reset ? "" : " FAILED, so over the whole run", hwm, rss_before, hwm - rss_before);
  fmt::print("  peak RSS while writing the fixture and opening (getrusage ru_maxrss): {} KiB\n", setup_peak);
  return same && *n == size ? 0 : 1;
}
