#!/bin/sh
# The shared library exports exactly the calls and data that dovaru.h marks
# DOVARU_API: nothing of the engines' insides leaks into the dynamic symbol
# table, and nothing public is missing.
#   exports_check.sh LIBRARY HEADER
set -eu
library=$1 header=$2
expected=$(sed -n 's/^DOVARU_API .*[ *]\([A-Za-z_][A-Za-z0-9_]*\)[[(;].*/\1/p' "$header" | sort)
# AddressSanitizer adds an __odr_asan.<name> marker for every exported
# variable; it is instrumentation, not interface.
exported=$(nm -D --defined-only "$library" | awk '{ sub(/@.*/, "", $3); if ($3 !~ /^__odr_asan/) print $3 }' | sort)
[ -n "$expected" ] || { echo "exports_check: no DOVARU_API names in $header" >&2; exit 1; }
if [ "$expected" != "$exported" ]; then
  echo "exports_check: exported symbols differ from dovaru.h" >&2
  echo "declared: $(echo $expected)" >&2
  echo "exported: $(echo $exported)" >&2
  exit 1
fi
echo "exports_check: $(echo "$expected" | wc -l) symbols, as declared"
