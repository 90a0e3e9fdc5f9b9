// Pure splitters for the two kinds of command line the program meets, and
// the blanks between words. They touch no system service, so both builds
// compile and test them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

// Splits a Windows command line the way the program reads its own arguments:
// runs of bytes 1 to 32 separate arguments; a "" pair where an argument would
// begin is skipped; inside an argument a double quote opens a stretch, up to
// the next double quote or the end, whose separators belong to the argument;
// quotes are dropped and there is no escape. A NUL byte ends the line. The
// program name is the first element; empty arguments are left out.
std::vector<std::string> SplitWindowsCommandLine(std::string_view line);

// Whether `c` is a blank between words: space, tab, CR, LF, VT or FF, as
// isspace() has them in the C locale.
bool IsBlank(char c);

// The program a Windows command line names, as CreateProcess reads it when
// given no program name: up to the closing quote when the line begins with a
// double quote, else up to the first space or tab.
std::string WindowsCommandProgram(std::string_view line);

// Splits a command text into the words of a POSIX command: blanks (space, tab,
// CR, LF, VT, FF) separate; "..." and '...' group, the quotes dropped; no
// escapes and no expansion. A quoted empty stretch is an empty word; an
// unclosed quote runs to the end.
std::vector<std::string> SplitCommandText(std::string_view text);
