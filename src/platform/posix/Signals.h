// Signal dispositions the POSIX build changes for itself and must not pass on.
#pragma once

#include <csignal>

// Ignores a signal for the lifetime of the object, then restores the action
// that was in place before.
class IgnoredSignal {
 public:
  explicit IgnoredSignal(int signal);
  ~IgnoredSignal();
  IgnoredSignal(const IgnoredSignal&) = delete;
  IgnoredSignal& operator=(const IgnoredSignal&) = delete;

  int Signal() const { return signal_; }
  // Whether the signal had its default action before; a child should get it
  // back then, and keep it ignored when our caller had ignored it.
  bool WasDefault() const { return previous_.sa_handler == SIG_DFL; }

 private:
  int signal_;
  struct sigaction previous_ {};
};

// SIGPIPE stays ignored from the first console write on, so that a closed
// pipe turns into a failed write instead of killing the timer.
const IgnoredSignal& BrokenPipeIgnored();
