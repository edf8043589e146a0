#!/usr/bin/env bash
# Installs what is missing, then builds Quorvel and runs every test twice,
# with warnings as errors both times:
#   1. a Debug build with AddressSanitizer and UndefinedBehaviorSanitizer
#      (build/test);
#   2. a Release build, as users build it and the benchmarks run
#      (build/rel).
# Fails when either build or any test of either fails.  QV_JOBS sets the
# parallel jobs (default: every core).
set -euo pipefail
cd "$(dirname "$0")/.."

./scripts/install-deps.sh
JOBS=${QV_JOBS:-$(nproc)}
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

# build_and_test NAME FOLDER CMAKE-OPTIONS...
build_and_test() {
  local name=$1 build=$2 start=$SECONDS
  shift 2
  cmake -S . -B "$build" -DQV_WERROR=ON "$@" >/dev/null
  cmake --build "$build" -j"$JOBS"
  echo "== $name: built in $((SECONDS - start)) s"
  ctest --test-dir "$build" --output-on-failure -j"$JOBS"
}

build_and_test "Debug with sanitizers" "${QV_TEST_BUILD_DIR:-build/test}" \
  -DCMAKE_BUILD_TYPE=Debug -DQV_SANITIZE=ON
build_and_test "Release" "${QV_TEST_RELEASE_BUILD_DIR:-build/rel}" \
  -DCMAKE_BUILD_TYPE=Release -DQV_SANITIZE=OFF -DQV_BUILD_BENCH=ON
