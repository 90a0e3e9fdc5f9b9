// TRegistry over a per-user directory tree: $XDG_STATE_HOME/zentrak (by
// default ~/.local/state/zentrak) stands for HKEY_CURRENT_USER, a key is a
// directory and a value is a file in the layout of StoreValue.h.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "Exceptions.h"
#include "platform/Platform.h"
#include "platform/SharedFiles.h"
#include "platform/posix/AccountFile.h"
#include "platform/posix/FileDescriptor.h"
#include "platform/posix/Files.h"
#include "platform/posix/KeyTree.h"
#include "platform/posix/StoreValue.h"
#include "platform/posix/SystemCalls.h"

namespace {

constexpr mode_t kKeyMode = 0700;
constexpr mode_t kValueMode = 0600;
constexpr char kAccountFile[] = "/etc/passwd";
// Far more than any account file: the accounts it would cut are not read.
// The read takes memory for what the file holds, not for this limit.
constexpr std::size_t kAccountFileReadLimit = 16 * 1024 * 1024;

bool IsAbsolute(const char* path) { return path != nullptr && path[0] == '/'; }

// The home directory of the account this process acts for, from
// /etc/passwd; empty when it names no absolute one. The file itself, not
// getpwuid_r: a static program cannot safely load the system's name service
// modules, which belong to another C library build.
std::string AccountHome() {
  const auto passwd =
      ReadRegularFileAt(AT_FDCWD, kAccountFile, kAccountFileReadLimit);
  if (!passwd) return {};
  const std::string home = HomeOfAccount(*passwd, geteuid());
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
  UniqueFd fd(SystemCalls().open(root.c_str(), kDirectoryFlags));
  if (!fd.IsOpen() && errno == ENOENT && canCreate) {
    MakeDirectories(root);
    fd = UniqueFd(SystemCalls().open(root.c_str(), kDirectoryFlags));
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
  UniqueFd fd(
      SystemCalls().openat(parent, name.c_str(), kDirectoryFlags | O_NOFOLLOW));
  if (!fd.IsOpen() && errno == ENOENT && canCreate) {
    SystemCalls().mkdirat(parent, name.c_str(), kKeyMode);
    fd = UniqueFd(SystemCalls().openat(parent, name.c_str(),
                                       kDirectoryFlags | O_NOFOLLOW));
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

// Whether this account may use `key` with `access` (R_OK, W_OK, X_OK): a
// key opened with full access must allow all three, as on Windows; one
// opened to read, reading and search.
bool Allows(int key, int access) {
  return faccessat(key, ".", access, AT_EACCESS) == 0;
}

}  // namespace

struct TRegistry::Impl {
  // Opens `path`, creating it when asked, if this account may use it with
  // `access`; closes the key open before. A failure notes the folder that
  // failed and why.
  bool Open(const std::string& path, bool canCreate, int access) {
    key.Reset();
    keyPath = StoreRootPath();
    const auto components = KeyPathComponents(path);
    if (!components) return false;
    key = OpenStoreRoot(canCreate);
    for (const std::string& name : *components) {
      if (!key.IsOpen()) break;
      keyPath += "/" + name;
      key = OpenKeyDirectory(key.Get(), name, canCreate);
    }
    if (key.IsOpen() && !Allows(key.Get(), access)) key.Reset();
    if (!key.IsOpen()) NoteFailure(keyPath, errno);
    return key.IsOpen();
  }

  void NoteFailure(const std::string& place, int error) {
    failure = (place.empty() ? std::string("the store (no HOME)") : place) +
              ": " + std::strerror(error != 0 ? error : EIO);
  }

  UniqueFd key;
  std::string keyPath;  // the open key's folder, or the one that failed
  std::optional<std::string> failure;
};

TRegistry::TRegistry() : impl_(std::make_unique<Impl>()) {}

TRegistry::~TRegistry() = default;

bool TRegistry::OpenKey(const std::string& path, bool canCreate) {
  return impl_->Open(path, canCreate, R_OK | W_OK | X_OK);
}

bool TRegistry::OpenKeyReadOnly(const std::string& path) {
  return impl_->Open(path, false, R_OK | X_OK);
}

void TRegistry::WriteInteger(const std::string& name, std::int32_t value) {
  if (!impl_->key.IsOpen() || !IsValidName(name)) {
    throw ERegistryException("Failed to set data for '" + name + "'");
  }
  // A descriptor of the folder's own, for the folder object to close.
  TFolder key = FolderOfDescriptor(
      UniqueFd(SystemCalls().fcntl(impl_->key.Get(), F_DUPFD_CLOEXEC, 0)));
  auto error = key.OpenError();
  if (!error) {
    error = ReplaceFileAtOnce(
        key, name, EncodeDwordValue(static_cast<std::uint32_t>(value)),
        kValueMode);
  }
  if (error) {
    impl_->NoteFailure(impl_->keyPath + "/" + name, static_cast<int>(*error));
    throw ERegistryException("Failed to set data for '" + name + "'");
  }
}

std::int32_t TRegistry::ReadInteger(const std::string& name) {
  if (!impl_->key.IsOpen() || !IsValidName(name)) {
    throw ERegistryException("Failed to get data for '" + name + "'");
  }
  // One byte more than a DWORD value needs shows a value that is too long.
  const auto bytes =
      ReadRegularFileAt(impl_->key.Get(), name, kDwordValueSize + 1);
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
  UniqueFd base(impl_->key.IsOpen()
                    ? SystemCalls().fcntl(impl_->key.Get(), F_DUPFD_CLOEXEC, 0)
                    : OpenStoreRoot(false).Release());
  UniqueFd parent = components->empty()
                        ? std::move(base)
                        : OpenKeyPath(std::move(base), *components, false);
  return parent.IsOpen() && RemoveKeyTree(parent.Get(), name);
}

void TRegistry::CloseKey() { impl_->key.Reset(); }

std::optional<std::string> TRegistry::LastFailure() const {
  return impl_->failure;
}
