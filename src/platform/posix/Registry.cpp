// TRegistry over a per-user directory tree: $XDG_STATE_HOME/zentrak (by
// default ~/.local/state/zentrak) stands for HKEY_CURRENT_USER, a key is a
// directory and a value is a file in the layout of StoreValue.h.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <optional>

#include "platform/Platform.h"
#include "platform/posix/AccountFile.h"
#include "platform/posix/FileDescriptor.h"
#include "platform/posix/KeyTree.h"
#include "platform/posix/Signals.h"
#include "platform/posix/StoreValue.h"

namespace {

constexpr mode_t kKeyMode = 0700;
constexpr mode_t kValueMode = 0600;
constexpr char kAccountFile[] = "/etc/passwd";
// Names a temporary value file may try before the write gives up.
constexpr int kTemporaryNameAttempts = 16;

bool IsAbsolute(const char* path) { return path != nullptr && path[0] == '/'; }

// The home directory of the account this process acts for, from
// /etc/passwd; empty when it names no absolute one. The file itself, not
// getpwuid_r: a static program cannot safely load the system's name service
// modules, which belong to another C library build.
std::string AccountHome() {
  std::ifstream passwd(kAccountFile);
  const std::string home = HomeOfAccount(passwd, geteuid());
  return IsAbsolute(home.c_str()) ? home : std::string();
}

// The user's home: HOME, or the account's where HOME is unset or relative
// (a system service, some containers), as glib and Python find it.
std::string HomePath() {
  if (const char* home = std::getenv("HOME"); IsAbsolute(home)) return home;
  return AccountHome();
}

// The store's root directory; empty when the user's state directory is unknown.
std::string StoreRootPath() {
  // Relative values are invalid for these variables and are ignored.
  if (const char* state = std::getenv("XDG_STATE_HOME"); IsAbsolute(state)) {
    return std::string(state) + "/zentrak";
  }
  const std::string home = HomePath();
  if (home.empty()) return {};
  return home + "/.local/state/zentrak";
}

// Creates every missing directory along an absolute path.
void MakeDirectories(const std::string& path) {
  for (std::size_t slash = path.find('/', 1); slash != std::string::npos;
       slash = path.find('/', slash + 1)) {
    mkdir(path.substr(0, slash).c_str(), kKeyMode);
  }
  mkdir(path.c_str(), kKeyMode);
}

UniqueFd OpenStoreRoot(bool canCreate) {
  const std::string root = StoreRootPath();
  if (root.empty()) return UniqueFd();
  UniqueFd fd(open(root.c_str(), kDirectoryFlags));
  if (!fd.IsOpen() && errno == ENOENT && canCreate) {
    MakeDirectories(root);
    fd = UniqueFd(open(root.c_str(), kDirectoryFlags));
  }
  return fd;
}

// Key names become directory entries, so they may not step outside the store.
bool IsValidName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find('/') == std::string::npos;
}

// Splits a backslash-separated key path; empty when a component is invalid.
std::optional<std::vector<std::string>> KeyPathComponents(
    const std::string& path) {
  std::vector<std::string> components;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('\\', start);
    if (end == std::string::npos) end = path.size();
    std::string component = path.substr(start, end - start);
    if (!component.empty()) {
      if (!IsValidName(component)) return std::nullopt;
      components.push_back(std::move(component));
    }
    start = end + 1;
  }
  return components;
}

// Opens the key directory `name` below `parent`, never through a symbolic link.
UniqueFd OpenKeyDirectory(int parent, const std::string& name, bool canCreate) {
  UniqueFd fd(openat(parent, name.c_str(), kDirectoryFlags | O_NOFOLLOW));
  if (!fd.IsOpen() && errno == ENOENT && canCreate) {
    mkdirat(parent, name.c_str(), kKeyMode);
    fd = UniqueFd(openat(parent, name.c_str(), kDirectoryFlags | O_NOFOLLOW));
  }
  return fd;
}

// Walks `components` down from `base`.
UniqueFd OpenKeyPath(UniqueFd base, const std::vector<std::string>& components,
                     bool canCreate) {
  UniqueFd key = std::move(base);
  for (const std::string& name : components) {
    if (!key.IsOpen()) break;
    key = OpenKeyDirectory(key.Get(), name, canCreate);
  }
  return key;
}

// Keys are opened for full access, also when only read, as on Windows.
bool AllowsFullAccess(int key) {
  return faccessat(key, ".", R_OK | W_OK | X_OK, AT_EACCESS) == 0;
}

