# e2e_common.sh: what the end-to-end runs share.  Sourced (without
# arguments) by a run after it has set `shots`, the screenshot folder:
#
#   - the run starts again inside a private X server of the program's
#     window size;
#   - $work is a fresh folder with home/, tmp/, config/ and cache/, removed
#     at exit, when the program whose process id is in $pid is ended too;
#   - fail, and the helpers that look at the screen below;
#   - for runs of the program itself ($quorvel, $make_backups and
#     $close_window set): start_program and close_program.

# A private X server of the program's window size.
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

# ---- Looking at the screen -------------------------------------------------

# The program's own fills, as RRGGBB.
readonly SIDEBAR_FILL=1C1C1E   # (28, 28, 30)
readonly PANEL_FILL=242426     # (36, 36, 38): the conversation list, the details panel
readonly PAGE_FILL=121214      # (18, 18, 20): a page, the conversation pane

shot() { import -window root "$shots/$1.png"; }
# The colour at x y as RRGGBB.
pixel() { convert "$shots/$1.png[1x1+$2+$3]" -depth 8 -format '%[hex:p{0,0}]' info:; }
# How many pixels have exactly the colour #RRGGBB (in the region WxH+X+Y
# when one is given).
count_colour() {
  convert "$shots/$1.png${3:+[$3]}" -fill black +opaque "#$2" -fill white -opaque "#$2" \
    -format '%[fx:round(mean*w*h)]' info:
}
# How many colours a region WxH+X+Y holds.
colours_in() { convert "$shots/$1.png[$2]" -format '%k' info:; }
# The mean brightness (0 to 1) of a region WxH+X+Y.
brightness_in() { convert "$shots/$1.png" -crop "$2" -colorspace Gray -format '%[fx:mean]' info:; }

# "x y" of the first pixel (row by row) of colour #RRGGBB in the region
# WxH+X+Y; nothing when there is none.
find_colour() {
  local x0 y0
  x0=$(echo "$3" | sed 's/^[0-9]*x[0-9]*+\([0-9]*\)+[0-9]*$/\1/')
  y0=$(echo "$3" | sed 's/^[0-9]*x[0-9]*+[0-9]*+\([0-9]*\)$/\1/')
  convert "$shots/$1.png[$3]" txt:- | grep -i "#$2" | head -n 1 |
    sed 's/^\([0-9]*\),\([0-9]*\):.*/\1 \2/' | awk -v x="$x0" -v y="$y0" 'NF == 2 { print $1 + x, $2 + y }'
}

# How long a wait for the screen may last: long enough for any machine, a
# slow one drawing sanitized frames on one core included; it only bounds a
# hang.
readonly SCREEN_WAIT_SECONDS=150

# Takes screenshot `name` until `check name` succeeds.
wait_for() {
  local name=$1 check=$2 give_up=$((SECONDS + SCREEN_WAIT_SECONDS))
  while :; do
    shot "$name"
    if "$check" "$name"; then return 0; fi
    [ $SECONDS -lt $give_up ] || fail "$name: the screen never showed what was expected"
    sleep 0.25
  done
}

# Takes screenshot `name` until it differs from screenshot `before` (what
# was sent to the window has been drawn), for at most `seconds`; fails
# (status 1) when it never does.
screen_changed() {
  local before=$1 name=$2 give_up=$((SECONDS + $3))
  while :; do
    shot "$name"
    cmp -s "$shots/$before.png" "$shots/$name.png" || return 0
    [ $SECONDS -lt $give_up ] || return 1
    sleep 0.1
  done
}

# ---- The program on the sample backups ---------------------------------------

# Writes the sample backups into $work/home and starts the program on them;
# sets $pid and $window.  Backups are found under USERPROFILE only;
# temporary files go to a fresh folder; ImGui's state and Mesa's caches stay
# inside the test's folder.
start_program() {
  "$make_backups" "$work/home" >/dev/null
  env -u APPDATA -u XDG_RUNTIME_DIR USERPROFILE="$work/home" TMPDIR="$work/tmp" \
    XDG_CONFIG_HOME="$work/config" XDG_CACHE_HOME="$work/cache" \
    "$quorvel" >"$work/stdout" 2>"$work/stderr" &
  pid=$!
  window=$(timeout $SCREEN_WAIT_SECONDS xdotool search --sync --name 'Quorvel 0.3.1' | head -n 1) ||
    fail "no window appeared"
  [ -n "$window" ] || fail "no window appeared"
}

# Closes the window from the window manager's side; the program must end
# with status 0.
close_program() {
  "$close_window" "$window" || fail "could not ask the window to close"
  local status=0
  wait "$pid" || status=$?
  pid=""
  [ $status -eq 0 ] || fail "the program ended with status $status"
}
