#!/usr/bin/env bash
# Builds the release program and measures its overhead against the floor
# (starting `true`), GNU time and bash's time, and the accuracy of -C.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/scripts/packages.sh"
ensure_packages /usr/bin/time:time bash:bash
"$root/scripts/build.sh" >/dev/null
exec python3 "$root/bench/bench.py" --program "$root/build/release/zentrak" "$@"
