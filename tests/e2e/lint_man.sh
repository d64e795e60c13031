#!/bin/sh
# Usage: lint_man.sh PAGE...
# Formats each manual page with groff, every warning enabled and treated as
# an error, and lints it with mandoc when that is installed.
status=0
for page in "$@"; do
  warnings=$(groff -man -ww -z "$page" 2>&1)
  if [ -n "$warnings" ]; then
    printf '%s\n' "$warnings"
    status=1
  fi
  if command -v mandoc >/dev/null 2>&1; then
    mandoc -Tlint -Wwarning "$page" || status=1
  fi
done
command -v mandoc >/dev/null 2>&1 || echo "mandoc is not installed: groff only"
exit $status
