#!/usr/bin/env bash
# The desktop program end to end, used the way a person would: it starts
# under a virtual X server on the two sample backups, shows its window with
# the sidebar and the newest (plain) sample loaded; the encrypted sample is
# picked in the sidebar's chooser, a wrong and then the right password are
# typed on the keyboard; a page of a section not offered yet is shown; the
# Recovered page is filtered and a card opens its conversation, a search is
# typed on the Phone page and a contact chosen on the Contacts page; the
# window is closed from the window manager's side.  The program must end
# with status 0 and leave nothing in its temporary folder.
#
#   e2e_test.sh <quorvel> <make_sample_backups> <close_window> <screenshot folder>
#
# The screenshots stay in the screenshot folder for people to look at.
set -euo pipefail

if [ $# -ne 4 ]; then
  echo "usage: $0 <quorvel> <make_sample_backups> <close_window> <screenshot folder>" >&2
  exit 2
fi
quorvel=$1 make_backups=$2 close_window=$3 shots=$4

# A private X server, $work, fail and the screen helpers.
source "$(dirname "$0")/e2e_common.sh"

readonly ERROR_TEXT=FF8080     # (255, 128, 128)
readonly SAMPLE_PASSWORD=quorvel-sample
# Right of the conversation list's avatars, which hold light red too; the
# password window and its error stand there.
readonly RIGHT_OF_AVATARS=1000x820+280+0

sidebar_shown() {
  # Margins of the sidebar, away from any text: left edge, right margin,
  # below the version label.
  [ "$(pixel "$1" 4 450)" = $SIDEBAR_FILL ] && [ "$(pixel "$1" 214 450)" = $SIDEBAR_FILL ] &&
    [ "$(pixel "$1" 150 816)" = $SIDEBAR_FILL ] && [ "$(pixel "$1" 4 40)" = $SIDEBAR_FILL ]
}
backup_loaded() {
  # No password window, and the conversation list's panel stands where the
  # "No backup loaded" page would be.
  sidebar_shown "$1" && [ "$(count_colour "$1" $ERROR_TEXT $RIGHT_OF_AVATARS)" = 0 ] &&
    [ "$(pixel "$1" 300 400)" = $PANEL_FILL ] &&
    [ "$(pixel "$1" 700 456)" = $PAGE_FILL ]
}
chooser_open() {
  # The popup's rows cover the sidebar right of the buttons.
  [ "$(pixel "$1" 200 93)" != $SIDEBAR_FILL ] && [ "$(pixel "$1" 200 114)" != $SIDEBAR_FILL ]
}
password_window_shown() {
  # Its fill where the page would show, and no error yet.
  sidebar_shown "$1" && [ "$(pixel "$1" 700 456)" = $PANEL_FILL ] &&
    [ "$(count_colour "$1" $ERROR_TEXT $RIGHT_OF_AVATARS)" = 0 ]
}
wrong_password_shown() { [ "$(count_colour "$1" $ERROR_TEXT $RIGHT_OF_AVATARS)" -gt 10 ]; }
readonly CARD_FILL=242426     # (36, 36, 38): a Recovered card
readonly DELETED_MARK=FF6B6B  # (255, 107, 107): the "Deleted" word
readonly OUTGOING_TAG=90EE90  # (144, 238, 144): "OUT" on the Phone page
readonly BUTTON_FILL=30527B
recovered_shown() {
  # Cards below the toolbar, some of them deleted messages.
  [ "$(pixel "$1" 700 150)" = $CARD_FILL ] && [ "$(count_colour "$1" $DELETED_MARK)" -gt 10 ]
}
one_card_shown() {
  # The filter leaves one card: the page shows below it.
  [ "$(pixel "$1" 700 150)" = $CARD_FILL ] && [ "$(pixel "$1" 700 400)" = $PAGE_FILL ]
}
calls_searched() {
  # A few rows, one of them outgoing, and the page below them.
  [ "$(count_colour "$1" $OUTGOING_TAG)" -gt 10 ] && [ "$(pixel "$1" 700 300)" = $PAGE_FILL ] &&
    [ "$(colours_in "$1" 700x30+236+105)" -gt 10 ]
}
phone_shown() {
  # Calls listed, some outgoing, where the conversation list stood.
  [ "$(count_colour "$1" $OUTGOING_TAG)" -gt 10 ] && [ "$(pixel "$1" 300 400)" != $PANEL_FILL ]
}
contacts_shown() {
  # The contact list's panel where the calls were.
  [ "$(pixel "$1" 300 400)" = $PANEL_FILL ]
}
contact_chosen() {
  # The avatar of the detail, and the third export button.
  [ "$(pixel "$1" 567 44)" != $PAGE_FILL ] && [ "$(pixel "$1" 600 772)" = $BUTTON_FILL ]
}
placeholder_shown() {
  # A plain page: no list panel, and text in its top left corner.
  [ "$(pixel "$1" 300 400)" = $PAGE_FILL ] && [ "$(colours_in "$1" 600x80+236+16)" -gt 10 ]
}

# ---- The run ---------------------------------------------------------------

start_program
geometry=$(xdotool getwindowgeometry "$window" | sed -n 's/^ *Geometry: //p')
[ "$geometry" = 1280x820 ] || fail "the window is $geometry, not 1280x820"

# The first frame: the sidebar, and the newest sample (the plain one)
# opened and its conversations listed.
wait_for first-frame backup_loaded
[ "$(convert "$shots/first-frame.png" -format '%k' info:)" -gt 50 ] || fail "the window looks blank"

# The encrypted sample, picked in the chooser (its second row), asks for
# its password.
xdotool mousemove 110 71 click 1
wait_for chooser chooser_open
xdotool mousemove 100 114 click 1
wait_for password-window password_window_shown

# The keyboard goes to the window under the pointer (there is no window
# manager): the pointer rests on the password window, whose field has the
# keyboard.
xdotool mousemove 640 400
xdotool type --delay 40 'not the password'
xdotool key Return
wait_for wrong-password wrong_password_shown

xdotool type --delay 40 "$SAMPLE_PASSWORD"
xdotool key Return
wait_for unlocked backup_loaded

# A section not offered yet, picked in the sidebar: "WhatsApp".
xdotool mousemove 100 309 click 1
wait_for placeholder-page placeholder_shown

# The Recovered page: every conversation scanned, the finds as cards; a
# filter typed into its field leaves José's message, edited and then
# deleted; a click on the card opens the conversation.
xdotool mousemove 100 273 click 1
wait_for recovered-page recovered_shown
xdotool mousemove 400 81 click 1
xdotool type --delay 40 'jos'
wait_for recovered-filtered one_card_shown
xdotool mousemove 700 130 click 1
wait_for recovered-card-opened backup_loaded

# The Phone page with a search typed in capitals.
xdotool mousemove 100 345 click 1
wait_for phone-page phone_shown
xdotool mousemove 300 81 click 1
xdotool type --delay 40 'ANN'
wait_for phone-searched calls_searched

# The Contacts page with a contact chosen in the list.
xdotool mousemove 100 381 click 1
wait_for contacts-page contacts_shown
xdotool mousemove 300 210 click 1
wait_for contact-chosen contact_chosen

close_program

leftovers=$(find "$work/tmp" -mindepth 1 -not -type d)
[ -z "$leftovers" ] || fail "temporary files left behind: $leftovers"
leftover_dirs=$(find "$work/tmp" -mindepth 2)
[ -z "$leftover_dirs" ] || fail "temporary folders left behind: $leftover_dirs"
[ -s "$work/config/Quorvel/imgui.ini" ] || fail "ImGui's state was not saved in the config folder"
[ ! -s "$work/stderr" ] || fail "the program wrote to its standard error"

echo "PASS: screenshots in $shots"
