# Sourced by the build and test scripts: installs Debian packages that are
# missing, so both scripts work on a fresh machine.

# ensure_packages "check:package..." ...: each check is a command name or an
# absolute path (a glob may stand for the version parts); when it is missing,
# its packages are installed.
ensure_packages() {
  local missing=() entry check packages
  for entry in "$@"; do
    check=${entry%%:*}
    packages=${entry#*:}
    if [[ $check == /* ]]; then
      compgen -G "$check" >/dev/null && continue
    else
      command -v "$check" >/dev/null 2>&1 && continue
    fi
    # shellcheck disable=SC2206  # a check may name several packages
    missing+=($packages)
  done
  ((${#missing[@]})) || return 0
  local sudo=
  [[ $(id -u) -eq 0 ]] || sudo=sudo
  echo "Installing ${missing[*]}"
  $sudo apt-get update -q
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q \
    --no-install-recommends "${missing[@]}"
}

# libcurl's development files: for zentrak-push, the companion that pushes.
NATIVE_PACKAGES=(cmake:cmake ninja:ninja-build g++:g++ python3:python3
  '/usr/include/*/curl/curl.h:libcurl4-openssl-dev')
# The cross compilers of the Windows and arm64 builds, and the emulator that
# runs the arm64 program.
CROSS_PACKAGES=(x86_64-w64-mingw32-g++-posix:g++-mingw-w64-x86-64-posix
  aarch64-linux-gnu-g++:g++-aarch64-linux-gnu
  qemu-aarch64-static:qemu-user-static)
