// TRegistry over a per-user directory tree: $XDG_STATE_HOME/zentrak (by
// default ~/.local/state/zentrak) stands for HKEY_CURRENT_USER, a key is a
// directory and a value is a file in the layout of StoreValue.h.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>

#include "platform/Platform.h"
#include "platform/posix/FileDescriptor.h"
#include "platform/posix/StoreValue.h"

namespace {

constexpr mode_t kKeyMode = 0700;
constexpr mode_t kValueMode = 0600;
constexpr int kDirectoryFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;

class DirectoryStream {
 public:
  // Takes ownership of `fd`.
  explicit DirectoryStream(UniqueFd fd) : dir_(fdopendir(fd.Get())) {
    if (dir_ != nullptr) fd.Release();
  }
  ~DirectoryStream() {
    if (dir_ != nullptr) closedir(dir_);
  }
  DirectoryStream(const DirectoryStream&) = delete;
  DirectoryStream& operator=(const DirectoryStream&) = delete;
  DIR* Get() const { return dir_; }

 private:
  DIR* dir_;
};

bool IsAbsolute(const char* path) { return path != nullptr && path[0] == '/'; }

// The store's root directory; empty when the user's state directory is unknown.
std::string StoreRootPath() {
  // Relative values are invalid for these variables and are ignored.
  if (const char* state = std::getenv("XDG_STATE_HOME"); IsAbsolute(state)) {
    return std::string(state) + "/zentrak";
  }
  if (const char* home = std::getenv("HOME"); IsAbsolute(home)) {
    return std::string(home) + "/.local/state/zentrak";
  }
  return {};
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

// Writes the value beside its final place and renames it over the old one, so
// a reader sees the old value or the new one, never a torn one, and a failed
// write leaves the old value in place.
bool ReplaceValueFile(int key, const std::string& name,
                      const std::string& bytes) {
  const std::string temporary =
      "." + name + "." + std::to_string(getpid()) + ".tmp";
  UniqueFd fd(openat(key, temporary.c_str(),
                     O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC,
                     kValueMode));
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

bool IsDirectoryEntry(int parent, const dirent& entry) {
  if (entry.d_type != DT_UNKNOWN) return entry.d_type == DT_DIR;
  struct stat info {};
  return fstatat(parent, entry.d_name, &info, AT_SYMLINK_NOFOLLOW) == 0 &&
         S_ISDIR(info.st_mode);
}

// Removes the key directory `name` below `parent` with its values and subkeys,
// depth first. Links are removed, never followed.
bool RemoveKeyTree(int parent, const std::string& name) {
  UniqueFd fd(openat(parent, name.c_str(), kDirectoryFlags | O_NOFOLLOW));
  if (!fd.IsOpen()) return false;
  const int key = fd.Get();
  std::vector<std::pair<std::string, bool>> entries;  // name, is a key
  {
    DirectoryStream stream(UniqueFd(dup(key)));
    if (stream.Get() == nullptr) return false;
    while (const dirent* entry = readdir(stream.Get())) {
      const std::string child = entry->d_name;
      if (child == "." || child == "..") continue;
      entries.emplace_back(child, IsDirectoryEntry(key, *entry));
    }
  }
  for (const auto& [child, isKey] : entries) {
    if (isKey) {
      RemoveKeyTree(key, child);
    } else {
      unlinkat(key, child.c_str(), 0);
    }
  }
  return unlinkat(parent, name.c_str(), AT_REMOVEDIR) == 0;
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
