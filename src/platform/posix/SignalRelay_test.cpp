/*
 * Tests IsPassedOn with a table of deliveries. Each is checked against an earlier SIGTERM from
 * sender 40 at 1000 ms, or against no earlier one, with the terminal either live or hung up.
 */
#include "platform/posix/SignalRelay.h"

#include <gtest/gtest.h>

#include <csignal>

namespace {

constexpr std::uint64_t kMs = kNanosecondsPerMillisecond;

// Times are given in milliseconds and scaled to the nanoseconds that `at` holds. The code defaults
// to SI_USER, a signal that a process sent.
NotedSignal Noted(int signal, pid_t sender, std::uint64_t atMs,
                  int code = SI_USER) {
  return NotedSignal{signal, sender, code, atMs * kMs};
}

TEST(IsPassedOn, PassesEachStopOnceAndARepeatThatIsMeant) {
  const NotedSignal first = Noted(SIGTERM, 40, 1000);
  const struct {
    const char* label;
    NotedSignal noted;
    std::optional<NotedSignal> lastPassed;
    bool hungUp;
    bool passed;
  } cases[] = {
      {"the first", first, std::nullopt, false, true},
      {"timeout's copy to its group", Noted(SIGTERM, 40, 1000), first, false,
       false},
      {"a copy just inside the window", Noted(SIGTERM, 40, 1099), first, false,
       false},
      {"a repeat a supervisor means", Noted(SIGTERM, 40, 1100), first, false,
       true},
      {"the same signal from another sender", Noted(SIGTERM, 41, 1000), first,
       false, true},
      {"the same sender queued", Noted(SIGTERM, 40, 1000, SI_QUEUE), first,
       false, true},
      {"another signal", Noted(SIGINT, 40, 1000), Noted(SIGINT, 40, 500),
       false, true},
      {"a hangup from a live terminal", Noted(SIGHUP, 0, 1000, SI_KERNEL),
       std::nullopt, false, true},
      {"a hangup once the terminal hung up", Noted(SIGHUP, 0, 1000, SI_KERNEL),
       std::nullopt, true, false},
      {"a shell's hangup once the terminal hung up", Noted(SIGHUP, 7, 1000),
       std::nullopt, true, false},
      {"USR1 beside a hung-up terminal", Noted(SIGUSR1, 7, 1000), std::nullopt,
       true, true},
  };
  // The window's edge lies between 1099 ms, 99 ms after the first and held back, and 1100 ms, a
  // full 100 ms later and passed on.
  for (const auto& c : cases) {
    EXPECT_EQ(c.passed, IsPassedOn(c.noted, c.lastPassed, c.hungUp)) << c.label;
  }
}

}  // namespace