// Reads at most `limit` bytes of a regular file; empty when it is not one.
std::optional<std::string> ReadValueFile(int key, const std::string& name,
                                         std::size_t limit) {
  // O_NONBLOCK: a FIFO planted in the store must not hang the program.
  UniqueFd fd(openat(key, name.c_str(),
                     O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat info {};
  if (!fd.IsOpen() || fstat(fd.Get(), &info) != 0 || !S_ISREG(info.st_mode)) {
    return std::nullopt;
  }
  std::string bytes(limit, '\0');
  std::size_t filled = 0;
  while (filled < limit) {
    const ssize_t got = read(fd.Get(), &bytes[filled], limit - filled);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::nullopt;
    if (got == 0) break;
    filled += static_cast<std::size_t>(got);
  }
  bytes.resize(filled);
  return bytes;
}

// 64 bits from the system's random source, or from the clock and the process
// id where it has none.
std::uint64_t RandomNumber() {
  std::uint64_t number = 0;
  if (getentropy(&number, sizeof number) == 0) return number;
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::uint64_t>(now.tv_nsec) * 0x9E3779B97F4A7C15u ^
         static_cast<std::uint64_t>(now.tv_sec) ^
         static_cast<std::uint64_t>(getpid()) << 32;
}

// Creates a temporary file beside the value `name` under a random name, which
// it stores in `temporary`. The file is created exclusively, so whatever was
// planted at a name (a FIFO, a link, another writer's file, also one from
// another pid namespace) only makes it pick another.
UniqueFd CreateTemporaryFile(int key, const std::string& name,
                             std::string& temporary) {
  for (int attempt = 0; attempt < kTemporaryNameAttempts; ++attempt) {
    char suffix[17];
    std::snprintf(suffix, sizeof suffix, "%016llx",
                  static_cast<unsigned long long>(RandomNumber()));
    temporary = "." + name + "." + suffix + ".tmp";
    UniqueFd fd(openat(key, temporary.c_str(),
                       O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                       kValueMode));
    if (fd.IsOpen() || errno != EEXIST) return fd;
  }
  return UniqueFd();
}

// Writes the value beside its final place and renames it over the old one, so
// a reader sees the old value or the new one, never a torn one, and a failed
// write leaves the old value in place. Signals are held off meanwhile, so an
// interrupt never leaves the temporary file behind. A file size limit makes
// the write fail like any other, instead of killing the process by SIGXFSZ
// once the signals are let through.
bool ReplaceValueFile(int key, const std::string& name,
                      const std::string& bytes) {
  const SignalAction fileSizeLimitIgnored(SIGXFSZ, SIG_IGN);
  const SignalsHeldOff held;
  std::string temporary;
  UniqueFd fd = CreateTemporaryFile(key, name, temporary);
  if (!fd.IsOpen()) return false;
  const bool written = WriteAll(fd.Get(), bytes);
  const bool closed = close(fd.Release()) == 0;
  if (written && closed &&
      renameat(key, temporary.c_str(), key, name.c_str()) == 0) {
    return true;
  }
  unlinkat(key, temporary.c_str(), 0);
  return false;
}

}  // namespace

struct TRegistry::Impl {
  UniqueFd key;
};

TRegistry::TRegistry() : impl_(std::make_unique<Impl>()) {}

TRegistry::~TRegistry() = default;

bool TRegistry::OpenKey(const std::string& path, bool canCreate) {
  CloseKey();
  const auto components = KeyPathComponents(path);
  if (!components) return false;
  impl_->key = OpenKeyPath(OpenStoreRoot(canCreate), *components, canCreate);
  if (impl_->key.IsOpen() && !AllowsFullAccess(impl_->key.Get())) {
    impl_->key.Reset();
  }
  return impl_->key.IsOpen();
}

void TRegistry::WriteInteger(const std::string& name, std::int32_t value) {
  if (!impl_->key.IsOpen() || !IsValidName(name) ||
      !ReplaceValueFile(impl_->key.Get(), name,
                        EncodeDwordValue(static_cast<std::uint32_t>(value)))) {
    throw ERegistryException("Failed to set data for '" + name + "'");
  }
}

std::int32_t TRegistry::ReadInteger(const std::string& name) {
  if (!impl_->key.IsOpen() || !IsValidName(name)) {
    throw ERegistryException("Failed to get data for '" + name + "'");
  }
  // One byte more than a DWORD value needs shows a value that is too long.
  const auto bytes = ReadValueFile(impl_->key.Get(), name, kDwordValueSize + 1);
  const auto number = bytes ? DecodeDwordValue(*bytes) : std::nullopt;
  if (!number) {
    throw ERegistryException("Invalid data type for '" + name + "'");
  }
  return static_cast<std::int32_t>(*number);
}

bool TRegistry::DeleteKey(const std::string& path) {
  auto components = KeyPathComponents(path);
  if (!components || components->empty()) return false;
  const std::string name = std::move(components->back());
  components->pop_back();
  UniqueFd base(impl_->key.IsOpen() ? dup(impl_->key.Get())
                                    : OpenStoreRoot(false).Release());
  UniqueFd parent = components->empty()
                        ? std::move(base)
                        : OpenKeyPath(std::move(base), *components, false);
  return parent.IsOpen() && RemoveKeyTree(parent.Get(), name);
}

void TRegistry::CloseKey() { impl_->key.Reset(); }
