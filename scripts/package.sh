#!/usr/bin/env bash
# Builds the release packages into build/packages: for amd64 and arm64 Linux
# zentrak_<version>_<arch>.deb and zentrak-<version>-1.<arch>.rpm (the
# program, its man page, licence, changelog, the example scripts and the
# alerting rules), and zentrak-<version>-windows-x64.zip (Zentrak.exe, a short
# readme, the licence, the example batch files and the alerting rules).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/scripts/packages.sh"
ensure_packages "${NATIVE_PACKAGES[@]}" "${CROSS_PACKAGES[@]}" \
  dpkg-deb:dpkg-dev rpmbuild:rpm gzip:gzip git:git

# Every time stamp in the packages is the last commit's (the build's, outside
# a git checkout), so that one commit always gives the same bytes; zip keeps
# local times, so the zone is fixed.
: "${SOURCE_DATE_EPOCH:=$(git -c safe.directory="$root" -C "$root" log -1 \
  --format=%ct 2>/dev/null || date +%s)}"
export SOURCE_DATE_EPOCH TZ=UTC

package() {
  local preset=$1
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset"
  cpack --config "$root/build/$preset/CPackConfig.cmake" -B "$root/build/packages"
}
cd "$root"
package release
package arm64-release
package windows-release
rm -rf "$root/build/packages/_CPack_Packages"
ls -l "$root/build/packages"
