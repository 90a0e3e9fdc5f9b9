#!/bin/sh
# Two jobs timed at once, each with a start mark of its own. There is one
# mark per user, under XDG_STATE_HOME, so each job gives every zentrak call a
# folder of its own there. (-C needs no mark and no such care.)
# Set ZENTRAK to the program's path when it is not on PATH.
zentrak=${ZENTRAK:-zentrak}
marks=$(mktemp -d) || exit 1
trap 'rm -rf "$marks"' EXIT

job() {  # job NAME SECONDS
  XDG_STATE_HOME=$marks/$1 "$zentrak" -start > /dev/null
  sleep "$2"
  XDG_STATE_HOME=$marks/$1 "$zentrak" -stop | sed -n "s/^Elapsed/$1: Elapsed/p"
}
job short 0.2 &
job long 0.6 &
wait
