#include "platform/posix/Files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <ctime>

#include "platform/Platform.h"
#include "platform/posix/FileDescriptor.h"
#include "platform/posix/Signals.h"

namespace {

// Names a temporary file may try before the write gives up.
constexpr int kTemporaryNameAttempts = 16;
// Files for others to read, less what the umask takes away.
constexpr mode_t kSharedFileMode = 0666;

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

// Creates a temporary file beside `name` under a random name, which it
// stores in `temporary`. Created exclusively, also across pid namespaces.
UniqueFd CreateTemporaryFile(int folder, const std::string& name, mode_t mode,
                             std::string& temporary) {
  for (int attempt = 0; attempt < kTemporaryNameAttempts; ++attempt) {
    char suffix[17];
    std::snprintf(suffix, sizeof suffix, "%016llx",
                  static_cast<unsigned long long>(RandomNumber()));
    temporary = "." + name + "." + suffix + ".tmp";
    UniqueFd fd(openat(folder, temporary.c_str(),
                       O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                       mode));
    if (fd.IsOpen() || errno != EEXIST) return fd;
  }
  return UniqueFd();
}

// The errno of the last failed call, never 0.
int LastError() { return errno != 0 ? errno : EIO; }

}  // namespace

std::optional<std::string> ReadRegularFileAt(int folder,
                                             const std::string& name,
                                             std::size_t limit) {
  // O_NONBLOCK: a FIFO planted in the folder must not hang the program.
  UniqueFd fd(openat(folder, name.c_str(),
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

int ReplaceFileAt(int folder, const std::string& name, std::string_view bytes,
                  mode_t mode) {
  const SignalAction fileSizeLimitIgnored(SIGXFSZ, SIG_IGN);
  const SignalsHeldOff held;
  std::string temporary;
  UniqueFd fd = CreateTemporaryFile(folder, name, mode, temporary);
  if (!fd.IsOpen()) return LastError();
  errno = 0;
  int error = WriteAll(fd.Get(), bytes) ? 0 : LastError();
  if (close(fd.Release()) != 0 && error == 0) error = LastError();
  if (error == 0 &&
      renameat(folder, temporary.c_str(), folder, name.c_str()) == 0) {
    return 0;
  }
  if (error == 0) error = LastError();
  unlinkat(folder, temporary.c_str(), 0);
  return error;
}

// The results that programs read (Platform.h).

std::optional<std::uint32_t> AppendToFile(const std::string& path,
                                          std::string_view bytes) {
  const SignalAction fileSizeLimitIgnored(SIGXFSZ, SIG_IGN);
  // O_NONBLOCK: a FIFO without a reader fails with ENXIO instead of waiting.
  UniqueFd fd(
      open(path.c_str(),
           O_WRONLY | O_APPEND | O_CREAT | O_NONBLOCK | O_NOCTTY | O_CLOEXEC,
           kSharedFileMode));
  if (!fd.IsOpen()) return static_cast<std::uint32_t>(LastError());
  // Then blocking again: a reader that is slow to take the line is waited
  // for, as for any other output.
  const int flags = fcntl(fd.Get(), F_GETFL);
  if (flags >= 0) fcntl(fd.Get(), F_SETFL, flags & ~O_NONBLOCK);
  ssize_t written = 0;
  do {
    written = write(fd.Get(), bytes.data(), bytes.size());
  } while (written < 0 && errno == EINTR);
  if (written < 0) return static_cast<std::uint32_t>(LastError());
  // Short only when the disk or the file size limit is full: report it
  // rather than leave a torn line unsaid.
  if (static_cast<std::size_t>(written) != bytes.size()) return ENOSPC;
  return std::nullopt;
}

std::optional<std::uint32_t> ReplaceFileAtomically(const std::string& folder,
                                                   const std::string& name,
                                                   std::string_view bytes) {
  const UniqueFd fd(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.IsOpen()) return static_cast<std::uint32_t>(LastError());
  // Readable by all, as a textfile collector under its own account needs.
  const int error = ReplaceFileAt(fd.Get(), name, bytes, kSharedFileMode);
  if (error != 0) return static_cast<std::uint32_t>(error);
  return std::nullopt;
}

std::optional<std::string> ReadSmallFile(const std::string& path,
                                         std::size_t limit) {
  return ReadRegularFileAt(AT_FDCWD, path, limit);
}
