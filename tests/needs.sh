#!/bin/sh
# Runs a test that needs programs beyond the build's own:
#   needs.sh TOOL... -- COMMAND [ARGUMENT...]
# When a TOOL is missing, says which and exits 77, which ctest shows as
# skipped; where every test must run (ZENTRAK_REQUIRE_ALL=1, as the full
# test command sets), that is a failure instead.
while [ "$#" -gt 0 ] && [ "$1" != "--" ]; do
  if ! command -v "$1" >/dev/null 2>&1; then
    echo "skipped: $1 is not installed (scripts/test.sh installs it)"
    [ "${ZENTRAK_REQUIRE_ALL:-}" = 1 ] && exit 1
    exit 77
  fi
  shift
done
shift
exec "$@"
