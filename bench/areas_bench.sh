#!/bin/sh
# Whole-program benchmark of many small Squish areas kept in one directory,
# as mail systems keep their echo areas: the cost of an area must not grow
# with the number of files beside it, and a run over N areas must grow
# linearly in N.
#
#  1. kelvo -A over the same 199 areas of 50 messages, once in a directory
#     of 398 files (those areas alone) and once in one of 4,000 (2,000 areas);
#  2. kelvo -A over 2,000 and over 10,000 areas of 10 messages, each set in
#     one directory: the time per area of both;
#  3. a real expiry of 2,000 areas of 50 messages (half of them due).
# The compared runs alternate (A, B, A, B ...) so that the machine's load
# falls on both alike; each figure is the best of ROUNDS wall times. With
# strace installed, the getdents64 calls of run 3 are counted.
#
#   sh bench/areas_bench.sh [BUILD_DIR] [ROUNDS]
set -e
build=${1:-build-bench}
rounds=${2:-3}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# config FILE DIR COUNT: EchoArea lines for areas a0 .. a<COUNT-1> of DIR.
config() {
  awk -v d="$2" -v n="$3" 'BEGIN { for (i = 0; i < n; i++) printf "EchoArea A%d %s/a%d -$\n", i, d, i }' > "$1"
}

"$build/make_areas" "$work/few" 199 50
"$build/make_areas" "$work/crowd" 2000 50
"$build/make_areas" "$work/small2k" 2000 10
"$build/make_areas" "$work/small10k" 10000 10
config "$work/few.cfg" "$work/few" 199
config "$work/crowd199.cfg" "$work/crowd" 199
config "$work/crowd.cfg" "$work/crowd" 2000
config "$work/small2k.cfg" "$work/small2k" 2000
config "$work/small10k.cfg" "$work/small10k" 10000

# seconds of one run of kelvo with the arguments given (the clock's
# nanoseconds: the small runs take a few hundredths of a second)
timed() {
  t0=$(date +%s%N)
  "$build/kelvo" "$@" > /dev/null 2>&1 || true
  t1=$(date +%s%N)
  awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.4f\n", (b - a) / 1e9 }'
}
lower() { awk -v a="$1" -v b="$2" 'BEGIN { print (b == "" || a < b) ? a : b }'; }

# pair LABEL_A ARGS_A LABEL_B ARGS_B: best wall time of each, alternating
pair() {
  a=""; b=""; i=0
  while [ $i -lt "$rounds" ]; do
    a=$(lower "$(eval timed $2)" "$a")
    b=$(lower "$(eval timed $4)" "$b")
    i=$((i + 1))
  done
  echo "$a $b"
}

echo "kelvo on many small areas in one directory, best of $rounds, alternating; load $(cut -d' ' -f1-3 /proc/loadavg):"
read few crowd <<EOF
$(pair few "-A -S$work/few.cfg '*'" crowd "-A -S$work/crowd199.cfg '*'")
EOF
echo "  199 areas -A: among 398 files $few s, among 4,000 files $crowd s, ratio" \
  "$(awk -v a="$crowd" -v b="$few" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }')"

read t2k t10k <<EOF
$(pair 2k "-A -S$work/small2k.cfg '*'" 10k "-A -S$work/small10k.cfg '*'")
EOF
echo "  -A of 10-message areas: 2,000 in $t2k s, 10,000 in $t10k s;" \
  "$(awk -v a="$t2k" -v b="$t10k" 'BEGIN { printf "%.0f and %.0f us per area, ratio %.2f", a / 2000 * 1e6, b / 10000 * 1e6, (b / 10000) / (a / 2000) }')"

cp -r "$work/crowd" "$work/orig"
best=""; i=0
while [ $i -lt "$rounds" ]; do
  rm -rf "$work/crowd"; cp -r "$work/orig" "$work/crowd"
  best=$(lower "$(timed -v "-S$work/crowd.cfg" '*')" "$best")
  i=$((i + 1))
done
echo "  expiry of 2,000 areas of 50 messages: $best s" \
  "($(awk -v a="$best" 'BEGIN { printf "%.0f", a / 2000 * 1e6 }') us per area)"
if command -v strace >/dev/null 2>&1; then
  rm -rf "$work/crowd"; cp -r "$work/orig" "$work/crowd"
  strace -c -f -o "$work/strace" "$build/kelvo" -v "-S$work/crowd.cfg" '*' > /dev/null 2>&1 || true
  echo "  its getdents64 calls: $(awk '$NF == "getdents64" { print $4 }' "$work/strace" | grep . || echo 0)"
fi
