#include "platform/posix/KeyTree.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/posix/FileDescriptor.h"
#include "platform/posix/Files.h"
#include "platform/posix/SystemCalls.h"

namespace {

// More than the few lines of a descriptor's fdinfo.
constexpr std::size_t kFdinfoReadLimit = 4096;

class DirectoryStream {
 public:
  // Reads the directory `fd` refers to, through a descriptor of its own.
  explicit DirectoryStream(int fd) {
    UniqueFd own(SystemCalls().fcntl(fd, F_DUPFD_CLOEXEC, 0));
    dir_ = own.IsOpen() ? fdopendir(own.Get()) : nullptr;
    if (dir_ != nullptr) own.Release();
  }
  ~DirectoryStream() {
    if (dir_ != nullptr) closedir(dir_);
  }
  DirectoryStream(const DirectoryStream&) = delete;
  DirectoryStream& operator=(const DirectoryStream&) = delete;
  DIR* Get() const { return dir_; }

 private:
  DIR* dir_ = nullptr;
};

// The identity of a directory: to know it again on the way back up, and to
// know whether it is on the same mount as its parent.
struct DirectoryId {
  dev_t device;
  ino_t inode;
  // The kernel's mount id; none where the system tells it by no means.
  std::optional<std::uint64_t> mount;
};

bool IsSameDirectory(const DirectoryId& a, const DirectoryId& b) {
  return a.device == b.device && a.inode == b.inode;
}

// Another device is always another mount (or a file system of its own, such
// as a btrfs subvolume, which is left alone as well). Only the mount id tells
// a bind mount of the same device, so without one a directory counts as
// another mount: the walk then leaves it, never empties it.
bool IsSameMount(const DirectoryId& a, const DirectoryId& b) {
  return a.device == b.device && a.mount && b.mount && *a.mount == *b.mount;
}

// For the key being removed itself: without mount ids its device decides, so
// that its values still go; its subkeys then stay (IsSameMount).
bool MayBeSameMount(const DirectoryId& a, const DirectoryId& b) {
  if (a.device != b.device) return false;
  return !a.mount || !b.mount || *a.mount == *b.mount;
}

using MountTest = bool (*)(const DirectoryId&, const DirectoryId&);

// The mount id from statx (Linux 5.8 on). qemu-user reports the field as
// given but leaves it 0, so a 0 is asked again by another means.
std::optional<std::uint64_t> StatxMountId(int fd) {
  struct statx info {};
  if (statx(fd, "", AT_EMPTY_PATH, STATX_MNT_ID, &info) != 0 ||
      (info.stx_mask & STATX_MNT_ID) == 0 || info.stx_mnt_id == 0) {
    return std::nullopt;
  }
  return info.stx_mnt_id;
}

// The "mnt_id:" line of /proc/self/fdinfo/FD (Linux 3.15 on), where /proc is
// mounted.
std::optional<std::uint64_t> FdinfoMountId(int fd) {
  const std::string path = "/proc/self/fdinfo/" + std::to_string(fd);
  const auto info = ReadRegularFileAt(AT_FDCWD, path, kFdinfoReadLimit);
  if (!info) return std::nullopt;
  constexpr std::string_view kKey = "mnt_id:";
  std::size_t at = info->find(kKey);
  while (at != std::string::npos && at != 0 && (*info)[at - 1] != '\n') {
    at = info->find(kKey, at + 1);
  }
  if (at == std::string::npos) return std::nullopt;
  const char* digits = info->c_str() + at + kKey.size();
  char* end = nullptr;
  const unsigned long long id = std::strtoull(digits, &end, 10);
  if (end == digits) return std::nullopt;
  return id;
}

// The mount id that name_to_handle_at gives with a file handle, on file
// systems that make handles.
std::optional<std::uint64_t> HandleMountId(int fd) {
  struct {
    file_handle handle;
    unsigned char bytes[MAX_HANDLE_SZ];
  } buffer{};
  buffer.handle.handle_bytes = MAX_HANDLE_SZ;
  int mount = 0;
  if (name_to_handle_at(fd, "", &buffer.handle, &mount, AT_EMPTY_PATH) != 0) {
    return std::nullopt;
  }
  return static_cast<std::uint64_t>(mount);
}

// The kernel's mount id by the first means that gives one. All three give the
// same number, so ids found by different means still compare.
std::optional<std::uint64_t> MountIdOf(int fd) {
  if (auto id = StatxMountId(fd)) return id;
  if (auto id = FdinfoMountId(fd)) return id;
  return HandleMountId(fd);
}

std::optional<DirectoryId> IdentityOf(int fd) {
  struct stat info {};
  if (fstat(fd, &info) != 0) return std::nullopt;
  return DirectoryId{info.st_dev, info.st_ino, MountIdOf(fd)};
}

bool IsDirectoryEntry(int parent, const dirent& entry) {
  if (entry.d_type != DT_UNKNOWN) return entry.d_type == DT_DIR;
  struct stat info {};
  return fstatat(parent, entry.d_name, &info, AT_SYMLINK_NOFOLLOW) == 0 &&
         S_ISDIR(info.st_mode);
}

// Removes what stands in a key's place but is no key: a file, a FIFO, a
// symbolic link (never what it points at). A directory stays.
void RemoveNonKey(int parent, const std::string& name) {
  SystemCalls().unlinkat(parent, name.c_str(), 0);
}

// A key on the way down from the key being removed.
struct KeyOnPath {
  std::string name;
  DirectoryId id;
  std::vector<std::string> subkeys;  // those not yet removed
};

// Opens the subkey `name` of the key `parent` (whose identity is `parentId`)
// and adds it to the path with its subkeys, after removing its values and
// every entry but a directory. Returns the subkey's descriptor; closed when
// it is no directory (then it is removed as it is), fails `sameMount`, or
// cannot be read.
UniqueFd EnterKey(int parent, const DirectoryId& parentId,
                  const std::string& name, MountTest sameMount,
                  std::vector<KeyOnPath>& path) {
  UniqueFd fd(
      SystemCalls().openat(parent, name.c_str(), kDirectoryFlags | O_NOFOLLOW));
  if (!fd.IsOpen()) {
    RemoveNonKey(parent, name);
    return fd;
  }
  const auto id = IdentityOf(fd.Get());
  const DirectoryStream stream(fd.Get());
  if (!id || !sameMount(*id, parentId) || stream.Get() == nullptr) {
    return UniqueFd();
  }
  KeyOnPath key{name, *id, {}};
  while (const dirent* entry = readdir(stream.Get())) {
    const std::string child = entry->d_name;
    if (child == "." || child == "..") continue;
    if (IsDirectoryEntry(fd.Get(), *entry)) {
      key.subkeys.push_back(child);
    } else {
      RemoveNonKey(fd.Get(), child);
    }
  }
  path.push_back(std::move(key));
  return fd;
}

// The parent of the key `fd` refers to, when it is still the directory `id`;
// closed when the tree was moved meanwhile.
UniqueFd OpenParentKey(int fd, const DirectoryId& id) {
  UniqueFd parent(SystemCalls().openat(fd, "..", kDirectoryFlags | O_NOFOLLOW));
  const auto found = parent.IsOpen() ? IdentityOf(parent.Get()) : std::nullopt;
  if (!found || !IsSameDirectory(*found, id)) parent.Reset();
  return parent;
}

}  // namespace

bool RemoveKeyTree(int parent, const std::string& name) {
  const auto parentId = IdentityOf(parent);
  if (!parentId) return false;
  std::vector<KeyOnPath> path;
  UniqueFd current = EnterKey(parent, *parentId, name, MayBeSameMount, path);
  if (!current.IsOpen()) return false;
  // The walk keeps its own path and goes back up through "..".
  while (!path.back().subkeys.empty() || path.size() > 1) {
    std::vector<std::string>& subkeys = path.back().subkeys;
    if (!subkeys.empty()) {
      const std::string child = std::move(subkeys.back());
      subkeys.pop_back();
      UniqueFd sub =
          EnterKey(current.Get(), path.back().id, child, IsSameMount, path);
      if (sub.IsOpen()) current = std::move(sub);
      continue;
    }
    UniqueFd up = OpenParentKey(current.Get(), path[path.size() - 2].id);
    if (!up.IsOpen()) return false;
    SystemCalls().unlinkat(up.Get(), path.back().name.c_str(), AT_REMOVEDIR);
    path.pop_back();
    current = std::move(up);
  }
  current.Reset();
  return SystemCalls().unlinkat(parent, name.c_str(), AT_REMOVEDIR) == 0;
}
