#!/bin/sh
# Whole-program benchmark of a pack: a generated Squish base of MESSAGES
# messages is expired once by kelvo (every second message, scattered through
# the whole file), and that base is then packed (pack_area, AreaPack) beside
# `cp` of its data file, and beside `cp` followed by `sync` (the pack syncs
# what it writes, cp leaves it in the page cache), in the same run with a
# warm page cache and nothing left to write back before each run.
#
# Reports wall seconds (best of ROUNDS, the expired base restored before
# each), the ratios and the peak memory (/usr/bin/time).
#
#   sh bench/pack_bench.sh [BUILD_DIR] [MESSAGES] [ROUNDS]
set -e
build=${1:-build-bench}
count=${2:-1000000}
rounds=${3:-3}
work=$(mktemp -d "${TMPDIR:-/var/tmp}/pack_bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
"$build/make_bigbase" "$work/big" "$count" > /dev/null
printf 'EchoArea BIG.AREA %s/big -$\n' "$work" > "$work/SQUISH.CFG"
"$build/kelvo" -v "-S$work/SQUISH.CFG" BIG.AREA > /dev/null
cp "$work/big.sqd" "$work/orig.sqd"; cp "$work/big.sqi" "$work/orig.sqi"
restore() {
  rm -f "$work/copy.sqd"
  cp "$work/orig.sqd" "$work/big.sqd"; cp "$work/orig.sqi" "$work/big.sqi"
  sync
  cat "$work/big.sqd" "$work/big.sqi" > /dev/null
}

best() { # command...: best wall seconds and its peak KiB
  b=""
  i=0
  while [ $i -lt "$rounds" ]; do
    restore
    /usr/bin/time -f "%e %M" -o "$work/time" "$@" > /dev/null
    read secs kb < "$work/time"
    if [ -z "$b" ] || awk -v a="$secs" -v b="$b" 'BEGIN { exit !(a < b) }'; then b=$secs; peak=$kb; fi
    i=$((i + 1))
  done
  echo "$b $peak"
}

before=$(du -h "$work/orig.sqd" | cut -f1)
read cp_secs cp_kb <<EOF2
$(best cp "$work/big.sqd" "$work/copy.sqd")
EOF2
read cps_secs cps_kb <<EOF2
$(best sh -c "cp '$work/big.sqd' '$work/copy.sqd' && sync")
EOF2
read secs kb <<EOF2
$(best "$build/pack_area" "$work/big")
EOF2
restore
"$build/pack_area" "$work/big" > /dev/null
after=$(du -h "$work/big.sqd" | cut -f1)
ratio=$(awk -v a="$secs" -v c="$cp_secs" 'BEGIN { if (c > 0) printf "%.2f", a / c; else print "n/a" }')
ratio_sync=$(awk -v a="$secs" -v c="$cps_secs" 'BEGIN { if (c > 0) printf "%.2f", a / c; else print "n/a" }')
echo "pack of $count messages, half expired ($before data file, $after packed), best of $rounds:"
printf 'pack %7s s  cp %6s s  ratio %5s  cp+sync %6s s  ratio %5s  %8s KiB peak\n' \
  "$secs" "$cp_secs" "$ratio" "$cps_secs" "$ratio_sync" "$kb"
