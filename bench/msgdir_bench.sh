#!/bin/sh
# Whole-program benchmark of kelvo expiring a *.MSG area where half the
# messages are due. Reports wall seconds, peak memory (/usr/bin/time) and, with
# strace installed, the system calls per examined file and their mix.
#
#   sh bench/msgdir_bench.sh [BUILD_DIR] [FILES]
set -e
build=${1:-build-bench}
count=${2:-20000}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$build/make_msgdir" "$work/orig" "$count"
printf 'EchoArea MSG.AREA %s/area\n' "$work" > "$work/SQUISH.CFG"

fresh() { rm -rf "$work/area"; cp -r "$work/orig" "$work/area"; }

fresh
/usr/bin/time -f "%e %M" -o "$work/time" "$build/kelvo" -v "-S$work/SQUISH.CFG" 'MSG.AREA' > "$work/out" || true
read secs kb < "$work/time"
echo "kelvo expire of $count *.MSG files: $secs s, $kb KiB peak; $(tail -n 1 "$work/out")"
if command -v strace >/dev/null 2>&1; then
  fresh
  strace -c -o "$work/strace" "$build/kelvo" -v "-S$work/SQUISH.CFG" 'MSG.AREA' > /dev/null || true
  awk -v n="$count" '$NF ~ /^(openat|read|pread64|close|unlink|getdents64|lseek|fstat|newfstatat|total)$/ {
      calls = $4; printf "  %-11s %9d  %.2f per file\n", $NF, calls, calls / n }' "$work/strace"
fi
