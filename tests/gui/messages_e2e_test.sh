#!/usr/bin/env bash
# The Messages page end to end, used the way a person would: the program
# starts under a virtual X server on the sample backups; the conversation
# list is searched by a name and by a phone-like query; a conversation is
# opened; a bubble is clicked (the details panel opens) and clicked again
# (it closes); a group conversation with photos, an edit and an unsent
# message is opened; the window is closed.
#
#   messages_e2e_test.sh <quorvel> <make_sample_backups> <close_window> <screenshot folder>
#
# The screenshots stay in the screenshot folder for people to look at.
set -euo pipefail

if [ $# -ne 4 ]; then
  echo "usage: $0 <quorvel> <make_sample_backups> <close_window> <screenshot folder>" >&2
  exit 2
fi
quorvel=$1 make_backups=$2 close_window=$3 shots=$4

if [ -z "${QV_E2E_IN_XVFB:-}" ]; then
  export QV_E2E_IN_XVFB=1
  exec xvfb-run -a -s '-screen 0 1280x820x24' "$0" "$@"
fi

work=$(mktemp -d)
pid=""
cleanup() {
  if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then kill "$pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
rm -rf "$shots"
mkdir -p "$shots" "$work/home" "$work/tmp" "$work/config" "$work/cache"

fail() {
  echo "FAIL: $*" >&2
  if [ -s "$work/stderr" ]; then
    echo "--- program's standard error:" >&2
    cat "$work/stderr" >&2
  fi
  exit 1
}

shot() { import -window root "$shots/$1.png"; }
pixel() { convert "$shots/$1.png[1x1+$2+$3]" -depth 8 -format '%[hex:p{0,0}]' info:; }
# The first pixel "x y" of colour #RRGGBB in the region WxH+X+Y, or nothing.
find_colour() {
  local x0 y0
  x0=$(echo "$3" | sed 's/.*+\([0-9]*\)+.*/\1/')
  y0=$(echo "$3" | sed 's/.*+\([0-9]*\)$/\1/')
  convert "$shots/$1.png[$3]" txt:- | grep -i "#$2" | head -n 1 |
    sed 's/^\([0-9]*\),\([0-9]*\):.*/\1 \2/' | awk -v x="$x0" -v y="$y0" 'NF == 2 { print $1 + x, $2 + y }'
}
wait_for() {
  local name=$1 check=$2 tries=0
  while :; do
    shot "$name"
    if "$check" "$name"; then return 0; fi
    tries=$((tries + 1))
    [ $tries -lt 80 ] || fail "$name: the screen never showed what was expected"
    sleep 0.25
  done
}

readonly PANEL_FILL=242426     # (36, 36, 38): the list, the details panel
readonly PAGE_FILL=121214      # (18, 18, 20): the conversation pane
readonly OWN_BUBBLE=0B84FF     # (11, 132, 255)
readonly RECEIVED_BUBBLE=3A3A3C  # (58, 58, 60)
readonly EDIT_FILL=3A3314      # (58, 51, 20)
# Row n (from 0) of the list: its avatar's centre, and a spot on the row.
avatar_y() { echo $((85 + 62 * $1)); }

# Avatars in the first `n` places of the list.
rows_present() {
  local name=$1 n=$2 i
  for ((i = 0; i < n; i++)); do
    [ "$(pixel "$name" 254 "$(avatar_y $i)")" != $PANEL_FILL ] || return 1
  done
}
# Exactly `n` rows: avatars in the first n places, none after.
rows_shown() { rows_present "$1" "$2" && [ "$(pixel "$1" 254 "$(avatar_y "$2")")" = $PANEL_FILL ]; }
# The whole window's height of rows (the sample has 13 conversations).
list_shown() { rows_present "$1" 12; }
two_rows() { rows_shown "$1" 2; }
three_rows() { rows_shown "$1" 3; }
# The header's avatar, and a received bubble in the pane.
conversation_shown() {
  [ "$(pixel "$1" 556 27)" != $PAGE_FILL ] && [ -n "$(find_colour "$1" $RECEIVED_BUBBLE 700x680+530+70)" ]
}
details_open() { [ "$(pixel "$1" 1200 450)" = $PANEL_FILL ]; }
details_closed() { [ "$(pixel "$1" 1200 450)" != $PANEL_FILL ]; }
edit_box_shown() { [ -n "$(find_colour "$1" $EDIT_FILL 700x680+530+70)" ]; }

"$make_backups" "$work/home" >/dev/null
env -u APPDATA -u XDG_RUNTIME_DIR USERPROFILE="$work/home" TMPDIR="$work/tmp" \
  XDG_CONFIG_HOME="$work/config" XDG_CACHE_HOME="$work/cache" TZ=UTC \
  "$quorvel" >"$work/stdout" 2>"$work/stderr" &
pid=$!
window=$(timeout 60 xdotool search --sync --name 'Quorvel 0.3.1' | head -n 1) || fail "no window appeared"

wait_for list list_shown

# Search by a name: Ann's own conversation and the group MMS she is in.
xdotool mousemove 370 18 click 1
xdotool type --delay 30 'ann'
wait_for search-name two_rows
# A phone-like query: the digits of Ann's, Grandpa's and that group's addresses.
xdotool key --delay 20 --repeat 16 BackSpace
xdotool type --delay 30 '(555) 0100'
wait_for search-phone three_rows
xdotool key --delay 20 --repeat 16 BackSpace
wait_for list-again list_shown

# Ann's conversation (the second row), then one of her bubbles.
xdotool mousemove 370 "$(avatar_y 1)" click 1
wait_for conversation conversation_shown
read -r bx by < <(find_colour conversation $RECEIVED_BUBBLE 700x600+530+100) || fail "no bubble to click"
xdotool mousemove "$((bx + 6))" "$((by + 6))" click 1
wait_for bubble-details details_open
read -r bx by < <(find_colour bubble-details $RECEIVED_BUBBLE 400x600+530+100) || fail "no bubble to click again"
xdotool mousemove "$((bx + 6))" "$((by + 6))" click 1
wait_for bubble-details-closed details_closed

# Further up in Ann's conversation: the edited message and its box.
xdotool mousemove 900 400
for _ in $(seq 1 10); do xdotool click 4; done
wait_for edited edit_box_shown

# The family group: sender names, photos, the unsent message.
xdotool mousemove 370 "$(avatar_y 4)" click 1
wait_for group conversation_shown
xdotool mousemove 900 400
for _ in $(seq 1 12); do xdotool click 4; done
wait_for group-unsent edit_box_shown

"$close_window" "$window" || fail "could not ask the window to close"
status=0
wait "$pid" || status=$?
pid=""
[ $status -eq 0 ] || fail "the program ended with status $status"
[ ! -s "$work/stderr" ] || fail "the program wrote to its standard error"

echo "PASS: screenshots in $shots"
