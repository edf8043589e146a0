// fixture_rng.h: the random numbers of the generated backups.  SplitMix64:
// small, fast and the same everywhere, so a seed always makes the same
// backup.
#pragma once

#include <cstdint>

namespace qv::fixture {

struct Rng {
  uint64_t state;
  uint64_t next() {
    uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // 0 .. n-1 (0 when n is 0).
  uint64_t below(uint64_t n) { return n == 0 ? 0 : next() % n; }
  // True p times in 100.
  bool percent(unsigned p) { return below(100) < p; }
  // [0, 1) with 53 random bits.
  double unit() { return static_cast<double>(next() >> 11) / 9007199254740992.0; }
};

}  // namespace qv::fixture
