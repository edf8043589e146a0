#!/usr/bin/env bash
# Every picture of gui_picture_cost_bench decoded at the thumbnail's edge
# (520) and the viewer's (2400), each in a process of its own so that its
# peak memory is its own: picture_cost.sh BUILD_DIR [PICTURES_DIR].
# PICTURES="png-wide png-tall" picture_cost.sh ... decodes only those.
set -euo pipefail
bench=$1/bench/gui/gui_picture_cost_bench
dir=${2:-$(mktemp -d)}
[ -e "$dir/webp-lossless-49mp" ] || "$bench" write "$dir"
echo "load: $(uptime)"
names=${PICTURES:-jpeg-scans-1000 jpeg-scans-10000 jpeg-10mp-scans jpeg-comment0-scans jpeg-comment0-frame
  png-wide png-tall png-grey1-100mp png-tall-cap png-wide-cap png-adam7-bomb png-bomb-1x1 png-bomb-100mp webp-canvas gif-screen
  gif-screen-11mp webp-canvas-8mp webp-lossless-49mp jpeg-100mp png-100mp png-100mp-adam7 webp-100mp jpeg-12mp}
for name in $names; do
  for edge in 520 2400; do "$bench" decode "$dir/$name" "$edge"; done
done
