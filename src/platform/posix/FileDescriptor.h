// Ownership of a file descriptor, and whole writes to one.
#pragma once

#include <unistd.h>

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

// Writes all of `bytes` to `fd`, resuming after signals and short writes;
// returns 0, or the system's error when the descriptor stops taking them
// (ENOSPC, EFBIG, EPIPE). Signals are held only at the instant of each
// write to a file, so that none cuts a line. No write blocks (but where no
// non-blocking opening can be had, without /proc). A stream that
// is full for the moment (a pipe whose reader is slow, a non-blocking
// stream a caller handed over) is waited for with every signal free, and
// as long as it takes; but once a stop has come, a write that stays blocked
// for about 2 s is given up with EINTR, and so is every later one that
// would block.
int WriteAll(int fd, std::string_view bytes);
