#!/bin/sh
# A nightly job timed with zentrak: a start mark before the work, after each
# step the time since that mark (so far, not the step's own), one step timed
# on its own, and the mark cleared at the end. The first -clear only starts
# from a clean store: leave it out where other jobs may be timing.
# Set ZENTRAK to the program's path when it is not on PATH.
#
# Under `set -e` a step that fails ends the job with its status. Time the
# whole job with ZENTRAK_EXIT=command on the outer call, as the recipes do:
# the job's status is then what that call publishes, and its inner -C steps,
# which inherit the variable, fail with their command.
set -eu
zentrak=${ZENTRAK:-zentrak}

"$zentrak" -clear
"$zentrak" -start
echo "step 1: preparing"
sleep 0.2
"$zentrak" -stop
echo "step 2: building"
sleep 0.3
"$zentrak" -stop
"$zentrak" -C"sh -c 'echo step 3: packing; sleep 0.1'"

# A mistyped command is the one thing zentrak fails on (|| keeps a
# `set -e` script going).
"$zentrak" -Stop || echo "a bad argument gives status $?"

"$zentrak" -clear
