#!/bin/sh
# Renders each manual page with groff, warnings on, and fails on any warning or
# on a page without its NAME and SYNOPSIS sections or its --version. Ends with
# 77 (skipped) when groff is not installed.
command -v groff >/dev/null 2>&1 || { echo "groff not installed: manual pages not rendered"; exit 77; }
fail=0
for page in "$@"; do
  name=$(basename "$page")
  warnings=$(LC_ALL=C.UTF-8 groff -man -Tutf8 -ww -z "$page" 2>&1)
  if [ -n "$warnings" ]; then
    echo "$name: groff warns:"; echo "$warnings"; fail=1
  fi
  text=$(groff -man -Tascii -P-c -P-b -P-u "$page" 2>/dev/null)
  for want in NAME SYNOPSIS DESCRIPTION "EXIT STATUS" "--version"; do
    printf '%s\n' "$text" | grep -q -e "$want" || { echo "$name: no $want"; fail=1; }
  done
  grep -q '@VERSION@' "$page" && { echo "$name: version not filled in"; fail=1; }
done
[ "$fail" = 0 ] && echo "manual pages render without warnings: $*"
exit "$fail"
