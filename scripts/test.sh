#!/usr/bin/env bash
# The full test command: builds Zentrak six ways, as CMakePresets.json spells
# them (native; Windows with MinGW-w64; arm64 Linux with the aarch64 cross
# compiler; native with AddressSanitizer and UndefinedBehaviorSanitizer;
# clang with a distribution's flags; the clang fuzz targets) and runs every
# test of each: the Windows build under Wine in a throwaway prefix, the
# arm64 build under qemu-user, each fuzz target for a few seconds
# (ZENTRAK_FUZZ_SECONDS). The native build's tests include the release
# packages, checked with lintian and rpmlint and built twice for the same
# bytes. Installs what is missing. Nothing may be skipped for want of a tool
# here, and the concurrency tests run at full size.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/scripts/packages.sh"
ensure_packages "${NATIVE_PACKAGES[@]}" "${CROSS_PACKAGES[@]}" \
  /usr/src/googletest/CMakeLists.txt:googletest \
  wine:wine /usr/lib/wine/wine64:wine64 rpmbuild:rpm rpmlint:rpmlint \
  clang++:clang groff:groff-base man:man-db unzip:unzip dpkg-deb:dpkg-dev \
  strace:strace make:make bash:bash unshare:util-linux lintian:lintian git:git \
  prometheus-node-exporter:prometheus-node-exporter promtool:prometheus \
  prometheus-pushgateway:prometheus-pushgateway openssl:openssl \
  readelf:binutils jq:jq \
  '/usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a:libclang-rt-dev'
export ZENTRAK_REQUIRE_ALL=1 ZENTRAK_HAMMER_RUNS=200
cd "$root"

builds=(linux windows arm64 sanitize clang fuzz)
for preset in "${builds[@]}"; do
  echo "=== build: $preset"
  options=()
  [[ $preset == fuzz ]] && options=(-DZENTRAK_FUZZ_SECONDS="${ZENTRAK_FUZZ_SECONDS:-5}")
  cmake --preset "$preset" "${options[@]}" >/dev/null
  cmake --build --preset "$preset"
done

# A throwaway Wine prefix: the tests never touch a real registry. One
# persistent wineserver spares every test Wine's start-up.
prefix=$(mktemp -d "${TMPDIR:-/tmp}/zentrak-wine.XXXXXX")
export WINEPREFIX=$prefix ZENTRAK_TEST_WINEPREFIX=$prefix WINEDEBUG=-all
cleanup() {
  wineserver -k 2>/dev/null || true
  rm -rf "$prefix"
}
trap cleanup EXIT
echo "=== preparing Wine prefix $prefix"
wineserver -p
wineboot -i >/dev/null 2>&1

failed=()
for preset in "${builds[@]}"; do
  echo "=== tests: $preset"
  ctest --preset "$preset" || failed+=("$preset")
done
if ((${#failed[@]})); then
  echo "FAILED: ${failed[*]}"
  exit 1
fi
echo "All tests passed, none skipped, on the ${builds[*]} builds; packages checked and reproducible."
