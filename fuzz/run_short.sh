#!/usr/bin/env bash
# Runs a fuzz target for a few seconds from its seeds: run_short.sh TARGET WORK SEEDS.
# New inputs and any crash go to WORK (in the build folder); the seeds are
# only read.  Fails when the target reports anything.
set -euo pipefail
target=$1 work=$2 seeds=$3
rm -rf "$work"
mkdir -p "$work/corpus" "$work/artifacts"
exec "$target" -max_total_time=${QV_FUZZ_SECONDS:-5} -timeout=10 -rss_limit_mb=4096 \
  -artifact_prefix="$work/artifacts/" -print_final_stats=1 "$work/corpus" "$seeds"
