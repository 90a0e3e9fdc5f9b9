// Signal dispositions the POSIX build sets for itself, each owned by an object
// that puts the caller's back when it goes, or kept to the end of the process
// where a signal must be noted until then; and the relay that passes the
// signals the timer gets on to the command's process group.
#pragma once

#include <sys/types.h>

#include <csignal>
#include <cstdint>
#include <optional>

#include "platform/Clock.h"
#include "platform/posix/SignalRelay.h"

// Sets the action of one signal for the lifetime of the object, then restores
// the action that was in place before.
class SignalAction {
 public:
  SignalAction(int signal, void (*handler)(int), int flags = 0);
  SignalAction(int signal, void (*handler)(int, siginfo_t*, void*), int flags);
  ~SignalAction();
  SignalAction(const SignalAction&) = delete;
  SignalAction& operator=(const SignalAction&) = delete;

  // The caller's action: after an exec only the default or ignoring remain.
  bool WasDefault() const { return previous_.sa_handler == SIG_DFL; }

 private:
  int signal_;
  struct sigaction previous_ {};
};

// SIGPIPE stays ignored from the first write on, so that a closed pipe turns
// into a failed write instead of killing the timer; and so does SIGXFSZ, so
// that a file size limit fails the write with EFBIG. Set for the rest of
// the process: nothing is put back as it ends.
const SignalAction& BrokenPipeIgnored();
const SignalAction& FileSizeLimitIgnored();

// Takes charge of every signal that the relay passes on (all but those that
// only the system sends or that stop a process for its terminal), for the
// rest of the process; a signal that the caller ignores (nohup) stays
// ignored. From then on each one is noted, never lost: passed on while a
// command runs (ChildWaitSignals), or when it starts; a stop makes
// EndProcess end by it. Installed once, by the first call.
void InstallRelayHandlers();

// Whether the relay's handlers are in place: without them a stop ends the
// process by its default action, and nothing waits for it to be noted.
bool RelayInstalled();

// Whether a stop, or an interrupt that no command answered, has come: from
// then on a write or an exchange that stays blocked is given up after
// kStopGraceNanoseconds (WriteAll, the push).
bool StopNoted();

// How long a write or an exchange may stay blocked once a stop has come,
// before it is given up so that the stop can take effect.
constexpr std::uint64_t kStopGraceNanoseconds = 2 * kNanosecondsPerSecond;

// The signal state while a command runs, set before it starts, on top of
// the relay's handlers. SIGCHLD notes the moment the command ended or
// stopped; another child of this process (a background job of the shell
// that exec'd it, orphans that a pid 1 inherits) leaves that moment alone.
// Ignored, SIGCHLD would have the system reap the command before its exit
// status can be read. The command starts with the caller's actions and
// mask.
class ChildWaitSignals {
 public:
  ChildWaitSignals();

  // Whether `signal` reached this process.
  bool Received(int signal) const;

  // Tells the handlers the command's pid, the leader of its own process
  // group, once it runs.
  void CommandStarted(pid_t pid);

  // Passes on to the command's group each signal noted since the last call
  // (those that came before it started too), once: a copy of one signal
  // from one sender is dropped (IsPassedOn), and so is a hangup once
  // `terminal`, the terminal given to the command (or -1), has hung up.
  // Called with the relayed signals held off.
  void PassOnNoted(int terminal);

  // Tells the handlers that the command has ended. Called before its pid is
  // reaped, so that no signal can reach another process given that pid.
  void CommandEnded();

  // IntervalClock() when the command ended, read in the signal handler, so
  // that it is the moment of the end even while this process is held up
  // writing a line; empty when no SIGCHLD of the command came (the caller
  // may have blocked it, or another child's ended at the same moment).
  std::optional<std::uint64_t> CommandEndedAt() const;

  // The signals the command must get back at their default action: those
  // this process ignores although the caller did not, and the real-time
  // signals that the C library keeps for itself and would leave ignored.
  sigset_t RestoredInChild() const;

  // The signals held while the command is started and while it is waited
  // for: those the relay passes on, and SIGCHLD. None is handled before the
  // handlers know the pid, and a wait lets them in only inside ppoll, so
  // that none comes in between a look and the sleep.
  static sigset_t Relayed();

 private:
  SignalAction childChanged_;
};

// Holds off the signals in `which` (every one that can be held off, by
// default) while the object lives. One that arrives meanwhile takes effect
// when the object goes.
class SignalsHeldOff {
 public:
  SignalsHeldOff();
  explicit SignalsHeldOff(const sigset_t& which);
  ~SignalsHeldOff();
  SignalsHeldOff(const SignalsHeldOff&) = delete;
  SignalsHeldOff& operator=(const SignalsHeldOff&) = delete;

  // The mask before the object held anything off.
  const sigset_t& CallersMask() const { return previous_; }

 private:
  sigset_t previous_;
};

// Makes EndProcess end this process by `signal` instead of with a status;
// with `wholeGroup`, by sending it to this process's group, as a terminal
// sends an interrupt: a shell ends its script only when it got the
// interrupt itself.
void EndBySignalAtExit(int signal, bool wholeGroup = false);

// The signal EndProcess ends by: one set by EndBySignalAtExit, else the
// first stop, else an interrupt that no command answered; 0 when it ends
// with a status.
int SignalAtExit();

// Makes this process leave no core file and no crash report when a signal
// ends it.
void PreventCoreDump();

// Ends the process by `signal` at its default action, as if it had not been
// waited out, writing no core file; returns only when the signal does not end
// this process (as pid 1 of a pid namespace).
void EndBySignal(int signal);
