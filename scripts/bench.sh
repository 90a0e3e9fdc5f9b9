#!/usr/bin/env bash
# Builds the release program and measures its overhead against the floor
# (starting `true`), GNU time and bash's time, the accuracy of -C, and what a
# push to a Pushgateway costs. Options go to bench/bench.py.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/scripts/packages.sh"
ensure_packages /usr/bin/time:time bash:bash \
  prometheus-pushgateway:prometheus-pushgateway
"$root/scripts/build.sh" >/dev/null
exec python3 "$root/bench/bench.py" --program "$root/build/release/zentrak" "$@"
