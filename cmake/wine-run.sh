#!/bin/sh
# Runs a Windows program of the build under Wine, for CTest, in a throwaway
# prefix: $ZENTRAK_TEST_WINEPREFIX when it is set (the test command makes one
# and keeps a wineserver running in it), else a new one, removed afterwards.
# Never the caller's own prefix, and no menu entries for the desktop.
export WINEDEBUG=-all WINEDLLOVERRIDES="winemenubuilder.exe=d"
if [ -n "${ZENTRAK_TEST_WINEPREFIX:-}" ]; then
  WINEPREFIX=$ZENTRAK_TEST_WINEPREFIX exec wine "$@"
fi
WINEPREFIX=$(mktemp -d "${TMPDIR:-/tmp}/zentrak-wine.XXXXXX") || exit 1
export WINEPREFIX
wine "$@"
status=$?
wineserver -k 2>/dev/null
rm -rf "$WINEPREFIX"
exit "$status"
