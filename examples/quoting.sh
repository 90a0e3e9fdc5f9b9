#!/bin/sh
# A command that uses its own shell's variables: the calling shell expands $
# inside double quotes before zentrak runs, so each of the command's $ is
# escaped (\$), and so are the double quotes that keep a file name whole
# (\"). Quotes do not nest: inside, single quotes group the words of sh -c.
# Set ZENTRAK to the program's path when it is not on PATH.
zentrak=${ZENTRAK:-zentrak}
folder=$(mktemp -d) || exit 1
trap 'rm -rf "$folder"' EXIT
cd "$folder" || exit 1
echo one > "one.log"
echo two > "two words.log"

"$zentrak" -C"sh -c 'for f in *.log; do gzip -9 \"\$f\"; done; ls'"
