#!/usr/bin/env bash
# Builds the native release program into build/release/zentrak.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/scripts/packages.sh"
ensure_packages "${NATIVE_PACKAGES[@]}"
cmake -S "$root" -B "$root/build/release" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DZENTRAK_TESTS=OFF >/dev/null
cmake --build "$root/build/release"
