#include "platform/posix/Files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>

#include "platform/Clock.h"
#include "platform/posix/Signals.h"
#include "platform/posix/SystemCalls.h"

namespace {

// A new file's mode before the protocol sets its own: private to the user.
constexpr mode_t kNewFileMode = 0600;
// Files that others read and write, less what the umask takes away.
constexpr mode_t kSharedFileMode = 0666;
// The first read of a file that tells no size, as /proc's files do.
constexpr std::size_t kReadChunk = 4096;

// The errno of the last failed call, never 0.
std::uint32_t LastError() {
  return static_cast<std::uint32_t>(errno != 0 ? errno : EIO);
}

TFile FailedFile(std::uint32_t error) {
  auto impl = std::make_unique<TFile::Impl>();
  impl->openError = error;
  return TFile(std::move(impl));
}

TFile OpenedFile(UniqueFd fd, UniqueFd reader = UniqueFd()) {
  auto impl = std::make_unique<TFile::Impl>();
  impl->fd = std::move(fd);
  impl->reader = std::move(reader);
  return TFile(std::move(impl));
}

bool IsSameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// `path` opened for reading, when it is still the regular file `written`
// and this process may read it.
UniqueFd ReaderOf(const std::string& path, int written) {
  struct stat writtenInfo {};
  if (SystemCalls().fstat(written, &writtenInfo) != 0 ||
      !S_ISREG(writtenInfo.st_mode)) {
    return UniqueFd();
  }
  UniqueFd reader(SystemCalls().open(
      path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  struct stat readerInfo {};
  if (!reader.IsOpen() || SystemCalls().fstat(reader.Get(), &readerInfo) != 0 ||
      !IsSameFile(writtenInfo, readerInfo)) {
    return UniqueFd();
  }
  return reader;
}

std::int64_t Milliseconds(const timespec& time) {
  return static_cast<std::int64_t>(time.tv_sec) * 1000 +
         time.tv_nsec / static_cast<long>(kNanosecondsPerMillisecond);
}

}  // namespace

// TFile

TFile::TFile() : impl_(std::make_unique<Impl>()) {}

TFile::TFile(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

TFile::~TFile() = default;
TFile::TFile(TFile&&) noexcept = default;
TFile& TFile::operator=(TFile&&) noexcept = default;

std::optional<std::uint32_t> TFile::OpenError() const {
  if (impl_->fd.IsOpen()) return std::nullopt;
  return impl_->openError != 0 ? impl_->openError : EBADF;
}

std::optional<std::uint32_t> TFile::Write(std::string_view bytes) {
  // A write that stops short at a limit or a full disk is followed by one
  // that fails with the reason.
  if (const int error = WriteAll(impl_->fd.Get(), bytes)) {
    return static_cast<std::uint32_t>(error);
  }
  return std::nullopt;
}

std::optional<char> TFile::LastByte() {
  struct stat info {};
  if (!impl_->reader.IsOpen() ||
      SystemCalls().fstat(impl_->fd.Get(), &info) != 0 ||
      info.st_size <= 0) {
    return std::nullopt;
  }
  char byte = 0;
  if (SystemCalls().pread(impl_->reader.Get(), &byte, 1, info.st_size - 1) !=
      1) {
    return std::nullopt;
  }
  return byte;
}

std::optional<std::uint32_t> TFile::TryLock() {
  if (SystemCalls().flock(impl_->fd.Get(), LOCK_EX | LOCK_NB) == 0)
    return std::nullopt;
  return LastError();
}

namespace {

// Sets the lock `type` (F_RDLCK, F_WRLCK, F_UNLCK) on the byte at `offset`,
// without waiting. An open file description lock: closing another
// descriptor of the same file, as a classic record lock would have it,
// does not drop it.
bool SetByteLock(int fd, short type, std::uint64_t offset) {
  struct flock byte {};
  byte.l_type = type;
  byte.l_whence = SEEK_SET;
  byte.l_start = static_cast<off_t>(offset);
  byte.l_len = 1;
  return SystemCalls().fcntl(fd, F_OFD_SETLK, &byte) == 0;
}

}  // namespace

std::optional<std::uint32_t> TFile::TryLockByte(std::uint64_t offset,
                                                bool exclusive) {
  if (SetByteLock(impl_->fd.Get(), exclusive ? F_WRLCK : F_RDLCK, offset)) {
    return std::nullopt;
  }
  return LastError();
}

void TFile::UnlockByte(std::uint64_t offset) {
  SetByteLock(impl_->fd.Get(), F_UNLCK, offset);
}

std::optional<std::uint32_t> TFile::Reserve(std::uint64_t bytes) {
  if (SystemCalls().fallocate(impl_->fd.Get(), FALLOC_FL_KEEP_SIZE, 0,
                              static_cast<off_t>(bytes)) == 0 ||
      errno == EOPNOTSUPP) {
    return std::nullopt;
  }
  return LastError();
}

std::optional<std::uint32_t> TFile::GiveBackRoom() {
  // Cutting a file to its own size frees the blocks kept past its end.
  struct stat info {};
  if (SystemCalls().fstat(impl_->fd.Get(), &info) == 0 &&
      SystemCalls().ftruncate(impl_->fd.Get(), info.st_size) == 0) {
    return std::nullopt;
  }
  return LastError();
}

std::optional<std::uint32_t> TFile::SetMode(FileMode mode) {
  if (SystemCalls().fchmod(impl_->fd.Get(), static_cast<mode_t>(mode)) ==
      0) {
    return std::nullopt;
  }
  return LastError();
}

std::optional<std::uint32_t> TFile::Close() {
  impl_->reader.Reset();
  if (SystemCalls().close(impl_->fd.Release()) == 0) return std::nullopt;
  return LastError();
}

TFile OpenForAppend(const std::string& path) {
  // O_NONBLOCK: a FIFO without a reader fails with ENXIO instead of waiting.
  UniqueFd fd(SystemCalls().open(
      path.c_str(),
      O_WRONLY | O_APPEND | O_CREAT | O_NONBLOCK | O_NOCTTY | O_CLOEXEC,
      kSharedFileMode));
  if (!fd.IsOpen()) return FailedFile(LastError());
  // It stays non-blocking: a reader that is slow to take the line is
  // waited for by the write (WriteAll), where a stop is noted meanwhile.
  UniqueFd reader = ReaderOf(path, fd.Get());
  return OpenedFile(std::move(fd), std::move(reader));
}

bool IsBusyError(std::uint32_t error) {
  return error == EWOULDBLOCK || error == EAGAIN;
}

// TFolder

TFolder FolderOfDescriptor(UniqueFd fd) {
  auto impl = std::make_unique<TFolder::Impl>();
  impl->fd = std::move(fd);
  return TFolder(std::move(impl));
}

TFolder::TFolder(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

TFolder::TFolder(const std::string& path) : impl_(std::make_unique<Impl>()) {
  impl_->fd = UniqueFd(
      SystemCalls().open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!impl_->fd.IsOpen()) impl_->openError = LastError();
}

TFolder::~TFolder() = default;

std::optional<std::uint32_t> TFolder::OpenError() const {
  if (impl_->fd.IsOpen()) return std::nullopt;
  return impl_->openError != 0 ? impl_->openError : EBADF;
}

TFile TFolder::CreateNew(const std::string& name) {
  UniqueFd fd(SystemCalls().openat(
      impl_->fd.Get(), name.c_str(),
      O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kNewFileMode));
  if (!fd.IsOpen()) return FailedFile(LastError());
  return OpenedFile(std::move(fd));
}

TFile TFolder::OpenOrCreate(const std::string& name) {
  // O_NONBLOCK: a FIFO planted at the name must not hang the program.
  UniqueFd fd(SystemCalls().openat(
      impl_->fd.Get(), name.c_str(),
      O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, kNewFileMode));
  if (!fd.IsOpen()) return FailedFile(LastError());
  struct stat info {};
  if (SystemCalls().fstat(fd.Get(), &info) != 0) return FailedFile(LastError());
  if (!S_ISREG(info.st_mode)) return FailedFile(EINVAL);
  return OpenedFile(std::move(fd));
}

std::optional<std::string> TFolder::Read(const std::string& name,
                                         std::size_t limit) const {
  return ReadRegularFileAt(impl_->fd.Get(), name, limit);
}

std::optional<FileFacts> TFolder::Facts(const std::string& name) const {
  struct stat info {};
  if (fstatat(impl_->fd.Get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
    return std::nullopt;
  }
  return FileFacts{S_ISREG(info.st_mode), info.st_mode & 07777u,
                   Milliseconds(info.st_mtim)};
}

std::vector<std::string> TFolder::Names() const {
  std::vector<std::string> names;
  // A descriptor of its own: the listing moves and then closes it, once it
  // has taken it.
  UniqueFd own(SystemCalls().openat(impl_->fd.Get(), ".",
                                    O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  DIR* listing = own.IsOpen() ? fdopendir(own.Get()) : nullptr;
  if (listing == nullptr) return names;
  own.Release();
  while (const dirent* entry = readdir(listing)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  closedir(listing);
  return names;
}

std::optional<std::uint32_t> TFolder::Rename(const std::string& from,
                                             const std::string& to) {
  if (SystemCalls().renameat(impl_->fd.Get(), from.c_str(), impl_->fd.Get(),
                             to.c_str()) == 0) {
    return std::nullopt;
  }
  return LastError();
}

bool TFolder::Remove(const std::string& name) {
  return SystemCalls().unlinkat(impl_->fd.Get(), name.c_str(), 0) == 0;
}

// TSignalsHeld

struct TSignalsHeld::Impl {
  SignalsHeldOff held;
};

TSignalsHeld::TSignalsHeld() : impl_(std::make_unique<Impl>()) {}

TSignalsHeld::~TSignalsHeld() = default;

// Whole-file reads

std::optional<std::string> ReadRegularFileAt(int folder,
                                             const std::string& name,
                                             std::size_t limit) {
  // O_NONBLOCK: a FIFO planted in the folder must not hang the program.
  UniqueFd fd(SystemCalls().openat(
      folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat info {};
  if (!fd.IsOpen() || SystemCalls().fstat(fd.Get(), &info) != 0 ||
      !S_ISREG(info.st_mode)) {
    return std::nullopt;
  }
  // One byte more than the size shows the end in one read; a file that
  // tells no size grows the buffer as it is read.
  const std::size_t told = static_cast<std::size_t>(info.st_size) + 1;
  std::string bytes(std::min(limit, std::max(told, kReadChunk)), '\0');
  std::size_t filled = 0;
  for (;;) {
    if (filled == bytes.size()) {
      if (filled == limit) break;
      bytes.resize(std::min(limit, 2 * filled));
    }
    const ssize_t got =
        SystemCalls().read(fd.Get(), &bytes[filled], bytes.size() - filled);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::nullopt;
    if (got == 0) break;
    filled += static_cast<std::size_t>(got);
  }
  bytes.resize(filled);
  return bytes;
}
