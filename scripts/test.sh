#!/usr/bin/env bash
# Builds Zentrak five ways (native; Windows with MinGW-w64; arm64 Linux with
# the aarch64 cross compiler; native with AddressSanitizer and
# UndefinedBehaviorSanitizer; the clang fuzz targets) and runs every test of
# each: the Windows build under Wine in a throwaway prefix, the arm64 build
# under qemu-user, each fuzz target for a few seconds (ZENTRAK_FUZZ_SECONDS).
# Then builds the release packages, checks them with lintian and rpmlint,
# installs the .rpm into a throwaway root, and checks that two clones at
# different paths build the same bytes. Installs what is missing.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build
source "$root/scripts/packages.sh"
ensure_packages "${NATIVE_PACKAGES[@]}" "${CROSS_PACKAGES[@]}" \
  /usr/src/googletest/CMakeLists.txt:googletest \
  wine:wine /usr/lib/wine/wine64:wine64 rpmbuild:rpm rpmlint:rpmlint \
  clang++:clang groff:groff-base man:man-db unzip:unzip dpkg-deb:dpkg-dev \
  strace:strace make:make bash:bash unshare:util-linux lintian:lintian git:git \
  prometheus-node-exporter:prometheus-node-exporter promtool:prometheus \
  '/usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a:libclang-rt-dev'

configure_and_build() {
  local name=$1
  shift
  echo "=== build: $name"
  cmake -S "$root" -B "$build/$name" -G Ninja -DZENTRAK_WERROR=ON "$@" >/dev/null
  cmake --build "$build/$name"
}
configure_and_build linux -DCMAKE_BUILD_TYPE=Release
configure_and_build windows -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake"
configure_and_build arm64 -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/aarch64-linux-gnu.cmake"
configure_and_build sanitize -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZENTRAK_SANITIZE=ON
configure_and_build fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ \
  -DZENTRAK_SANITIZE=ON -DZENTRAK_FUZZ=ON -DZENTRAK_TESTS=OFF \
  -DZENTRAK_FUZZ_SECONDS="${ZENTRAK_FUZZ_SECONDS:-5}"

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
for name in linux windows arm64 sanitize fuzz; do
  echo "=== tests: $name"
  ctest --test-dir "$build/$name" --output-on-failure || failed+=("$name")
done
echo "=== packages"
if ! { "$root/scripts/package.sh" && python3 "$root/tests/check_packages.py" "$build/packages"; }; then
  failed+=(packages)
fi
echo "=== reproducible packages"
"$root/tests/check_reproducible.sh" || failed+=(reproducible)
if ((${#failed[@]})); then
  echo "FAILED: ${failed[*]}"
  exit 1
fi
echo "All tests passed on the linux, windows, arm64, sanitize and fuzz builds; packages checked and reproducible."
