#!/bin/sh
# A command that uses its own shell variables goes to zentrak in single
# quotes: the calling shell then leaves every $ alone, and the command's
# shell expands it. Inside -C"..." the calling shell would expand $f itself,
# to nothing, before zentrak even ran.
# Set ZENTRAK to the program's path when it is not on PATH.
zentrak=${ZENTRAK:-zentrak}
cd "$(mktemp -d)" || exit 1
echo one > one.log
echo two > two.log

"$zentrak" -C'sh -c "for f in *.log; do gzip -9 $f; done; ls"'
