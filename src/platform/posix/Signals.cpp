#include "platform/posix/Signals.h"

IgnoredSignal::IgnoredSignal(int signal) : signal_(signal) {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  sigaction(signal_, &ignore, &previous_);
}

IgnoredSignal::~IgnoredSignal() { sigaction(signal_, &previous_, nullptr); }

const IgnoredSignal& BrokenPipeIgnored() {
  static const IgnoredSignal ignored(SIGPIPE);
  return ignored;
}
