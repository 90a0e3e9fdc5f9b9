#!/usr/bin/env bash
# Builds the native release program into build/release/zentrak.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/scripts/packages.sh"
ensure_packages "${NATIVE_PACKAGES[@]}"
cd "$root"
cmake --preset release >/dev/null
cmake --build --preset release
