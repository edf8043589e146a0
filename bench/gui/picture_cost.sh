#!/usr/bin/env bash
# Every picture of gui_picture_cost_bench decoded at the thumbnail's edge
# (520) and the viewer's (2400), each in a process of its own so that its
# peak memory is its own: picture_cost.sh BUILD_DIR [PICTURES_DIR].
set -euo pipefail
bench=$1/bench/gui/gui_picture_cost_bench
dir=${2:-$(mktemp -d)}
[ -e "$dir/jpeg-12mp" ] || "$bench" write "$dir"
echo "load: $(uptime)"
for name in jpeg-scans-1000 jpeg-scans-10000 jpeg-10mp-scans png-bomb-1x1 png-bomb-100mp webp-canvas gif-screen \
            gif-screen-11mp webp-canvas-8mp jpeg-100mp png-100mp jpeg-12mp; do
  for edge in 520 2400; do "$bench" decode "$dir/$name" "$edge"; done
done
