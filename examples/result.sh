#!/bin/sh
# Times a command and ends with the command's own exit status, so that a
# failing build still fails the CI job: ZENTRAK_EXIT=command asks zentrak
# for it (127 when the command was not found, 126 when it could not run).
#   ./result.sh 'make all'
# Set ZENTRAK to the program's path when it is not on PATH.
zentrak=${ZENTRAK:-zentrak}

ZENTRAK_EXIT=command exec "$zentrak" -C"$1"
