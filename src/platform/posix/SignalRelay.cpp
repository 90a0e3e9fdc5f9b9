/*
 * Decides whether one noted signal goes on, from its sender, code, time and the terminal's state.
 */
#include "platform/posix/SignalRelay.h"

#include <csignal>

bool IsPassedOn(const NotedSignal& noted,
                const std::optional<NotedSignal>& lastPassed,
                bool terminalHungUp) {
  if (noted.signal == SIGHUP && terminalHungUp) return false;
  if (!lastPassed) return true;
  const bool sameSender = lastPassed->signal == noted.signal &&
                          lastPassed->sender == noted.sender &&
                          lastPassed->code == noted.code;
  // A gap of exactly the window is passed on: 1100 ms minus 1000 ms is not less than 100 ms.
  return !sameSender || noted.at - lastPassed->at >= kSameSignalNanoseconds;
}
