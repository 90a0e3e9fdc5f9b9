#include "Settings.h"

#include "Pushgateway.h"
#include "UGlobals.h"
#include "platform/Platform.h"

namespace {

constexpr char kRecordVariable[] = "ZENTRAK_RECORD";
constexpr char kJobVariable[] = "ZENTRAK_JOB";
constexpr char kExitVariable[] = "ZENTRAK_EXIT";
constexpr char kTimedStatus[] = "command";
constexpr char kMaxAgeVariable[] = "ZENTRAK_MAX_AGE";
constexpr char kMaxRuntimeVariable[] = "ZENTRAK_MAX_RUNTIME";

// `text` without the spaces and tabs around it: cmd.exe keeps the blank
// before `&` in `set ZENTRAK_JOB=nightly & ...`, and no value means one.
std::string WithoutSurroundingBlanks(const std::string& text) {
  constexpr char kBlanks[] = " \t";
  const std::size_t first = text.find_first_not_of(kBlanks);
  if (first == std::string::npos) return {};
  return text.substr(first, text.find_last_not_of(kBlanks) - first + 1);
}

// A variable's value, without the blanks around it; empty when it is unset
// or set to nothing (or blanks only), which switches it off as well.
std::optional<std::string> Setting(const char* variable) {
  const auto value = EnvironmentValue(variable);
  if (!value) return std::nullopt;
  std::string trimmed = WithoutSurroundingBlanks(*value);
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

void ReportIgnored(const char* variable, const std::string& value,
                   const std::string& why) {
  WriteWarningLine(std::string(variable) + "=" + Printable(value) +
                   " is ignored: " + why);
}

// Sets `seconds` to the limit that `variable` declares; a value that is
// no duration leaves the default.
void ReadLimit(const char* variable, std::int64_t& seconds) {
  const auto value = Setting(variable);
  if (!value) return;
  if (const auto declared = DurationSeconds(*value)) {
    seconds = *declared;
  } else {
    ReportIgnored(variable, *value,
                  "it takes a duration such as 900, 900s, 15m, 26h or 7d, up "
                  "to 3650d; " +
                      DurationText(seconds) + " holds");
  }
}

}  // namespace

Settings ReadSettings() {
  Settings settings;
  settings.record = Setting(kRecordVariable);
  settings.textfileFolder = Setting(kTextfileFolderVariable);
  settings.job = Setting(kJobVariable);
  settings.pushgateway = Setting(kPushgatewayVariable);
  if (const auto exit = Setting(kExitVariable)) {
    settings.exitWithTimedStatus = *exit == kTimedStatus;
    if (!settings.exitWithTimedStatus) {
      ReportIgnored(
          kExitVariable, *exit,
          std::string("the one value it takes is \"") + kTimedStatus + "\"");
    }
  }
  ReadLimit(kMaxAgeVariable, settings.limits.maxAgeSeconds);
  ReadLimit(kMaxRuntimeVariable, settings.limits.maxRuntimeSeconds);
  return settings;
}
