#include "Settings.h"

#include "UGlobals.h"
#include "platform/Platform.h"

namespace {

constexpr char kRecordVariable[] = "ZENTRAK_RECORD";
constexpr char kJobVariable[] = "ZENTRAK_JOB";
constexpr char kExitVariable[] = "ZENTRAK_EXIT";
constexpr char kTimedStatus[] = "command";

// A variable's value; empty when it is unset or set to nothing, which
// switches it off as well.
std::optional<std::string> Setting(const char* variable) {
  auto value = EnvironmentValue(variable);
  if (value && value->empty()) return std::nullopt;
  return value;
}

}  // namespace

Settings ReadSettings() {
  Settings settings;
  settings.record = Setting(kRecordVariable);
  settings.textfileFolder = Setting(kTextfileFolderVariable);
  settings.job = Setting(kJobVariable);
  if (const auto exit = Setting(kExitVariable)) {
    settings.exitWithTimedStatus = *exit == kTimedStatus;
    if (!settings.exitWithTimedStatus) {
      WriteConsoleLine(OutputStream::Error,
                       std::string(kExitVariable) + "=" + Printable(*exit) +
                           " is ignored: the one value it takes is \"" +
                           kTimedStatus + "\"");
    }
  }
  return settings;
}
