#include "Reporter.h"

#include <string>
#include <vector>

#include "JsonRecord.h"
#include "PrometheusText.h"
#include "Pushgateway.h"
#include "UGlobals.h"
#include "platform/Platform.h"
#include "platform/SharedFiles.h"

namespace {

// More than any textfile of ours; the rest of a larger one is not read.
constexpr std::size_t kTextfileReadLimit = 64 * 1024;
// A new textfile, for a collector under its own account to read; one that
// is there keeps its own mode.
constexpr FileMode kTextfileMode = 0644;
// The room set aside at a command's start for the textfile of its end: many
// times what it takes.
constexpr std::uint64_t kEndTextfileRoom = 16 * 1024;
constexpr TextForm kSystemTextForm =
    kTextIsWtf8 ? TextForm::Wtf8 : TextForm::Bytes;

constexpr char kJobNameRule[] =
    "ZENTRAK_JOB must be 1 to 64 of A-Z a-z 0-9 _ . -";
constexpr char kGatewayUrlRule[] =
    "ZENTRAK_PUSHGATEWAY must be an http or https URL, whose path may be the "
    "gateway's own or a grouping key, without a query";

// What a line about a file that cannot be written calls it: the record
// (ZENTRAK_RECORD) or the textfile, so that a reader looks at the right
// variable.
constexpr char kRecordFailure[] = "Cannot write the record to ";
constexpr char kTextfileFailure[] = "Cannot write the textfile ";

void ReportWriteFailure(const char* what, const std::string& file,
                        const std::string& why) {
  WriteWarningLine(what + Printable(file) + ": " + why);
}

// A file that another process held all the wait long is named so: the
// system's own text for it ("Resource temporarily unavailable") says
// nothing of who.
void ReportWriteFailure(const char* what, const std::string& file,
                        std::uint32_t error) {
  ReportWriteFailure(what, file,
                     IsBusyError(error)
                         ? std::string("another process held it")
                         : SystemErrorLine(error, Printable(file)));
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

// Why a push failed; empty when the gateway took it.
std::optional<std::string> PushFailure(const HttpAnswer& answer) {
  if (answer.timedOut) {
    return "no answer within " + std::to_string(kPushMilliseconds / 1000) +
           " s";
  }
  if (answer.failure) return WithoutLineBreak(*answer.failure);
  if (IsSuccessStatus(answer.status)) return std::nullopt;
  std::string why = "it answered " + std::to_string(answer.status);
  if (!answer.firstLine.empty()) why += ": " + answer.firstLine;
  return why;
}

}  // namespace

Reporter::Reporter(Settings settings) : settings_(std::move(settings)) {}

Reporter::~Reporter() {
  if (!preparedEnd_) return;
  TFolder folder(*settings_.textfileFolder);
  DiscardPreparedEnd(folder);
}

std::optional<std::string> Reporter::TextfileName() {
  const std::string job = settings_.job.value_or("");
  if (IsJobName(job)) return "zentrak_" + job + ".prom";
  if (!nameRefused_) {
    WriteWarningLine(std::string("Cannot write the textfile: ") +
                     kJobNameRule);
    nameRefused_ = true;
  }
  return std::nullopt;
}

Job Reporter::SettingsJob() const {
  return Job{settings_.job ? std::string_view(*settings_.job) : "",
             settings_.limits};
}

std::optional<std::int64_t> Reporter::AnnounceStart() {
  if (!settings_.textfileFolder && !settings_.pushgateway) return std::nullopt;
  const std::int64_t startMs = WallClockMilliseconds();
  startMs_ = startMs;
  if (settings_.textfileFolder) {
    ReplaceTextfile(TextfileMoment::Start, [&](const Gauges& before, bool) {
      return StartTextfile(before, SettingsJob(), startMs);
    });
  }
  // The gateway keeps the gauges that are not pushed: nothing before to
  // carry.
  if (settings_.pushgateway) Push(StartTextfile({}, SettingsJob(), startMs));
  return startMs;
}

void Reporter::Report(TimingResult result) {
  if (!settings_.record && !settings_.textfileFolder &&
      !settings_.pushgateway) {
    return;
  }
  result.name = settings_.job;
  result.host = HostName();
  if (settings_.record) AppendRecord(result);
  // What the textfile's end read under the job's turn: whether another run
  // of the job on this machine is alive, which the gateway cannot know, and
  // the newest start of a run.
  const TextfileEnd end = settings_.textfileFolder
                              ? EndTextfileOf(result)
                              : TextfileEnd{{}, RunEnd{false, result.endMs}};
  if (settings_.pushgateway) {
    Push(PushedEndText(result, SettingsJob(), end.before, end.run));
  }
}

std::optional<PushTarget> Reporter::JobPushTarget() {
  const std::string job = settings_.job.value_or("");
  const bool named = IsJobName(job);
  auto target = named ? PushTargetOf(*settings_.pushgateway, job)
                      : std::nullopt;
  if (!target && !pushRefused_) {
    WriteWarningLine(std::string("Cannot push to the Pushgateway: ") +
                     (named ? kGatewayUrlRule : kJobNameRule));
    pushRefused_ = true;
  }
  return target;
}

void Reporter::Push(const std::string& text) {
  const auto target = JobPushTarget();
  if (!target) return;
  const auto why =
      PushFailure(PostOverHttp(target->url, kPrometheusTextType, text,
                               kPushConnectMilliseconds, kPushMilliseconds));
  if (!why) return;
  WriteWarningLine("Cannot push to the Pushgateway at " + target->shownUrl +
                   ": " + Printable(*why));
}

void Reporter::AppendRecord(const TimingResult& result) {
  if (const auto error =
          AppendLine(*settings_.record, RecordLine(result, kSystemTextForm))) {
    ReportWriteFailure(kRecordFailure, *settings_.record, *error);
  }
}

Reporter::TextfileEnd Reporter::EndTextfileOf(const TimingResult& result) {
  TextfileEnd end{{}, RunEnd{false, result.endMs}};
  ReplaceTextfile(
      TextfileMoment::End, [&](const Gauges& before, bool othersRunning) {
        end = {before, RunEnd{othersRunning, WallClockMilliseconds()}};
        return EndTextfile(result, SettingsJob(), end.before, end.run);
      });
  return end;
}

// A file that holds another job's samples (its name differs in case only,
// on a system whose file names ignore case) is refused: replacing it would
// drop that job's series, and its alerts would resolve.
template <typename MakeText>
void Reporter::ReplaceTextfile(TextfileMoment moment, MakeText makeText) {
  const auto name = TextfileName();
  if (!name) return;
  const std::string& job = *settings_.job;
  const std::string& folderPath = *settings_.textfileFolder;
  const std::string path = folderPath + std::string(kPathSeparator) + *name;
  TFolder folder(folderPath);
  if (const auto error = folder.OpenError()) {
    ReportWriteFailure(kTextfileFailure, path, *error);
    return;
  }
  const FileMode mode = ReplacementMode(folder, *name, kTextfileMode);
  // A command's hold on the job's lock file lasts from its start to its
  // end; a -stop takes one for its write alone.
  const bool starts = moment == TextfileMoment::Start;
  std::optional<JobRuns> ownRuns;
  if (starts && !runs_) runs_.emplace(folder, *name, mode, BusyWait());
  JobRuns& runs =
      runs_ ? *runs_ : ownRuns.emplace(folder, *name, mode, BusyWait());
  const BusyWait turnWait(kTurnWaitNanoseconds);
  const JobRuns::Turn turn = runs.TakeTurn(turnWait);
  if (!turn.Taken()) {
    // What this run would write was read before the other run's write,
    // which would then be lost under it: this run publishes nothing.
    if (starts) runs.MarkAlive();
    ReportWriteFailure(
        kTextfileFailure, path,
        "another run of the job held its turn to write it for " +
            std::to_string(turnWait.LimitSeconds()) + " s");
    return;
  }
  // One wait for the files that other programs hold, for the rest of the
  // write.
  const BusyWait wait;
  const std::string previous =
      WholeLines(folder.Read(*name, kTextfileReadLimit + 1).value_or(""),
                 kTextfileReadLimit);
  if (const auto other = OtherJobIn(previous, job)) {
    ReportWriteFailure(kTextfileFailure, path,
                       "it holds the job \"" + Printable(*other) +
                           "\", not \"" + job + "\"");
    return;
  }
  if (starts) runs.MarkAlive();
  const std::optional<bool> othersAlive =
      starts ? std::optional<bool>(false) : runs.OthersAlive();
  const bool othersRunning = othersAlive.value_or(false);
  // One sweep a run, at its end, when the lock tells that no other run is
  // alive: a living run's own temporary files are as old as the run.
  if (!starts && othersAlive == false) {
    SweepStaleTemporaries(folder, *name, WallClockMilliseconds(),
                          OwnTemporaries());
  }
  ReportUnusableLock(runs, folderPath, *name);
  const Gauges before = ReadGauges(previous, job);
  const std::string text = makeText(before, othersRunning);
  // Only the end of a command that announced its start has one prepared.
  const auto error = preparedEnd_
                         ? PublishPreparedEnd(folder, text, mode, wait)
                         : ReplaceFileAtOnce(folder, *name, text, mode, wait);
  if (error) {
    ReportWriteFailure(kTextfileFailure, path, *error);
  } else if (starts) {
    PrepareEnd(folder, *name, before, mode);
  }
}

std::vector<std::string> Reporter::OwnTemporaries() const {
  std::vector<std::string> own;
  for (const auto* prepared : {&preparedEnd_, &fallbackEnd_}) {
    if (*prepared) own.push_back((*prepared)->TemporaryName());
  }
  return own;
}

// Once a run: without its lock, runs of the job that overlap are not told
// apart, and no temporary file is swept.
void Reporter::ReportUnusableLock(const JobRuns& runs,
                                  const std::string& folderPath,
                                  const std::string& name) {
  const auto error = runs.LockError();
  if (!error || lockReported_) return;
  lockReported_ = true;
  const std::string lockPath = Printable(
      folderPath + std::string(kPathSeparator) + JobRuns::LockFileName(name));
  WriteWarningLine("Cannot use the lock file " + lockPath + ": " +
                   SystemErrorLine(*error, lockPath) +
                   "; runs of the job that overlap are not told apart");
}

// The end's textfile may meet a disk that the job itself filled: its file
// is made now, with its room set aside, and beside it the file that says
// the run failed, to stand in should the end still not be written, so that
// "running, and the last run succeeded" never stays behind.
void Reporter::PrepareEnd(TFolder& folder, const std::string& name,
                          const Gauges& before, FileMode mode) {
  preparedEnd_.emplace(folder, name, kEndTextfileRoom);
  auto error = preparedEnd_->Error();
  if (!error) {
    fallbackEnd_.emplace(folder, name, 0);
    error = fallbackEnd_->Fill(
        UnfinishedTextfile(before, SettingsJob(), startMs_.value_or(0)), mode);
  }
  if (error) {
    DiscardPreparedEnd(folder);
    ReportWriteFailure(
        kTextfileFailure,
        *settings_.textfileFolder + std::string(kPathSeparator) + name, *error);
  }
}

std::optional<std::uint32_t> Reporter::PublishPreparedEnd(
    TFolder& folder, const std::string& text, FileMode mode,
    const BusyWait& wait) {
  auto error = preparedEnd_->Fill(text, mode);
  if (!error) error = preparedEnd_->Commit(folder, wait);
  if (error) fallbackEnd_->Commit(folder, wait);
  DiscardPreparedEnd(folder);
  return error;
}

void Reporter::DiscardPreparedEnd(TFolder& folder) {
  for (auto* prepared : {&preparedEnd_, &fallbackEnd_}) {
    if (*prepared) (*prepared)->Discard(folder);
    prepared->reset();
  }
}
