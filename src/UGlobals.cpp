/*
 * Console output, the usage text and how elapsed times, system errors and untrusted text are
 * shown. Every line goes through WriteConsoleLine: plain lines to standard output, warnings to
 * standard error, and error lines to both. Elapsed milliseconds are widened to 64 bits before they
 * are split into hours, minutes, seconds and milliseconds, so INT32_MIN can be shown. Printable
 * escapes control bytes in file names and messages before they reach a terminal.
 */
#include "UGlobals.h"

#include <cstdint>
#include <cstdio>
#include <string>

#include "Tools.h"
#include "Version.h"
#include "platform/Platform.h"

namespace {

// The first line of the usage, after a blank line, with the version from Version.h.
const std::string kBanner =
    std::string("Zentrak v") + kVersion + " - times batch jobs and commands";

// One literal a line, as the lines appear on the screen.
// clang-format off
constexpr std::string_view HelpLines[] = {
    " Zentrak is a utility that measures the execution time of a batch job or command.",
    " You can use it in a batch file to start and stop a timer, before and after a set of",
    " commands. For more \"immediate\" measurements you can just supply a command line ",
    " which will be executed as a child process.",
    "",
    "    Usage: Zentrak [-start|-stop|-clear|-C\"command line\"]",
    "",
    "           -start   starts the timer (writes the current Windows Tick count to the registry)",
    "           -stop    stops the timer (displays the time passed since \"-start\"  was executed.",
    "                    You can run -stop multiple times, to display lap times.",
    "           -clear   removes the timer entries from the registry",
    "           -C\"...\"  execute the command-line and display the execution time",
    "",
};
// clang-format on

constexpr std::int64_t kMillisPerSecond = 1000;
constexpr std::int64_t kMillisPerMinute = 60 * kMillisPerSecond;
constexpr std::int64_t kMillisPerHour = 60 * kMillisPerMinute;

// Whole numbers go through the double formatter with no fraction digits: 7 at width 3 gives "007".
std::string ZeroPad(std::int64_t value, std::uint8_t width) {
  return ZeroPadNumber(static_cast<double>(value), width, 0);
}

// Expects a non-negative count. For 3725042 ms, hours is 1, minutes 62 - 60 = 2, seconds 3725 -
// 3720 = 5 and millis 42, giving "01:02:05.042".
std::string FormatMagnitude(std::int64_t ms) {
  const std::int64_t hours = ms / kMillisPerHour;
  const std::int64_t minutes = ms / kMillisPerMinute - 60 * hours;
  const std::int64_t seconds =
      ms / kMillisPerSecond - 60 * (ms / kMillisPerMinute);
  const std::int64_t millis = ms % kMillisPerSecond;
  // A minute or more uses the clock form; under a minute, 1234 ms gives "1.234 seconds" and 42
  // gives "42 milliseconds".
  if (hours != 0 || minutes != 0) {
    return ZeroPad(hours, 2) + ":" + ZeroPad(minutes, 2) + ":" +
           ZeroPad(seconds, 2) + "." + ZeroPad(millis, 3);
  }
  if (seconds != 0) {
    return std::to_string(seconds) + "." + ZeroPad(millis, 3) + " seconds";
  }
  return std::to_string(millis) + " milliseconds";
}

}  // namespace

void WriteLine(std::string_view text) {
  WriteConsoleLine(OutputStream::Output, text);
}

// The same text goes to standard error and to standard output.
void WriteErrorLine(std::string_view text) {
  WriteWarningLine(text);
  WriteConsoleLine(OutputStream::Output, text);
}

void WriteWarningLine(std::string_view text) {
  WriteConsoleLine(OutputStream::Error, text);
}

void ShowUsage() {
  WriteLine("");
  WriteLine(kBanner);
  WriteLine("");
  for (const std::string_view line : HelpLines) WriteLine(line);
}

std::string FormatElapsed(std::int32_t milliseconds) {
  // Widen first: the magnitude of INT32_MIN does not fit in 32 bits.
  const std::int64_t ms = milliseconds;
  // -1000 gives "-1.000 seconds".
  return ms < 0 ? "-" + FormatMagnitude(-ms) : FormatMagnitude(ms);
}

std::string SystemErrorText(std::uint32_t code, std::string_view name) {
  constexpr std::string_view kNameInsert = "%1";
  std::string text = SystemErrorText(code);
  // The next search starts past the inserted name, so a name that holds "%1" itself is not
  // expanded again.
  for (std::size_t at = text.find(kNameInsert); at != std::string::npos;
       at = text.find(kNameInsert, at + name.size())) {
    text.replace(at, kNameInsert.size(), name);
  }
  return text;
}

std::string SystemErrorLine(std::uint32_t code, std::string_view name) {
  return WithoutLineBreak(SystemErrorText(code, name));
}

std::string WithoutLineBreak(std::string text) {
  // Drops every trailing CR and LF, so "text\r\n" becomes "text"; breaks inside the text stay.
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
    text.pop_back();
  }
  return text;
}

namespace {

// Whether `text` begins with a C1 control character (U+0080 to U+009F) in
// UTF-8: C2 9B is a CSI to many terminals, as ESC [ is.
bool StartsWithC1Control(std::string_view text) {
  return text.size() >= 2 && static_cast<unsigned char>(text[0]) == 0xC2 &&
         static_cast<unsigned char>(text[1]) >= 0x80 &&
         static_cast<unsigned char>(text[1]) <= 0x9F;
}

// Writes four characters in lower-case hex, such as "\x1b" for ESC; the fifth byte of the buffer
// holds the terminating NUL.
void AppendByteEscape(std::string& out, unsigned char byte) {
  char escape[5];
  std::snprintf(escape, sizeof escape, "\\x%02x", byte);
  out += escape;
}

}  // namespace

std::string Printable(std::string_view text) {
  std::string printable;
  printable.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const auto byte = static_cast<unsigned char>(c);
    if (c == '\n') {
      printable += "\\n";
    } else if (c == '\r') {
      printable += "\\r";
    } else if (c == '\t') {
      printable += "\\t";
    } else if (byte < 0x20 || byte == 0x7F) {
      AppendByteEscape(printable, byte);
    } else if (StartsWithC1Control(text.substr(i))) {
      AppendByteEscape(printable, byte);
      // Both bytes of the C1 character are escaped, C2 9B giving "\xc2\x9b", and the pre-increment
      // moves past the second byte so the loop does not read it again.
      AppendByteEscape(printable, static_cast<unsigned char>(text[++i]));
    } else {
      printable += c;
    }
  }
  return printable;
}
