#!/usr/bin/env bash
# Builds the release packages twice, from two clones of the last commit at
# paths of different lengths, and checks that both builds give the same bytes.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/zentrak-reproducible.XXXXXX")
trap 'rm -rf "$work"' EXIT
first=$work/a/zentrak
second=$work/another-place/z
for clone in "$first" "$second"; do
  git -c safe.directory="$root" clone -q "$root" "$clone"
  "$clone/scripts/package.sh" >/dev/null
done
status=0
for package in "$first"/build/packages/*.{deb,rpm,zip}; do
  name=$(basename "$package")
  if cmp "$package" "$second/build/packages/$name"; then
    echo "$name: the same bytes from both builds"
  else
    status=1
  fi
done
exit "$status"
