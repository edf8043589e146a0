#!/usr/bin/env bash
# Installs the Debian packages Quorvel builds, tests and runs with.
# Idempotent: when every package is already there it returns without
# touching apt.  Uses sudo when not run as root.
set -euo pipefail

PACKAGES=(
  # build
  build-essential cmake pkg-config python3
  # core libraries
  libsqlite3-dev sqlite3 libplist-dev libplist-utils libssl-dev
  nlohmann-json3-dev libfmt-dev libicu-dev
  # pictures (libjpeg62-turbo-dev: the tests write CMYK JPEGs through libjpeg)
  libstb-dev libwebp-dev libexif-dev libturbojpeg0-dev libspng-dev libgif-dev
  libjpeg62-turbo-dev
  # GUI
  libimgui-dev libglfw3-dev libgl-dev libgl1-mesa-dev libfreetype-dev
  libgtk-3-dev zenity xdg-utils
  # text: emoji sequences and finding an installed font for a character
  libharfbuzz-dev libfontconfig-dev
  # fonts
  fonts-noto-color-emoji fonts-symbola fonts-dejavu-core fonts-noto-core
  fonts-noto-cjk
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev
  # fuzzing: libFuzzer's runtime (the targets themselves are built by g++)
  libclang-rt-14-dev
  xvfb xauth libgl1-mesa-dri xdotool imagemagick x11-apps
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then
  SUDO="sudo"
fi

echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
