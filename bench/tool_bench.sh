#!/bin/sh
# Whole-program benchmark of kelvo on a generated Squish base:
# the analysis (-A), the dry run (-d) and a real expiry of half the messages.
# Reports wall seconds and peak memory (/usr/bin/time), and system calls per
# message (strace -c, when installed).
#
#   sh bench/tool_bench.sh [BUILD_DIR] [MESSAGES]
set -e
build=${1:-build-bench}
count=${2:-1000000}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$build/make_bigbase" "$work/big" "$count"
printf 'EchoArea BIG.AREA %s/big -$\n' "$work" > "$work/SQUISH.CFG"
cp "$work/big.sqd" "$work/orig.sqd"; cp "$work/big.sqi" "$work/orig.sqi"

measure() { # label, kelvo arguments...
  label=$1; shift
  cp "$work/orig.sqd" "$work/big.sqd"; cp "$work/orig.sqi" "$work/big.sqi"
  /usr/bin/time -f "%e %M" -o "$work/time" "$build/kelvo" -v "-S$work/SQUISH.CFG" "$@" > "$work/out" || true
  read secs kb < "$work/time"
  calls=n/a
  if command -v strace >/dev/null 2>&1; then
    cp "$work/orig.sqd" "$work/big.sqd"; cp "$work/orig.sqi" "$work/big.sqi"
    strace -c -f -o "$work/strace" "$build/kelvo" -v "-S$work/SQUISH.CFG" "$@" > /dev/null || true
    total=$(awk '/^100.00/ {print $4}' "$work/strace")
    calls=$(awk -v t="$total" -v n="$count" 'BEGIN { printf "%.2f", t / n }')
  fi
  printf '%-8s %8s s  %8s KiB peak  %s syscalls/message  (%s)\n' "$label" "$secs" "$kb" "$calls" "$(tail -n 1 "$work/out")"
}

echo "kelvo on $count messages:"
measure analyze -A 'BIG.AREA'
measure dump -d 'BIG.AREA'
measure expire 'BIG.AREA'
