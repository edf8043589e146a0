#!/usr/bin/env bash
# The image viewer end to end, under a virtual X server: the program's
# window on the sample backups with the viewer showing a photo that the
# camera stored turned a quarter (EXIF orientation 6).  The picture must
# stand upright; "Save as…" is clicked and a path typed into the real
# save dialog, and the saved file must be the backup's file byte for byte;
# Escape closes the viewer; the window is closed from the window manager's
# side and the program must end with status 0.
#
#   viewer_e2e_test.sh <viewer_window> <make_sample_backups> <close_window> <screenshot folder>
#
# The screenshots stay in the screenshot folder for people to look at.
set -euo pipefail

if [ $# -ne 4 ]; then
  echo "usage: $0 <viewer_window> <make_sample_backups> <close_window> <screenshot folder>" >&2
  exit 2
fi
viewer=$(realpath "$1") make_backups=$2 close_window=$3 shots=$4

# A private X server, $work, fail and the screen helpers.
source "$(dirname "$0")/e2e_common.sh"
mkdir -p "$work/data" "$work/saved"

readonly WINDOW_FILL=242426   # (36, 36, 38): the viewer window's background
# The viewer opens 1024 x 697 in the middle of the 1280 x 820 window; its
# toolbar's first button is "Save as…"; the picture starts below it at the
# window's left margin.
readonly SAVE_AS_X=175 SAVE_AS_Y=102
readonly PICTURE=460x600+140+125

viewer_upright() {
  # A picture of many colours, taller than wide (the stored photo is wider
  # than tall: unturned it would reach past x = 700), sun and sky above the
  # darker hills and water.
  [ "$(colours_in "$1" $PICTURE)" -gt 1000 ] && [ "$(pixel "$1" 700 300)" = $WINDOW_FILL ] &&
    [ "$(pixel "$1" 300 700)" != $WINDOW_FILL ] &&
    awk -v top="$(brightness_in "$1" 460x300+140+125)" -v bottom="$(brightness_in "$1" 460x300+140+440)" \
      'BEGIN { exit !(top > bottom + 0.05) }'
}
# Closed, the sidebar shows again where the viewer's toolbar stood (the
# conversation behind it has pictures of its own).
viewer_closed() { [ "$(pixel "$1" 200 150)" = 1C1C1E ]; }

"$make_backups" "$work/home" >/dev/null
backup=$(find "$work/home" -name Manifest.db -path '*F60/*' | head -n 1)
[ -n "$backup" ] || fail "no sample backup written"
file_id=$(sqlite3 "file:$backup?immutable=1&mode=ro" \
  "SELECT fileID FROM Files WHERE domain = 'MediaDomain' AND relativePath LIKE '%/IMG_8841.JPG'")
[ -n "$file_id" ] || fail "the sample has no IMG_8841.JPG"
stored="$(dirname "$backup")/${file_id:0:2}/$file_id"

# The save dialog is a child of the program and keeps its own state under
# HOME and the XDG folders: all inside the test's folder.
(cd "$work" && env -u APPDATA -u XDG_RUNTIME_DIR USERPROFILE="$work/home" HOME="$work/home" TMPDIR="$work/tmp" \
  XDG_CONFIG_HOME="$work/config" XDG_CACHE_HOME="$work/cache" XDG_DATA_HOME="$work/data" \
  "$viewer" IMG_8841.JPG >"$work/stdout" 2>"$work/stderr") &
pid=$!

window=$(timeout $SCREEN_WAIT_SECONDS xdotool search --sync --name 'Quorvel 0.3.1' | head -n 1) || fail "no window appeared"
[ -n "$window" ] || fail "no window appeared"
wait_for viewer viewer_upright

# "Save as…": the dialog suggests the file name; a full path is typed over it.
xdotool mousemove $SAVE_AS_X $SAVE_AS_Y click 1
dialog=$(timeout $SCREEN_WAIT_SECONDS xdotool search --sync --onlyvisible --class zenity | head -n 1) || fail "no save dialog appeared"
shot save-dialog
eval "$(xdotool getwindowgeometry --shell "$dialog")"
xdotool mousemove $((X + WIDTH / 2)) $((Y + HEIGHT / 2))
xdotool windowfocus --sync "$dialog"
xdotool key ctrl+a
xdotool type --delay 20 "$work/saved/IMG_8841.JPG"
xdotool key Return
# The program writes it once the dialog has answered.
give_up=$((SECONDS + SCREEN_WAIT_SECONDS))
until cmp -s "$work/saved/IMG_8841.JPG" "$stored"; do
  [ $SECONDS -lt $give_up ] || fail "the saved file is not the backup's file"
  sleep 0.25
done
shot saved

# Escape, with the keyboard on the program's window again.
xdotool mousemove 900 450
xdotool windowfocus --sync "$window"
xdotool key Escape
wait_for closed viewer_closed

"$close_window" "$window" || fail "could not ask the window to close"
status=0
wait "$pid" || status=$?
pid=""
[ $status -eq 0 ] || fail "the program ended with status $status"
# The dialog may say things of its own (no session bus here); the program
# itself writes nothing, and the sanitizers would.
if grep -E 'Sanitizer|runtime error' "$work/stderr" >/dev/null; then fail "the sanitizers reported"; fi
leftovers=$(find "$work/tmp" -mindepth 2)
[ -z "$leftovers" ] || fail "temporary files left behind: $leftovers"

echo "PASS: screenshots in $shots"
