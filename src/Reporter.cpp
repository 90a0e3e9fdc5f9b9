#include "Reporter.h"

#include <string>

#include "JsonRecord.h"
#include "PrometheusText.h"
#include "UGlobals.h"
#include "platform/Platform.h"
#include "platform/SharedFiles.h"

namespace {

// More than any textfile of ours; the rest of a larger one is not read.
constexpr std::size_t kTextfileReadLimit = 64 * 1024;
// A new textfile, for a collector under its own account to read; one that
// is there keeps its own mode.
constexpr FileMode kTextfileMode = 0644;
constexpr TextForm kSystemTextForm =
    kTextIsWtf8 ? TextForm::Wtf8 : TextForm::Bytes;

void ReportWriteFailure(const std::string& file, const std::string& why) {
  WriteConsoleLine(OutputStream::Error,
                   "Cannot write the record to " + Printable(file) + ": " + why);
}

void ReportWriteFailure(const std::string& file, std::uint32_t error) {
  ReportWriteFailure(file, SystemErrorLine(error));
}

// The whole lines of a file read up to `limit` bytes and one more: a line
// that the limit cut is left out, so that no number is read from a part.
std::string WholeLines(std::string text, std::size_t limit) {
  if (text.size() <= limit) return text;
  text.resize(limit);
  const std::size_t lastBreak = text.rfind('\n');
  text.resize(lastBreak == std::string::npos ? 0 : lastBreak + 1);
  return text;
}

}  // namespace

// How a textfile write treats the job's temporaries and its runs.
struct Reporter::TextfileWrite {
  bool sweeps;       // removes this job's temporaries that killed runs left
  bool startsRun;    // says, for this process's life, that a run is alive
  bool endsRun;      // asks whether another run of the job is still alive
};

Reporter::Reporter(Settings settings) : settings_(std::move(settings)) {}

std::optional<std::string> Reporter::TextfileName() {
  const std::string job = settings_.job.value_or("");
  if (IsJobName(job)) return "zentrak_" + job + ".prom";
  if (!nameRefused_) {
    WriteConsoleLine(OutputStream::Error,
                     "Cannot write the textfile: ZENTRAK_JOB must be 1 to 64 "
                     "of A-Z a-z 0-9 _ . -");
    nameRefused_ = true;
  }
  return std::nullopt;
}

std::optional<std::int64_t> Reporter::AnnounceStart() {
  if (!settings_.textfileFolder) return std::nullopt;
  const std::int64_t startMs = WallClockMilliseconds();
  const std::string& job = settings_.job.value_or("");
  // One sweep a run, at its end, is enough.
  ReplaceTextfile(TextfileWrite{false, true, false},
                  [&](const Gauges& before, bool) {
                    return StartTextfile(before, job, startMs);
                  });
  return startMs;
}

void Reporter::Report(TimingResult result) {
  if (!settings_.record && !settings_.textfileFolder) return;
  result.name = settings_.job;
  result.host = HostName();
  if (settings_.record) AppendRecord(result);
  if (settings_.textfileFolder) EndTextfileOf(result);
}

void Reporter::AppendRecord(const TimingResult& result) {
  if (const auto error =
          AppendLine(*settings_.record, RecordLine(result, kSystemTextForm))) {
    ReportWriteFailure(*settings_.record, *error);
  }
}

void Reporter::EndTextfileOf(const TimingResult& result) {
  const bool command = result.route == TimingResult::Route::Command;
  const std::string& job = settings_.job.value_or("");
  ReplaceTextfile(TextfileWrite{true, false, command},
                  [&](const Gauges& before, bool othersRunning) {
                    return EndTextfile(
                        result, job, before,
                        RunEnd{othersRunning, WallClockMilliseconds()});
                  });
}

// A file that holds another job's samples (its name differs in case only,
// on a system whose file names ignore case) is refused: replacing it would
// drop that job's series, and its alerts would resolve.
template <typename MakeText>
void Reporter::ReplaceTextfile(TextfileWrite write, MakeText makeText) {
  const auto name = TextfileName();
  if (!name) return;
  const std::string& job = *settings_.job;
  const std::string& folderPath = *settings_.textfileFolder;
  const std::string path = folderPath + std::string(kPathSeparator) + *name;
  TFolder folder(folderPath);
  if (const auto error = folder.OpenError()) {
    ReportWriteFailure(path, *error);
    return;
  }
  const FileMode mode = ReplacementMode(folder, *name, kTextfileMode);
  // A command's hold on the job's lock file lasts from its start to its
  // end; a -stop takes one for its write alone.
  std::optional<JobRuns> ownRuns;
  if (write.startsRun && !runs_) runs_.emplace(folder, *name, mode);
  JobRuns& runs = runs_ ? *runs_ : ownRuns.emplace(folder, *name, mode);
  const JobRuns::Turn turn = runs.TakeTurn();
  if (write.sweeps) {
    SweepStaleTemporaries(folder, *name, WallClockMilliseconds());
  }
  const std::string previous =
      WholeLines(folder.Read(*name, kTextfileReadLimit + 1).value_or(""),
                 kTextfileReadLimit);
  if (const auto other = OtherJobIn(previous, job)) {
    ReportWriteFailure(path, "it holds the job \"" + Printable(*other) +
                                 "\", not \"" + job + "\"");
    return;
  }
  if (write.startsRun) runs.MarkAlive();
  const bool othersRunning = write.endsRun && runs.OthersAlive();
  if (const auto error = ReplaceFileAtOnce(
          folder, *name, makeText(ReadGauges(previous, job), othersRunning),
          mode)) {
    ReportWriteFailure(path, *error);
  }
}
