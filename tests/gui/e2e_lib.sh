# e2e_lib.sh: what the end-to-end scripts share.  A script sources it right
# after `set -euo pipefail`, with its own arguments:
#
#   source "$(dirname "$0")/e2e_lib.sh" "$@"
#   <script> <quorvel> <make_sample_backups> <close_window> <screenshot folder>
#
# It runs the script again inside a private X server of the program's
# window size, makes a work folder (removed at the end, the program killed
# if still running), and gives: `fail`; screenshots and what is in them
# (`shot`, `pixel`, `count_colour`, `colours_in`, `find_colour`,
# `wait_for`); `start_program`, which writes the sample backups and starts
# the program on them, and `close_program`.  The screenshots stay in the
# screenshot folder for people to look at.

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
window=""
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
# "x y" of the first pixel (row by row) of colour #RRGGBB in the region
# WxH+X+Y; nothing when there is none.
find_colour() {
  local x0 y0
  x0=$(echo "$3" | sed 's/^[0-9]*x[0-9]*+\([0-9]*\)+[0-9]*$/\1/')
  y0=$(echo "$3" | sed 's/^[0-9]*x[0-9]*+[0-9]*+\([0-9]*\)$/\1/')
  convert "$shots/$1.png[$3]" txt:- | grep -i "#$2" | head -n 1 |
    sed 's/^\([0-9]*\),\([0-9]*\):.*/\1 \2/' | awk -v x="$x0" -v y="$y0" 'NF == 2 { print $1 + x, $2 + y }'
}

# Takes screenshot `name` until `check name` succeeds, for up to 20 s.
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

# ---- The program -----------------------------------------------------------

# Writes the sample backups into the work folder and starts the program on
# them; sets `pid` and `window`.  Backups are found under USERPROFILE only;
# temporary files go to a fresh folder; ImGui's state and Mesa's caches
# stay inside the work folder; times are shown in UTC.
start_program() {
  "$make_backups" "$work/home" >/dev/null
  env -u APPDATA -u XDG_RUNTIME_DIR USERPROFILE="$work/home" TMPDIR="$work/tmp" \
    XDG_CONFIG_HOME="$work/config" XDG_CACHE_HOME="$work/cache" TZ=UTC \
    "$quorvel" >"$work/stdout" 2>"$work/stderr" &
  pid=$!
  window=$(timeout 60 xdotool search --sync --name 'Quorvel 0.3.1' | head -n 1) || fail "no window appeared"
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
