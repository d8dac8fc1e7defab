#!/bin/sh
# Whole-program benchmark of kelvo on a generated Squish base: the analysis
# (-A), the dry run (-d) and a real expiry of half the messages, each beside
# `cat` of the same data file to /dev/null, measured in the same run with a
# warm page cache.
#
# Reports for each run: wall seconds (best of ROUNDS), the ratio to cat,
# peak memory (/usr/bin/time), and, when strace is installed, system calls
# per message examined and, for the real expiry, reads and writes of the
# base per message killed.
#
#   sh bench/tool_bench.sh [BUILD_DIR] [MESSAGES] [ROUNDS]
set -e
build=${1:-build-bench}
count=${2:-1000000}
rounds=${3:-3}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$build/make_bigbase" "$work/big" "$count"
printf 'EchoArea BIG.AREA %s/big -$\n' "$work" > "$work/SQUISH.CFG"
cp "$work/big.sqd" "$work/orig.sqd"; cp "$work/big.sqi" "$work/orig.sqi"
restore() { cp "$work/orig.sqd" "$work/big.sqd"; cp "$work/orig.sqi" "$work/big.sqi"; cat "$work/big.sqd" > /dev/null; }

# best wall time of ROUNDS runs of a command (the base restored before
# each); its standard output goes to $out
best() {
  b=""
  i=0
  while [ $i -lt "$rounds" ]; do
    restore
    /usr/bin/time -f "%e %M" -o "$work/time" "$@" > "$out" 2>/dev/null || true
    read secs kb < "$work/time"
    if [ -z "$b" ] || awk -v a="$secs" -v b="$b" 'BEGIN { exit !(a < b) }'; then b=$secs; peak=$kb; fi
    i=$((i + 1))
  done
  echo "$b $peak"
}

measure() { # label, kelvo arguments...
  label=$1; shift
  set -- "$build/kelvo" -v "-S$work/SQUISH.CFG" "$@"
  out=/dev/null
  read cat_secs cat_kb <<EOF
$(best cat "$work/big.sqd")
EOF
  out=$work/out
  read secs kb <<EOF
$(best "$@")
EOF
  ratio=$(awk -v a="$secs" -v c="$cat_secs" 'BEGIN { if (c > 0) printf "%.2f", a / c; else print "n/a" }')
  calls=n/a; perkill=""
  if command -v strace >/dev/null 2>&1; then
    restore
    strace -c -f -o "$work/strace" "$@" > /dev/null || true
    total=$(awk '/^100.00/ {print $4}' "$work/strace")
    calls=$(awk -v t="$total" -v n="$count" 'BEGIN { printf "%.4f", t / n }')
    if [ "$label" = expire ]; then
      rw=$(awk '$NF == "pread64" || $NF == "pwrite64" { s += $4 } END { print s + 0 }' "$work/strace")
      perkill=$(awk -v t="$total" -v rw="$rw" -v n="$count" \
        'BEGIN { printf "  %.2f syscalls, %.2f reads+writes per kill", t / (n / 2), rw / (n / 2) }')
    fi
  fi
  printf '%-8s %7s s  cat %6s s  ratio %5s  %8s KiB peak  %s syscalls/message%s\n' \
    "$label" "$secs" "$cat_secs" "$ratio" "$kb" "$calls" "$perkill"
}

echo "kelvo on $count messages ($(du -h "$work/orig.sqd" | cut -f1) data file), best of $rounds:"
measure analyze -A 'BIG.AREA'
measure dump -d 'BIG.AREA'
measure expire 'BIG.AREA'
