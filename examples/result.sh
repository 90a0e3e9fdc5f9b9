#!/bin/sh
# Times a command and ends with the command's own exit status, so that a
# failing build still fails the CI job: zentrak itself exits 0 whatever the
# command did. 127 means the command could not be started.
#   ./result.sh 'make all'
# Set ZENTRAK to the program's path when it is not on PATH.
zentrak=${ZENTRAK:-zentrak}
log=$(mktemp) || exit 1
trap 'rm -f "$log"' EXIT

"$zentrak" -C"$1" | tee "$log"
exit_line='^Exit code of child process is \([0-9]*\)\. .*'
code=$(sed -n "s/$exit_line/\1/p" "$log")
exit "${code:-127}"
