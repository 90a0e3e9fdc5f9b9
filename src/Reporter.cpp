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

// How a textfile write treats what is there before it.
struct TextfileWrite {
  bool readsBefore;  // reads the gauges of the file before
  bool sweeps;       // removes this job's temporaries that killed runs left
};

// Replaces the textfile `name` of the job `job` in the folder at
// `folderPath` with what `makeText` makes of the gauges of the file before
// it; one error line when it cannot.
// A file that holds another job's samples (its name differs in case only,
// on a system whose file names ignore case) is refused: replacing it would
// drop that job's series, and its alerts would resolve.
template <typename MakeText>
void ReplaceTextfileIn(const std::string& folderPath, const std::string& name,
                       const std::string& job, TextfileWrite write,
                       MakeText makeText) {
  const std::string path = folderPath + std::string(kPathSeparator) + name;
  TFolder folder(folderPath);
  if (const auto error = folder.OpenError()) {
    ReportWriteFailure(path, *error);
    return;
  }
  if (write.sweeps) {
    SweepStaleTemporaries(folder, name, WallClockMilliseconds());
  }
  const std::string previous = WholeLines(
      folder.Read(name, kTextfileReadLimit + 1).value_or(""), kTextfileReadLimit);
  if (const auto other = OtherJobIn(previous, job)) {
    ReportWriteFailure(path, "it holds the job \"" + Printable(*other) +
                                 "\", not \"" + job + "\"");
    return;
  }
  const Gauges before = write.readsBefore ? ReadGauges(previous, job) : Gauges();
  if (const auto error =
          ReplaceFileAtOnce(folder, name, makeText(before),
                            ReplacementMode(folder, name, kTextfileMode))) {
    ReportWriteFailure(path, *error);
  }
}

}  // namespace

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
  if (const auto name = TextfileName()) {
    const std::string& job = *settings_.job;
    // One sweep a run, at its end, is enough.
    ReplaceTextfileIn(*settings_.textfileFolder, *name, job,
                      TextfileWrite{true, false}, [&](const Gauges& before) {
                        return StartTextfile(before, job, startMs);
                      });
  }
  return startMs;
}

void Reporter::Report(TimingResult result) {
  if (!settings_.record && !settings_.textfileFolder) return;
  result.name = settings_.job;
  result.host = HostName();
  if (settings_.record) AppendRecord(result);
  if (settings_.textfileFolder) ReplaceTextfile(result);
}

void Reporter::AppendRecord(const TimingResult& result) {
  if (const auto error =
          AppendLine(*settings_.record, RecordLine(result, kSystemTextForm))) {
    ReportWriteFailure(*settings_.record, *error);
  }
}

void Reporter::ReplaceTextfile(const TimingResult& result) {
  const auto name = TextfileName();
  if (!name) return;
  // What a command that succeeded writes needs nothing of the file before.
  const bool keepsSomething =
      !result.Succeeded() || result.route != TimingResult::Route::Command;
  const std::string& job = *settings_.job;
  ReplaceTextfileIn(
      *settings_.textfileFolder, *name, job,
      TextfileWrite{keepsSomething, true},
      [&](const Gauges& before) { return EndTextfile(result, job, before); });
}
