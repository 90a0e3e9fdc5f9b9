#include "platform/posix/FileDescriptor.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/Clock.h"
#include "platform/Platform.h"
#include "platform/posix/Signals.h"
#include "platform/posix/SystemCalls.h"

namespace {

// Set once a write has been given up after a stop: the reader has stalled,
// and the stop is not kept waiting a second time.
bool gStalledAfterStop = false;

// How a descriptor is written without ever blocking in the write itself.
enum class Way {
  File,      // a regular file or block device: a write does not wait on a
             // reader; signals are held around it, so none cuts a line
  Stream,    // a non-blocking stream: the caller's, or an opening of its own
  Socket,    // send() with MSG_DONTWAIT
  Blocking,  // none of those could be had: the write may block
};

struct WriteTarget {
  Way way = Way::File;
  int fd = -1;
  UniqueFd ownOpening;  // the descriptor written, where it is one of our own
};

// A caller's stream (a pipe, a FIFO, a terminal) is shared with the command,
// so its own status flags must stay as they are: O_NONBLOCK set on it would
// make the command's writes fail. An opening of its own through /proc is a
// new open file description of the same stream, with flags of its own.
WriteTarget TargetOf(int fd) {
  struct stat info {};
  if (fstat(fd, &info) != 0 || S_ISREG(info.st_mode) || S_ISBLK(info.st_mode)) {
    return {Way::File, fd, UniqueFd()};
  }
  const int flags = SystemCalls().fcntl(fd, F_GETFL);
  if (flags >= 0 && (flags & O_NONBLOCK) != 0) {
    return {Way::Stream, fd, UniqueFd()};
  }
  if (S_ISSOCK(info.st_mode)) return {Way::Socket, fd, UniqueFd()};
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  UniqueFd own(SystemCalls().open(
      path.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!own.IsOpen()) return {Way::Blocking, fd, UniqueFd()};
  const int ownFd = own.Get();
  return {Way::Stream, ownFd, std::move(own)};
}

ssize_t WriteOnce(const WriteTarget& target, std::string_view bytes) {
  switch (target.way) {
    case Way::File: {
      const SignalsHeldOff held;
      return SystemCalls().write(target.fd, bytes.data(), bytes.size());
    }
    case Way::Socket:
      return SystemCalls().send(target.fd, bytes.data(), bytes.size(),
                                MSG_DONTWAIT | MSG_NOSIGNAL);
    default:
      return SystemCalls().write(target.fd, bytes.data(), bytes.size());
  }
}

// Waits until the stream `fd` takes bytes again; 0, EINTR once a stop has
// come and the stream stayed full past its grace, or the error of the wait.
// Signals are held while a stop is looked for and freed only inside ppoll,
// so that one coming in between is not missed.
int AwaitRoom(int fd) {
  const SignalsHeldOff held;
  std::uint64_t deadline = 0;
  for (;;) {
    timespec rest{};
    const timespec* limit = nullptr;
    if (StopNoted()) {
      const std::uint64_t now = IntervalClock();
      if (deadline == 0) {
        deadline = gStalledAfterStop ? now : now + kStopGraceNanoseconds;
      }
      const std::uint64_t left = deadline > now ? deadline - now : 0;
      rest.tv_sec = static_cast<time_t>(left / kNanosecondsPerSecond);
      rest.tv_nsec = static_cast<long>(left % kNanosecondsPerSecond);
      limit = &rest;
    }
    pollfd watched{fd, POLLOUT, 0};
    const int ready =
        SystemCalls().ppoll(&watched, 1, limit, &held.CallersMask());
    // Ready, or in error: the next write tells which.
    if (ready > 0) return 0;
    if (ready == 0) {
      gStalledAfterStop = true;
      return EINTR;
    }
    if (errno != EINTR) return errno;
  }
}

int WriteTo(const WriteTarget& target, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = WriteOnce(target, bytes);
    if (written > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(written));
    } else if (written == 0) {
      return ENOSPC;
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (const int error = AwaitRoom(target.fd)) return error;
    } else if (errno != EINTR) {
      return errno;
    } else if (target.way == Way::Blocking && StopNoted()) {
      // A stop interrupted the blocked write: it is given up at once. Only
      // a stop sent at the very instant before the write begins waits.
      return EINTR;
    }
  }
  return 0;
}

}  // namespace

int WriteAll(int fd, std::string_view bytes) {
  BrokenPipeIgnored();
  FileSizeLimitIgnored();
  // Without the relay's handlers a stop ends the process by itself, even
  // in a blocked write: nothing needs to be looked at to give the write up.
  if (!RelayInstalled()) return WriteTo({Way::Blocking, fd, UniqueFd()}, bytes);
  // The console's descriptors are looked at once: every line writes them,
  // one of them between the clock's two reads.
  if (fd >= STDIN_FILENO && fd <= STDERR_FILENO) {
    static std::optional<WriteTarget> console[3];
    if (!console[fd]) console[fd] = TargetOf(fd);
    return WriteTo(*console[fd], bytes);
  }
  return WriteTo(TargetOf(fd), bytes);
}
