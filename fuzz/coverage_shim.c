// coverage_shim.c: block coverage for libFuzzer from code that g++ compiled.
//
// g++ -fsanitize-coverage=trace-pc calls __sanitizer_cov_trace_pc at the
// start of every basic block.  This turns each pair of consecutive blocks
// into one of 2^16 counters (an edge, as AFL counts them), in the section
// libFuzzer reads as extra counters.  Hash collisions only cost precision.
#include <stdint.h>

#define QV_COUNTERS (1u << 16)

__attribute__((section("__libfuzzer_extra_counters"), used)) uint8_t qv_fuzz_edge_counters[QV_COUNTERS];

static __thread uintptr_t qv_previous_block;

__attribute__((no_sanitize_address, no_sanitize_undefined)) void __sanitizer_cov_trace_pc(void) {
  const uintptr_t pc = (uintptr_t)__builtin_return_address(0);
  const uintptr_t block = (pc ^ (pc >> 16)) & (QV_COUNTERS - 1);
  qv_fuzz_edge_counters[block ^ qv_previous_block]++;
  qv_previous_block = block >> 1;
}

// g++ also traces comparisons of floating-point values, which libFuzzer
// has no use for.
void __sanitizer_cov_trace_cmpf(float a, float b) {
  (void)a;
  (void)b;
}
void __sanitizer_cov_trace_cmpd(double a, double b) {
  (void)a;
  (void)b;
}
