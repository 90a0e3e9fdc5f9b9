// Ownership of a file descriptor, and whole writes to one.
#pragma once

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

class UniqueFd {
 public:
  explicit UniqueFd(int fd = -1) : fd_(fd) {}
  ~UniqueFd() { Reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.Release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      Reset();
      fd_ = other.Release();
    }
    return *this;
  }

  int Get() const { return fd_; }
  bool IsOpen() const { return fd_ >= 0; }
  int Release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void Reset() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// Waits until `fd` can take more bytes; false when waiting itself fails.
inline bool WaitUntilWritable(int fd) {
  pollfd watched{fd, POLLOUT, 0};
  for (;;) {
    if (poll(&watched, 1, -1) > 0) return true;
    if (errno != EINTR) return false;
  }
}

// Writes all of `bytes`, resuming after signals and short writes, and waiting
// while a non-blocking descriptor (as a caller may hand us) is full; false
// when the descriptor stops taking them.
inline bool WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = write(fd, bytes.data(), bytes.size());
    if (written < 0 && errno == EINTR) continue;
    if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) &&
        WaitUntilWritable(fd)) {
      continue;
    }
    if (written <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}
