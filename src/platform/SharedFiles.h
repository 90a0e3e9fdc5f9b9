// How Zentrak writes the files that other programs read and other runs write
// too: the store's values on POSIX, the record and the textfile. Written once
// over the file primitives of Platform.h, so every system keeps the same
// protocol: temporary names, the sweep of those a killed run left, the
// repair of a cut record line, the textfile's mode, signals held while a
// file is replaced, and bounded retries while another process holds a file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Clock.h"
#include "platform/Platform.h"

// How long a write waits in all for a file that another process holds.
constexpr std::uint64_t kBusyWaitNanoseconds = 2 * kNanosecondsPerSecond;

// How long a run waits for its turn to replace its job's textfile. Another
// run holds the turn for an instant, unless it stalls in it (a disk that
// hangs, a frozen cgroup, a stopped process): long enough to outlast such a
// stall, short enough that a job still ends in a bounded time.
constexpr std::uint64_t kTurnWaitNanoseconds = 10 * kNanosecondsPerSecond;

// The wait of one write for the files that other processes hold: every
// step of the write (opening, locking, renaming) draws on it, so that a
// write waits `limit` in all, not that long a step. A refusal (IsBusyError
// is false) is never waited on.
class BusyWait {
 public:
  explicit BusyWait(std::uint64_t limit = kBusyWaitNanoseconds)
      : started_(IntervalClock()), limit_(limit) {}

  // The whole seconds this wait lasts at most, for a line that says so.
  std::uint64_t LimitSeconds() const { return limit_ / kNanosecondsPerSecond; }

  // Runs `attempt` until it succeeds, fails for good, or the wait is spent;
  // its last result.
  template <typename Attempt>
  std::optional<std::uint32_t> Retry(Attempt attempt) const {
    for (;;) {
      const std::optional<std::uint32_t> error = attempt();
      if (!error || !IsBusyError(*error) ||
          IntervalClock() - started_ >= limit_) {
        return error;
      }
      Pause(kPauseMilliseconds);
    }
  }

 private:
  // Between two tries at a file that another process holds.
  static constexpr std::uint32_t kPauseMilliseconds = 10;
  std::uint64_t started_;
  std::uint64_t limit_;
};

// How old a temporary file must be before a later run takes it for one that
// a killed run left behind: no run writes for that long.
constexpr std::int64_t kStaleTemporaryMilliseconds = 10 * 60 * 1000;

// Replaces `name` in `folder` with `bytes` at once: a reader sees the old
// file or the new one, never a torn one, and a failure leaves the old file
// whole and no temporary file. The bytes go first to a temporary file beside
// it, created exclusively under a name no one can guess, so nothing planted
// in a shared folder is written through; it takes `mode` whatever the
// umask. Signals are held meanwhile. A rename that another process holds up
// is tried again while `wait` lasts. Returns the system's error on failure.
std::optional<std::uint32_t> ReplaceFileAtOnce(
    TFolder& folder, const std::string& name, std::string_view bytes,
    FileMode mode, const BusyWait& wait = BusyWait());

// A replacement of `name` made ahead of its time: its temporary file,
// created exclusively under a name no one can guess, filled when the bytes
// are known, then put in place at once or thrown away. Room set aside when
// it is made keeps a disk that fills meanwhile from refusing it.
class PreparedReplacement {
 public:
  // Creates the temporary file of `name` in `folder`, with room for `room`
  // bytes set aside.
  PreparedReplacement(TFolder& folder, std::string name, std::uint64_t room);

  // Why the file could not be made or given its room; empty when it was.
  std::optional<std::uint32_t> Error() const { return error_; }

  // Writes `bytes` with `mode` (whatever the umask) and closes the file,
  // with the room set aside past them given back. Signals are held
  // meanwhile.
  std::optional<std::uint32_t> Fill(std::string_view bytes, FileMode mode);

  // Renames the filled file over `name` in `folder`, the same folder opened
  // again; a rename that another process holds up is tried again while
  // `wait` lasts. The file is removed when it fails.
  std::optional<std::uint32_t> Commit(TFolder& folder,
                                      const BusyWait& wait = BusyWait());

