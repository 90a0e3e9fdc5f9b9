#include "platform/SharedFiles.h"

#include <algorithm>
#include <cstdio>

namespace {

// Names a temporary file may try before the write gives up.
constexpr int kTemporaryNameAttempts = 16;
constexpr std::size_t kRandomHexDigits = 16;
constexpr std::string_view kTemporarySuffix = ".tmp";

std::string TemporaryName(const std::string& name) {
  char digits[kRandomHexDigits + 1];
  std::snprintf(digits, sizeof digits, "%016llx",
                static_cast<unsigned long long>(RandomNumber()));
  return "." + name + "." + digits + std::string(kTemporarySuffix);
}

// Creates a temporary file for `name` under a fresh random name, which it
// stores in `temporary`. Whatever is planted at a name only makes it pick
// another.
TFile CreateTemporaryFile(TFolder& folder, const std::string& name,
                          std::string& temporary) {
  TFile file;
  for (int attempt = 0; attempt < kTemporaryNameAttempts; ++attempt) {
    temporary = TemporaryName(name);
    file = folder.CreateNew(temporary);
    if (file.OpenError() != kFileExistsError) break;
  }
  return file;
}

// The bytes of a job's lock file that its runs lock: "alive" shared for a
// run's life, "turn" exclusive while a run replaces the textfile.
constexpr std::uint64_t kAliveByte = 0;
constexpr std::uint64_t kTurnByte = 1;

bool IsHexDigits(std::string_view text) {
  return text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

}  // namespace

PreparedReplacement::PreparedReplacement(TFolder& folder, std::string name,
                                         std::uint64_t room)
    : name_(std::move(name)),
      file_(CreateTemporaryFile(folder, name_, temporary_)),
      error_(file_.OpenError()) {
  if (!error_ && room > 0) {
    error_ = file_.Reserve(room);
    reservedRoom_ = !error_;
    if (error_) Discard(folder);
  }
  if (error_) done_ = true;
}

std::optional<std::uint32_t> PreparedReplacement::Fill(std::string_view bytes,
                                                       FileMode mode) {
  if (error_) return error_;
  const TSignalsHeld held;
  std::optional<std::uint32_t> error = file_.Write(bytes);
  // The room was for a disk that might fill meanwhile; the file keeps no
  // more than it uses.
  if (!error && reservedRoom_) error = file_.GiveBackRoom();
  if (!error) error = file_.SetMode(mode);
  if (const auto closed = file_.Close(); !error) error = closed;
  return error;
}

std::optional<std::uint32_t> PreparedReplacement::Commit(TFolder& folder,
                                                         const BusyWait& wait) {
  if (error_) return error_;
  const TSignalsHeld held;
  const auto error =
      wait.Retry([&] { return folder.Rename(temporary_, name_); });
  if (error) {
    Discard(folder);
  } else {
    done_ = true;
  }
  return error;
}

void PreparedReplacement::Discard(TFolder& folder) {
  if (done_) return;
  file_.Close();
  folder.Remove(temporary_);
  done_ = true;
}

std::optional<std::uint32_t> ReplaceFileAtOnce(TFolder& folder,
                                               const std::string& name,
                                               std::string_view bytes,
                                               FileMode mode,
                                               const BusyWait& wait) {
  const TSignalsHeld held;
  PreparedReplacement replacement(folder, name, 0);
  if (const auto error = replacement.Fill(bytes, mode)) {
    replacement.Discard(folder);
    return error;
  }
  return replacement.Commit(folder, wait);
}

FileMode ReplacementMode(const TFolder& folder, const std::string& name,
                         FileMode fallback) {
  const auto facts = folder.Facts(name);
  return facts && facts->regular ? facts->mode : fallback;
}

bool IsTemporaryOf(std::string_view entry, std::string_view name) {
  const std::size_t prefix = 1 + name.size() + 1;
  if (entry.size() != prefix + kRandomHexDigits + kTemporarySuffix.size() ||
      entry[0] != '.' || entry.substr(1, name.size()) != name ||
      entry[prefix - 1] != '.') {
    return false;
  }
  return IsHexDigits(entry.substr(prefix, kRandomHexDigits)) &&
         entry.substr(prefix + kRandomHexDigits) == kTemporarySuffix;
}

void SweepStaleTemporaries(TFolder& folder, const std::string& name,
                           std::int64_t nowMs,
                           const std::vector<std::string>& owned) {
  for (const std::string& entry : folder.Names()) {
    if (!IsTemporaryOf(entry, name) ||
        std::find(owned.begin(), owned.end(), entry) != owned.end()) {
      continue;
    }
    const auto facts = folder.Facts(entry);
    if (facts && facts->regular &&
        nowMs - facts->modifiedMs > kStaleTemporaryMilliseconds) {
      folder.Remove(entry);
    }
  }
}

JobRuns::JobRuns(TFolder& folder, const std::string& name, FileMode mode,
                 const BusyWait& wait) {
  lockError_ = wait.Retry([&] {
    lock_ = folder.OpenOrCreate(LockFileName(name));
    return lock_.OpenError();
  });
  if (!lockError_) lock_.SetMode(mode);
}

std::string JobRuns::LockFileName(const std::string& name) {
  return "." + name + ".lock";
}

void JobRuns::NoteLockFailure(std::optional<std::uint32_t> error) {
  if (error && !IsBusyError(*error) && !lockError_) lockError_ = error;
}

void JobRuns::MarkAlive() {
  if (lockError_) return;
  const auto error = lock_.TryLockByte(kAliveByte, /*exclusive=*/false);
  alive_ = !error;
  NoteLockFailure(error);
}

JobRuns::Turn JobRuns::TakeTurn(const BusyWait& wait) {
  if (!lockError_ && !turn_) {
    const auto error = wait.Retry(
        [this] { return lock_.TryLockByte(kTurnByte, /*exclusive=*/true); });
    turn_ = !error;
    NoteLockFailure(error);
  }
  return Turn(*this, turn_ || lockError_.has_value());
}

void JobRuns::EndTurn() {
  if (turn_) lock_.UnlockByte(kTurnByte);
  turn_ = false;
}

std::optional<bool> JobRuns::OthersAlive() {
  if (lockError_) return std::nullopt;
  if (alive_) lock_.UnlockByte(kAliveByte);
  alive_ = false;
  // Anyone's shared hold refuses an exclusive one.
  const auto refused = lock_.TryLockByte(kAliveByte, /*exclusive=*/true);
  if (!refused) {
    lock_.UnlockByte(kAliveByte);
    return false;
  }
  if (IsBusyError(*refused)) return true;
  NoteLockFailure(refused);
  return std::nullopt;
}

std::optional<std::uint32_t> AppendLine(const std::string& path,
                                        std::string_view line) {
  // No signals held throughout: a FIFO whose reader stalls must not keep a
  // stop waiting. The write holds them for its instant. A reader that
  // shares no writing (.NET's File.OpenRead) holds the open up as a lock
  // holds the write.
  const BusyWait wait;
  TFile file;
  if (const auto error = wait.Retry([&] {
        file = OpenForAppend(path);
        return file.OpenError();
      })) {
    return error;
  }
  const std::optional<std::uint32_t> locked =
      wait.Retry([&file] { return file.TryLock(); });
  // A file that takes no lock at all (a pipe, some network file systems)
  // is written all the same: the one write keeps concurrent lines whole.
  if (locked && IsBusyError(*locked)) return locked;
  std::string bytes;
  if (const auto last = file.LastByte(); last && *last != '\n') bytes = "\n";
  bytes.append(line);
  if (const auto error = file.Write(bytes)) return error;
  return file.Close();
}
