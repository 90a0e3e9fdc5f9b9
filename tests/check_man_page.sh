#!/bin/sh
# The man page renders without a single groff warning, and man shows it.
set -eu
page=$1
warnings=$(groff -man -ww -z "$page" 2>&1)
if [ -n "$warnings" ]; then
  printf '%s\n' "$warnings"
  exit 1
fi
MANWIDTH=80 man -l "$page" | grep -q "zentrak - time a batch job or a command"
echo "man page renders cleanly"
