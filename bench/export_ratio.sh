#!/usr/bin/env bash
# export_ratio.sh: the whole export, as a person waits for it, beside its
# floor, timed from outside.
#
#   bench/export_ratio.sh <export_process_bench> <backup folder> <work folder>
#       [--rounds N] [--no-attachments] [format...]
#
# For each format (default: csv text html json) the export runs once to
# warm the caches (dropping them is not possible here), then N rounds
# (default 5) of:
#   export  export_process_bench: start, open the backup, export every
#           conversation (attachments copied) in that one format, exit;
#   floor   sqlite3 reading every column of every message row of the
#           backup's sms.db, opened immutable, to /dev/null; plus `cp -r`
#           of that round's export into a fresh folder.
# Each is timed as a whole process.  Printed: the median of each, the ratio
# of the medians (the target is at most 2), the export's median against
# `cp -r` alone (for an export that is mostly attachment copies), the range
# of the export's times, and the export's peak resident size.  The load average is printed
# at the start and the end: the machine may be shared.
#
# The work folder is emptied of what this script writes there; put it on
# the same file system as the backup.  Build the program in Release.
set -euo pipefail

usage() {
  echo "usage: $0 <export_process_bench> <backup folder> <work folder> [--rounds N] [--no-attachments] [format...]" >&2
  exit 2
}
[[ $# -ge 3 ]] || usage
program=$(realpath "$1")
backup=$(realpath "$2")
work=$3
shift 3
rounds=5
extra=()
formats=()
while [[ $# -gt 0 ]]; do
  case $1 in
    --rounds) [[ $# -ge 2 ]] || usage; rounds=$2; shift 2 ;;
    --no-attachments) extra+=(--no-attachments); shift ;;
    csv|text|html|json) formats+=("$1"); shift ;;
    *) usage ;;
  esac
done
[[ ${#formats[@]} -gt 0 ]] || formats=(csv text html json)

# The message database is stored under the SHA-1 of its domain and path.
sms_id=$(printf '%s' 'HomeDomain-Library/SMS/sms.db' | sha1sum | cut -c1-40)
sms="$backup/${sms_id:0:2}/$sms_id"
[[ -f $sms ]] || sms="$backup/$sms_id"
[[ -f $sms ]] || { echo "no sms.db in $backup" >&2; exit 1; }

mkdir -p "$work"
work=$(realpath "$work")
out="$work/export-ratio-out"
copy="$work/export-ratio-copy"
rm -rf "$out" "$copy"

now() { echo "$EPOCHREALTIME"; }
elapsed() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", b - a }'; }
median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else printf "%.3f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

read_rows() { sqlite3 -readonly "file:$sms?immutable=1" 'SELECT * FROM message' > /dev/null; }
export_once() {  # format, destination, rss file
  /usr/bin/time -f '%M' -o "$3" "$program" "$backup" "$1" "$2" "${extra[@]}" > /dev/null
}

echo "backup $backup; sms.db $(du -h "$sms" | cut -f1); TZ=${TZ:-(system zone)}; $rounds rounds"
echo "load at start: $(cut -d' ' -f1-3 /proc/loadavg)"
printf '%-5s %10s %10s %8s %8s %7s %7s   %-17s %9s %9s\n' format export floor rows cp ratio "vs cp" "export min..max" \
  "peak MiB" "MB out"
for format in "${formats[@]}"; do
  export_once "$format" "$out" "$work/rss" && read_rows
  rm -rf "$out"
  ex=() fl=() rw=() cp=()
  for ((r = 0; r < rounds; r++)); do
    t0=$(now); export_once "$format" "$out" "$work/rss"; t1=$(now)
    ex+=("$(elapsed "$t0" "$t1")")
    rss=$(tail -n1 "$work/rss")
    t0=$(now); read_rows; t1=$(now)
    rows=$(elapsed "$t0" "$t1")
    t0=$(now); cp -r "$out" "$copy"; t1=$(now)
    copied=$(elapsed "$t0" "$t1")
    rw+=("$rows") cp+=("$copied")
    fl+=("$(awk -v a="$rows" -v b="$copied" 'BEGIN { printf "%.3f", a + b }')")
    bytes=$(du -sb "$out" | cut -f1)
    rm -rf "$out" "$copy"
  done
  me=$(median "${ex[@]}") mf=$(median "${fl[@]}")
  lo=$(printf '%s\n' "${ex[@]}" | sort -g | head -n1) hi=$(printf '%s\n' "${ex[@]}" | sort -g | tail -n1)
  mc=$(median "${cp[@]}")
  printf '%-5s %9ss %9ss %7ss %7ss %6.2fx %6.2fx   %-17s %9.1f %9.1f\n' "$format" "$me" "$mf" "$(median "${rw[@]}")" \
    "$mc" "$(awk -v a="$me" -v b="$mf" 'BEGIN { print a / b }')" "$(awk -v a="$me" -v b="$mc" 'BEGIN { print a / b }')" \
    "$lo..$hi" \
    "$(awk -v k="$rss" 'BEGIN { print k / 1024 }')" "$(awk -v b="$bytes" 'BEGIN { print b / 1e6 }')"
done
rm -f "$work/rss"
echo "load at end: $(cut -d' ' -f1-3 /proc/loadavg)"
