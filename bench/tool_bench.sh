#!/bin/sh
# Whole-program benchmark of kelvo on a generated Squish base: the analysis
# (-A), the dry run (-d) and a real expiry of half the messages, each beside
# `cat` of the same data file to /dev/null, measured in the same run with a
# warm page cache. Each kelvo run alternates with its cat run (cat, kelvo,
# cat, kelvo ...), so that the machine's load falls on both alike.
#
# Reports for each run: wall seconds (best of ROUNDS), the ratio to cat (and
# for the expiry, to the analysis), peak memory (/usr/bin/time), and, when
# strace is installed, system calls per message examined and, for the real
# expiry, reads and writes of the base per message killed.
#
# PATTERN places the due half of the messages (see tools/make_bigbase.cpp):
# alternate (every second one), scattered (a random half) or clustered (the
# older half first, as in a real base).
#
#   sh bench/tool_bench.sh [BUILD_DIR] [MESSAGES] [ROUNDS] [PATTERN]
set -e
build=${1:-build-bench}
count=${2:-1000000}
rounds=${3:-3}
pattern=${4:-alternate}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$build/make_bigbase" "$work/big" "$count" 1200 "$pattern"
printf 'EchoArea BIG.AREA %s/big -$\n' "$work" > "$work/SQUISH.CFG"
cp "$work/big.sqd" "$work/orig.sqd"; cp "$work/big.sqi" "$work/orig.sqi"
restore() { cp "$work/orig.sqd" "$work/big.sqd"; cp "$work/orig.sqi" "$work/big.sqi"; cat "$work/big.sqd" > /dev/null; }

# one timed run, the base restored before it: "seconds KiB"; the command's
# standard output goes to the file given first
timed() {
  restore
  out=$1; shift
  /usr/bin/time -f "%e %M" -o "$work/time" "$@" > "$out" 2>/dev/null || true
  cat "$work/time"
}

# best wall time of ROUNDS alternating runs of cat and of the command given:
# "cat_seconds seconds KiB"
best() {
  cb=""; b=""; i=0
  while [ $i -lt "$rounds" ]; do
    c=$(timed /dev/null cat "$work/big.sqd" | cut -d' ' -f1)
    t=$(timed "$work/out" "$@")
    secs=${t% *}; kb=${t#* }
    if [ -z "$cb" ] || awk -v a="$c" -v b="$cb" 'BEGIN { exit !(a < b) }'; then cb=$c; fi
    if [ -z "$b" ] || awk -v a="$secs" -v b="$b" 'BEGIN { exit !(a < b) }'; then b=$secs; peak=$kb; fi
    i=$((i + 1))
  done
  echo "$cb $b $peak"
}

measure() { # label, kelvo arguments...
  label=$1; shift
  set -- "$build/kelvo" -v "-S$work/SQUISH.CFG" "$@"
  r=$(best "$@")
  cat_secs=$(echo "$r" | cut -d' ' -f1); secs=$(echo "$r" | cut -d' ' -f2); kb=$(echo "$r" | cut -d' ' -f3)
  ratio=$(awk -v a="$secs" -v c="$cat_secs" 'BEGIN { if (c > 0) printf "%.2f", a / c; else print "n/a" }')
  if [ "$label" = analyze ]; then analyze_secs=$secs; fi
  calls=n/a; perkill=""
  if command -v strace >/dev/null 2>&1; then
    restore
    strace -c -f -o "$work/strace" "$@" > /dev/null || true
    total=$(awk '/^100.00/ {print $4}' "$work/strace")
    calls=$(awk -v t="$total" -v n="$count" 'BEGIN { printf "%.4f", t / n }')
    if [ "$label" = expire ]; then
      rw=$(awk '$NF == "pread64" || $NF == "pwrite64" { s += $4 } END { print s + 0 }' "$work/strace")
      w=$(awk '$NF == "pwrite64" { s += $4 } END { print s + 0 }' "$work/strace")
      perkill=$(awk -v t="$total" -v rw="$rw" -v w="$w" -v n="$count" \
        'BEGIN { printf "  %.2f syscalls, %.2f reads+writes (%.3f writes) per kill", t / (n / 2), rw / (n / 2), w / (n / 2) }')
    fi
  fi
  if [ "$label" = expire ]; then
    perkill="$perkill  $(awk -v a="$secs" -v b="$analyze_secs" 'BEGIN { if (b > 0) printf "%.1f", a / b }')x -A"
  fi
  printf '%-8s %7s s  cat %6s s  ratio %5s  %8s KiB peak  %s syscalls/message%s\n' \
    "$label" "$secs" "$cat_secs" "$ratio" "$kb" "$calls" "$perkill"
}

echo "kelvo on $count messages ($(du -h "$work/orig.sqd" | cut -f1) data file, due: $pattern), best of $rounds," \
  "alternating with cat; load $(cut -d' ' -f1-3 /proc/loadavg):"
measure analyze -A 'BIG.AREA'
measure dump -d 'BIG.AREA'
measure expire 'BIG.AREA'
