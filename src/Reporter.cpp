#include "Reporter.h"

#include <string>

#include "UGlobals.h"
#include "platform/Platform.h"

namespace {

constexpr char kRecordVariable[] = "ZENTRAK_RECORD";
constexpr char kTextfileFolderVariable[] = "ZENTRAK_TEXTFILE_DIR";
constexpr char kJobVariable[] = "ZENTRAK_JOB";
// More than any textfile of ours; the rest of a larger one is not read.
constexpr std::size_t kTextfileReadLimit = 64 * 1024;

void ReportWriteFailure(const std::string& file, std::uint32_t error) {
  WriteConsoleLine(OutputStream::Error, "Cannot write the record to " + file +
                                            ": " + SystemErrorLine(error));
}

TextForm SystemTextForm() {
  return TextIsWtf8() ? TextForm::Wtf8 : TextForm::Bytes;
}

void AppendRecord(const TimingResult& result, const std::string& file) {
  if (const auto error =
          AppendToFile(file, RecordLine(result, SystemTextForm()))) {
    ReportWriteFailure(file, *error);
  }
}

// Replaces the job's textfile, keeping the last success time of the file
// before when this run failed.
void ReplaceTextfile(const TimingResult& result, const std::string& folder) {
  const std::string name = result.name.value_or("");
  const std::string fileName = "zentrak_" + name + ".prom";
  const std::string path = folder + std::string(PathSeparator()) + fileName;
  if (!IsJobName(name)) {
    ReportWriteFailure(path, InvalidNameError());
    return;
  }
  std::optional<std::string> lastSuccess;
  if (!result.Succeeded()) {
    if (const auto before = ReadSmallFile(path, kTextfileReadLimit)) {
      lastSuccess = LastSuccessSeconds(*before);
    }
  }
  if (const auto error = ReplaceFileAtomically(
          folder, fileName, PrometheusText(result, name, lastSuccess))) {
    ReportWriteFailure(path, *error);
  }
}

// A variable's value; empty when it is unset or set to nothing, which
// switches its output off as well.
std::optional<std::string> Setting(const char* variable) {
  auto value = EnvironmentValue(variable);
  if (value && value->empty()) return std::nullopt;
  return value;
}

}  // namespace

void ReportResult(TimingResult result) {
  const auto record = Setting(kRecordVariable);
  const auto folder = Setting(kTextfileFolderVariable);
  if (!record && !folder) return;
  result.name = EnvironmentValue(kJobVariable);
  result.host = HostName();
  if (record) AppendRecord(result, *record);
  if (folder) ReplaceTextfile(result, *folder);
}
