#!/bin/sh
# Builds a sample mail setup in demo/ and shows what kelvo does with it:
# the analysis (-A), a dry run in the long form (-d+) and a real expiry.
set -e
build=${1:-build}
rm -rf demo
"$build/make_sample" demo
run() {
  echo
  echo "\$ kelvo $*"
  "$build/kelvo" "$@" || echo "(exit status $?)"
}
run -Sdemo/SQUISH.CFG -A '*'
run -Sdemo/SQUISH.CFG -d+ -u '*'
run -Sdemo/SQUISH.CFG -u '*'
run -Sdemo/SQUISH.CFG -A '*'
