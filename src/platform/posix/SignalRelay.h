// Which signal that reached the timer it passes on to the command's process
// group: a pure decision, made in ordinary code from what the handlers
// noted, so that it can be tested without sending a signal.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>

#include "platform/Clock.h"

// One delivery of a signal, as its handler noted it.
struct NotedSignal {
  int signal = 0;
  pid_t sender = 0;  // 0 for the kernel (a terminal) or a sender outside
                     // this pid namespace
  int code = 0;      // si_code: SI_USER, SI_QUEUE, SI_KERNEL...
  std::uint64_t at = 0;  // IntervalClock() as it was noted
};

// How long a repeat of a signal from the same sender counts as the same
// one: timeout(1) sends its stop to its child and then to its own process
// group, so the timer gets it twice within microseconds. A later repeat is
// passed on, since a supervisor that sends it again means it.
constexpr std::uint64_t kSameSignalNanoseconds =
    100 * kNanosecondsPerMillisecond;

// Whether `noted` is passed on to the command's process group, given the
// delivery of the same signal passed on before it, if any, and whether the
// terminal that the command was given has hung up: its hangup then reached
// the command's group from the kernel already.
bool IsPassedOn(const NotedSignal& noted,
                const std::optional<NotedSignal>& lastPassed,
                bool terminalHungUp);
