#!/usr/bin/env bash
# Builds Quorvel (Release) and starts it on the two sample backups in
# ./sample-backups: "Sample iPhone" and "Sample iPhone (encrypted)", whose
# password is quorvel-sample.  Installs the missing Debian packages first and
# writes the samples only when they are not there yet (delete the folder to
# get fresh ones).
set -euo pipefail
cd "$(dirname "$0")/.."

./scripts/install-deps.sh

if [ ! -f gui/main.cpp ]; then
  echo "run.sh: the desktop program is not in this tree yet (gui/main.cpp is missing); nothing to start." >&2
  exit 1
fi

BUILD=${QV_RUN_BUILD_DIR:-build/release}
cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DQV_BUILD_BENCH=OFF >/dev/null
cmake --build "$BUILD" -j"${QV_JOBS:-$(nproc)}" --target quorvel make_sample_backups

SAMPLES="$PWD/sample-backups"
ROOT="$SAMPLES/Apple/MobileSync/Backup"
# The two folders make_sample_backups writes; Status.plist is its last file.
if [ ! -f "$ROOT/00008120-000A1B2C3D4E5F60/Status.plist" ] || [ ! -f "$ROOT/00008120-000A1B2C3D4E5F61/Status.plist" ]; then
  echo "Writing the sample backups into $SAMPLES"
  "$BUILD/tools/make_sample_backups" "$SAMPLES"
fi

echo "Starting Quorvel on $ROOT (password of the encrypted sample: quorvel-sample)"
# The program looks in %APPDATA%\Apple Computer\MobileSync\Backup and
# %USERPROFILE%\Apple\MobileSync\Backup; only the second is set here.
exec env -u APPDATA USERPROFILE="$SAMPLES" "$BUILD/gui/quorvel"
