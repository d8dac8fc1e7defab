#!/bin/sh
# Every man page renders without a warning: groff -ww -man -z prints nothing.
# Exit 77 (skipped) when groff is not installed.
#   man_lint.sh PAGE...
command -v groff >/dev/null 2>&1 || { echo "man_lint: groff not installed" >&2; exit 77; }
status=0
for page in "$@"; do
  warnings=$(groff -ww -man -z "$page" 2>&1)
  if [ -n "$warnings" ]; then
    echo "man_lint: $page:" >&2
    echo "$warnings" >&2
    status=1
  fi
done
[ $# -gt 0 ] || { echo "man_lint: no pages given" >&2; exit 1; }
exit $status
