#include "platform/posix/FileDescriptor.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <string>

#include "platform/Platform.h"
#include "platform/posix/Signals.h"

namespace {

// How long a write may stay blocked once a stop has come, before it is
// given up so that the stop can take effect.
constexpr std::uint64_t kStalledWriteNanoseconds = 2'000'000'000;

// Set once a write has been given up after a stop: the reader has stalled,
// and the stop is not kept waiting a second time.
bool gStalledAfterStop = false;

// How a descriptor is written without ever blocking in the write itself.
enum class Way {
  Direct,       // a file, or a stream that is non-blocking already
  Socket,       // send() with MSG_DONTWAIT
  OwnOpening,   // a non-blocking opening of its own of the same stream
  Blocking,     // none of those could be had: the write may block
};

struct WriteTarget {
  Way way = Way::Direct;
  int fd = -1;
};

// A caller's stream (a pipe, a FIFO, a terminal) is shared with the command,
// so its own status flags must stay as they are: O_NONBLOCK set on it would
// make the command's writes fail. An opening of its own through /proc is a
// new open file description of the same stream, with flags of its own.
// Made for the console's descriptors (the only shared ones written), once
// for all their lines; -1 where none can be had.
int OwnNonBlockingOpening(int fd, const struct stat& info) {
  struct Kept {
    dev_t device = 0;
    ino_t inode = 0;
    UniqueFd opening;
  };
  static Kept kept[3];
  if (fd < 0 || fd > 2) return -1;
  Kept& slot = kept[fd];
  if (!slot.opening.IsOpen() || slot.device != info.st_dev ||
      slot.inode != info.st_ino) {
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    slot = {info.st_dev, info.st_ino,
            UniqueFd(open(path.c_str(),
                          O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC))};
  }
  return slot.opening.Get();
}

WriteTarget TargetOf(int fd) {
  struct stat info {};
  if (fstat(fd, &info) != 0 || S_ISREG(info.st_mode) || S_ISBLK(info.st_mode)) {
    return {Way::Direct, fd};
  }
  const int flags = fcntl(fd, F_GETFL);
  if (flags >= 0 && (flags & O_NONBLOCK) != 0) return {Way::Direct, fd};
  if (S_ISSOCK(info.st_mode)) return {Way::Socket, fd};
  const int own = OwnNonBlockingOpening(fd, info);
  if (own >= 0) return {Way::OwnOpening, own};
  return {Way::Blocking, fd};
}

ssize_t WriteOnce(const WriteTarget& target, std::string_view bytes) {
  if (target.way == Way::Socket) {
    return send(target.fd, bytes.data(), bytes.size(),
                MSG_DONTWAIT | MSG_NOSIGNAL);
  }
  return write(target.fd, bytes.data(), bytes.size());
}

// Waits until the stream `fd` takes bytes again, with the signals of
// `callersMask` free meanwhile; 0, EINTR once a stop has come and the
// stream stayed full past its grace, or the error of the wait.
int AwaitRoom(int fd, const sigset_t& callersMask) {
  std::uint64_t deadline = 0;
  for (;;) {
    timespec rest{};
    const timespec* limit = nullptr;
    if (StopNoted()) {
      const std::uint64_t now = IntervalClock();
      if (deadline == 0) {
        deadline = gStalledAfterStop ? now : now + kStalledWriteNanoseconds;
      }
      const std::uint64_t left = deadline > now ? deadline - now : 0;
      rest.tv_sec = static_cast<time_t>(left / 1'000'000'000u);
      rest.tv_nsec = static_cast<long>(left % 1'000'000'000u);
      limit = &rest;
    }
    pollfd watched{fd, POLLOUT, 0};
    const int ready = ppoll(&watched, 1, limit, &callersMask);
    // Ready, or in error: the next write tells which.
    if (ready > 0) return 0;
    if (ready == 0) {
      gStalledAfterStop = true;
      return EINTR;
    }
    if (errno != EINTR) return errno;
  }
}

}  // namespace

int WriteAll(int fd, std::string_view bytes) {
  BrokenPipeIgnored();
  FileSizeLimitIgnored();
  const WriteTarget target = TargetOf(fd);
  while (!bytes.empty()) {
    ssize_t written = 0;
    if (target.way == Way::Blocking) {
      // Nothing held: a stop interrupts the blocked write (EINTR), which is
      // then given up at once; only a stop sent at the very instant before
      // the write begins waits with it.
      written = WriteOnce(target, bytes);
      if (written < 0 && errno == EINTR && StopNoted()) return EINTR;
    } else {
      const SignalsHeldOff held;
      written = WriteOnce(target, bytes);
      if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        if (const int error = AwaitRoom(target.fd, held.CallersMask())) {
          return error;
        }
        continue;
      }
    }
    if (written < 0 && errno == EINTR) continue;
    if (written < 0) return errno;
    if (written == 0) return ENOSPC;
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return 0;
}
