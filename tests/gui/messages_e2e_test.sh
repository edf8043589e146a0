#!/usr/bin/env bash
# The Messages page end to end, used the way a person would: the program
# starts under a virtual X server on the sample backups; the conversation
# list is searched by a name and by a phone-like query; a conversation is
# opened; a bubble is clicked (the details panel opens) and clicked again
# (it closes); further up, an edited message shows its earlier versions; a
# group conversation with photos is opened, and a photo found with the
# search in the conversation is clicked (the viewer opens) and the viewer
# closed with Escape; the window is closed.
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

# A private X server, $work, fail, the screen helpers, start_program and
# close_program.
source "$(dirname "$0")/e2e_common.sh"

readonly RECEIVED_BUBBLE=3A3A3C  # (58, 58, 60)
readonly EDIT_FILL=3A3314      # (58, 51, 20)
# The y of the avatar's centre of row n (from 0) of the list.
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
# The header's avatar, and received bubbles in the pane.
conversation_shown() {
  [ "$(pixel "$1" 556 27)" != $PAGE_FILL ] && [ "$(count_colour "$1" $RECEIVED_BUBBLE 700x680+530+70)" -gt 1000 ]
}
# The details panel's right margin, else the pane's.
details_open() { [ "$(pixel "$1" 1273 600)" = $PANEL_FILL ]; }
details_closed() { [ "$(pixel "$1" 1273 600)" = $PAGE_FILL ]; }
# The viewer window stands over the sidebar's right end.
viewer_open() { [ "$(pixel "$1" 200 150)" != $SIDEBAR_FILL ]; }
viewer_closed() { [ "$(pixel "$1" 200 150)" = $SIDEBAR_FILL ]; }
edit_box_shown() { [ "$(count_colour "$1" $EDIT_FILL 700x680+530+70)" -gt 1000 ]; }
# A spot inside a received bubble: they stand against the pane's left
# edge, so a line of pixels a little right of it meets them.
received_bubble_in() { find_colour "$1" $RECEIVED_BUBBLE 1x600+546+100; }

# A key pressed and released before the window's next frame is held for
# that frame by the program, so a key is simply tapped.
press() { xdotool key "$1"; }
# Empties the list's search field.  Keys tapped before the same frame reach
# it together and ImGui acts on one of them (Ctrl+A, then BackSpace, may
# delete one word): it is done again until the whole list shows.
clear_field() {
  local give_up=$((SECONDS + SCREEN_WAIT_SECONDS))
  while :; do
    xdotool key ctrl+a
    xdotool key BackSpace
    shot cleared
    if list_shown cleared; then return 0; fi
    [ $SECONDS -lt $give_up ] || fail "the search field was never emptied"
    sleep 0.25
  done
}

# Opens the first conversation the list shows for `query` once it lists
# `rows` rows, then empties the search again.
open_conversation() {
  local query=$1 name=$2 rows=$3
  xdotool mousemove 370 18 click 1
  clear_field
  xdotool type --delay 30 "$query"
  # shellcheck disable=SC2317  # called through wait_for
  filtered() { rows_shown "$1" "$rows"; }
  wait_for "$name-listed" filtered
  xdotool mousemove 370 "$(avatar_y 0)" click 1
  wait_for "$name" conversation_shown
  xdotool mousemove 370 18 click 1
  clear_field
}
# Turns the wheel up over the pane a notch at a time, the next once the
# last one is drawn, until `check` holds for screenshot `name`.  A notch
# that moves nothing (the pane was still settling) is followed by another
# after a few seconds; notches that pile up while frames are slow move the
# view by a few lines each, less than the boxes looked for.
scroll_up_until() {
  local name=$1 check=$2 notches=0
  xdotool mousemove 900 400
  shot "$name"
  while ! "$check" "$name"; do
    notches=$((notches + 1))
    [ $notches -le 100 ] || fail "$name: never found scrolling up"
    cp "$shots/$name.png" "$shots/$name-before.png"
    xdotool click 4
    screen_changed "$name-before" "$name" 3 || true
  done
  rm -f "$shots/$name-before.png"
}

start_program

wait_for list list_shown

# Search by a name: Ann's own conversation and the group MMS she is in.
xdotool mousemove 370 18 click 1
xdotool type --delay 30 'ann'
wait_for search-name two_rows
# A phone-like query: the digits of Ann's, Grandpa's and that group's addresses.
clear_field
xdotool type --delay 30 '(555) 0100'
wait_for search-phone three_rows
clear_field
wait_for list-again list_shown

# Ann's conversation, then one of her bubbles.
open_conversation 'ann lee' conversation 2
read -r bx by < <(received_bubble_in conversation) || fail "no bubble to click"
xdotool mousemove "$bx" "$((by + 8))" click 1
wait_for bubble-details details_open
read -r bx by < <(received_bubble_in bubble-details) || fail "no bubble to click again"
xdotool mousemove "$bx" "$((by + 8))" click 1
wait_for bubble-details-closed details_closed

# Further up in Ann's conversation: the edited message and its box.
scroll_up_until edited edit_box_shown

# The family group: sender names, photos, an edited message.
open_conversation 'family' group 1
scroll_up_until group-edited edit_box_shown

# One of its photos, found with the search in the conversation: its bubble
# holds the text, then the picture; a click on the picture opens the viewer,
# Escape closes it.
xdotool mousemove 1115 775 click 1
xdotool type --delay 30 'englischer'
wait_for photo conversation_shown
read -r bx by < <(received_bubble_in photo) || fail "no photo bubble"
xdotool mousemove 650 "$((by + 120))" click 1
wait_for viewer viewer_open
xdotool mousemove 900 450
press Escape
wait_for viewer-closed viewer_closed

close_program
[ ! -s "$work/stderr" ] || fail "the program wrote to its standard error"

echo "PASS: screenshots in $shots"
