// pbkdf2_bench: the key derivation that the user waits for on every open of
// an encrypted backup, ours against OpenSSL's PKCS5_PBKDF2_HMAC.
//
//   pbkdf2_bench [rounds] [repeats] [vectors.tsv]
//
// 1. PBKDF2-HMAC-SHA256, 32-byte output, `rounds` (default 10,000,000, as
//    current devices write) rounds; each side runs `repeats` times (default
//    3) and the fastest run counts.  Prints both times and ours/OpenSSL, and
//    fails when the outputs differ.
// 2. Every keybag vector of the real-data folder (default
//    ../shared/realdata/keybag_vectors/vectors.tsv beside the source tree):
//    unlock with its password (must succeed) and with a wrong one (must give
//    WrongPassword), with the time of each.
//
// Build it in Release: the figures of a debug build say nothing.
#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "bench_util.h"
#include "fixture_keybag_vectors.h"
#include "qv/crypto.h"

namespace fs = std::filesystem;
using qv::bench::best_seconds;
using qv::bench::Clock;
using qv::bench::seconds_since;

namespace {

std::string hex(const qv::Bytes& b) {
  std::string s;
  char buf[3];
  for (uint8_t c : b) {
    std::snprintf(buf, sizeof buf, "%02x", c);
    s += buf;
  }
  return s;
}

bool bench_sha256(uint32_t rounds, int repeats) {
  const std::string password = "correct horse battery staple";
  const qv::Bytes pw(password.begin(), password.end());
  const qv::Bytes salt(20, 0xA5);
  qv::Bytes ours(32);
  qv::Bytes theirs(32);

  const double t_ours = best_seconds(repeats, [&] { qv::crypto::pbkdf2_hmac_sha256(pw, salt, rounds, ours); });
  const double t_openssl = best_seconds(repeats, [&] {
    if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt.data(),
                          static_cast<int>(salt.size()), static_cast<int>(rounds), EVP_sha256(),
                          static_cast<int>(theirs.size()), theirs.data()) != 1) {
      std::fprintf(stderr, "PKCS5_PBKDF2_HMAC failed\n");
      std::exit(2);
    }
  });

  std::printf("PBKDF2-HMAC-SHA256, %u rounds, 32 bytes, best of %d\n", rounds, repeats);
  std::printf("  ours               %8.3f s  (%.1f ns/round)\n", t_ours, t_ours * 1e9 / rounds);
  std::printf("  PKCS5_PBKDF2_HMAC  %8.3f s  (%.1f ns/round)\n", t_openssl, t_openssl * 1e9 / rounds);
  std::printf("  ratio ours/OpenSSL %8.3f\n", t_ours / t_openssl);
  const bool same = ours == theirs;
  std::printf("  outputs %s (%s)\n", same ? "equal" : "DIFFER", hex(ours).c_str());
  return same;
}

bool run_vectors(const fs::path& file) {
  std::error_code ec;
  if (!fs::is_regular_file(file, ec)) {
    std::printf("\nkeybag vectors: %s not found, skipped\n", file.string().c_str());
    return true;
  }
  std::printf("\nkeybag vectors from %s\n", file.string().c_str());
  bool all_ok = true;
  for (const auto& v : qv::fixture::read_keybag_vectors(file)) {
    const qv::Bytes bytes = qv::fixture::keybag_from_vector(v);
    auto attempt = [&bytes](const std::string& password, double& seconds) -> qv::Result<void> {
      auto kb = qv::crypto::parse_keybag(bytes);
      if (!kb) return qv::fail(kb.error());
      const auto t0 = Clock::now();
      auto r = qv::crypto::unlock_keybag(*kb, qv::Bytes(password.begin(), password.end()));
      seconds = seconds_since(t0);
      return r;
    };
    double t_right = 0;
    double t_wrong = 0;
    const auto right = attempt(v.password, t_right);
    const auto wrong = attempt(v.password + "x", t_wrong);
    const bool ok = right && !wrong && wrong.error().is(qv::CoreError::Kind::WrongPassword);
    all_ok = all_ok && ok;
    std::printf("  %-4s v%-2u ITER %u DPIC %-8s  its password: %s (%.3f s)  another: %s (%.3f s)  [%s]\n",
                ok ? "ok" : "FAIL",
                v.version, v.iterations, v.dp_iterations ? std::to_string(*v.dp_iterations).c_str() : "-",
                right ? "unlocked" : right.error().describe().c_str(), t_right,
                wrong ? "unlocked" : wrong.error().describe().c_str(), t_wrong, v.source.c_str());
  }
  return all_ok;
}

}  // namespace

int main(int argc, char** argv) {
  const uint32_t rounds = argc > 1 ? static_cast<uint32_t>(std::strtoul(argv[1], nullptr, 10)) : 10'000'000;
  const int repeats = argc > 2 ? std::atoi(argv[2]) : 3;
  const fs::path vectors = argc > 3 ? fs::path(argv[3])
                                    : fs::path(__FILE__).parent_path().parent_path().parent_path() / "shared" /
                                          "realdata" / "keybag_vectors" / "vectors.tsv";
  bool ok = bench_sha256(rounds == 0 ? 1 : rounds, repeats < 1 ? 1 : repeats);
  ok = run_vectors(vectors) && ok;
  return ok ? 0 : 1;
}