  // Removes the file, unless it was put in place.
  void Discard(TFolder& folder);

  // The temporary file's name in its folder.
  const std::string& TemporaryName() const { return temporary_; }

 private:
  std::string name_;
  std::string temporary_;
  TFile file_;
  std::optional<std::uint32_t> error_;
  bool reservedRoom_ = false;
  bool done_ = false;
};

// The mode a replacement of `name` takes: the mode the file has now, so that
// an administrator's choice stays, else `fallback`.
FileMode ReplacementMode(const TFolder& folder, const std::string& name,
                         FileMode fallback);

// Whether the folder entry `entry` is one of ReplaceFileAtOnce's temporary
// files for `name`.
bool IsTemporaryOf(std::string_view entry, std::string_view name);

// Removes the temporary files of `name` that a killed run left behind: those
// older than kStaleTemporaryMilliseconds at `nowMs`, but those in `owned`,
// which belong to the caller's own living run however old they are. A
// fresh one may belong to a run that is still writing, and another name's
// are never touched. Only a caller that knows no other run of the job is
// alive may sweep: a living run's prepared files are as old as the run.
void SweepStaleTemporaries(TFolder& folder, const std::string& name,
                           std::int64_t nowMs,
                           const std::vector<std::string>& owned);

// The runs of one job, as its lock file beside the job's textfile tells
// them: each run that writes the textfile holds the file's first byte
// shared while it lives, and its second byte exclusive while it replaces
// the textfile, so that two runs never interleave a read and a write. The
// system drops both when a run ends, also when it is killed. A lock file
// that cannot be used (a link, a FIFO, a folder, one this account may not
// open, a file system that takes no locks) costs these guarantees, which
// the caller is told of: the writes go on.
class JobRuns {
 public:
  // Opens (creating) the lock file of the textfile `name` in `folder`, with
  // the textfile's `mode`; an open that another process holds up (a
  // scanner, a backup agent) is tried again while `wait` lasts.
  JobRuns(TFolder& folder, const std::string& name, FileMode mode,
          const BusyWait& wait);
  JobRuns(const JobRuns&) = delete;
  JobRuns& operator=(const JobRuns&) = delete;

  // The lock file's name for the textfile `name`: no collector reads it,
  // and no sweep or store removes it.
  static std::string LockFileName(const std::string& name);

  // Why the lock file cannot tell the job's runs apart: the system's error
  // of its open or of its lock; empty while it can.
  std::optional<std::uint32_t> LockError() const { return lockError_; }

  // Says, for as long as this process lives, that a run of the job is
  // alive.
  void MarkAlive();

  // This run's turn to replace the textfile, waited for while `wait` lasts
  // at most; it ends when the object goes.
  class Turn {
   public:
    Turn(JobRuns& runs, bool taken) : runs_(runs), taken_(taken) {}
    ~Turn() { runs_.EndTurn(); }
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;

    // False when another run held the turn all the wait long: the textfile
    // must not be replaced then, or a write read before that run's would
    // land over it. A lock file that cannot be used gives the turn.
    bool Taken() const { return taken_; }

   private:
    JobRuns& runs_;
    bool taken_;
  };
  [[nodiscard]] Turn TakeTurn(const BusyWait& wait);

  // Whether another run of the job is alive; empty when the lock file
  // cannot tell. This run counts as ended from then on. Called in its
  // turn, so that two runs ending at once cannot both see the other.
  std::optional<bool> OthersAlive();

 private:
  void EndTurn();
  // Notes `error` of a lock that is no other run's hold.
  void NoteLockFailure(std::optional<std::uint32_t> error);

  TFile lock_;
  std::optional<std::uint32_t> lockError_;
  bool alive_ = false;
  bool turn_ = false;
};

// Appends `line` (ending in "\n") to the file at `path` in one write,
// creating the file when it is missing. Writers take turns by the file's
// lock, waited for a while and then given up with its error. A line that an
// earlier writer left cut (a full disk, a killed run) is closed first, so
// that it never swallows this one. Signals are held for the instant of the
// write, never while it waits for a stalled reader. Returns the system's
// error on failure.
std::optional<std::uint32_t> AppendLine(const std::string& path,
                                        std::string_view line);
