// The program's shared texts and its console output conventions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// Writes one line to standard output.
void WriteLine(std::string_view text);

// Writes one line to standard error, then the same line to standard output:
// a failure of the route itself, which the console report shows too.
void WriteErrorLine(std::string_view text);

// Writes one line to standard error alone: a failure beside the report (a
// setting ignored, a result file not written), which leaves standard output
// byte for byte as it would be without it.
void WriteWarningLine(std::string_view text);

// Writes the banner and the help text to standard output.
void ShowUsage();

// The text after "Elapsed time: ": "N milliseconds" below a second,
// "S.mmm seconds" below a minute, "HH:MM:SS.mmm" from a minute up. A negative
// count reads as a minus sign before the text of its magnitude.
std::string FormatElapsed(std::int32_t milliseconds);

// `text` with its control characters (below 0x20, 0x7F, and the C1 controls
// U+0080 to U+009F in UTF-8) written as escapes, \n, \x1b or \xc2\x9b, so
// that it shows on one line of the console and no escape sequence reaches
// the terminal.
std::string Printable(std::string_view text);

// The system's text for an error code, each "%1" in it filled with `name`:
// Windows leaves that place for the file or program a message is about.
std::string SystemErrorText(std::uint32_t code, std::string_view name);

// The same text on one line: without the line break that Windows ends it
// with.
std::string SystemErrorLine(std::uint32_t code, std::string_view name);

// `text` without the line breaks that end it, as a system's message ends.
std::string WithoutLineBreak(std::string text);
