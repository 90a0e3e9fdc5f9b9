/*
 * Checks the three splitters against tables of lines and their expected words, covering quote,
 * separator and NUL edge cases; each failure prints its input.
 */
#include "platform/CommandLine.h"

#include <gtest/gtest.h>

namespace {

using Words = std::vector<std::string>;

TEST(SplitWindowsCommandLine, FollowsTheProgramsOwnRules) {
  struct Case {
    std::string line;
    Words arguments;
  } const cases[] = {
      {"Zentrak.exe", {"Zentrak.exe"}},
      {"Zentrak.exe -start", {"Zentrak.exe", "-start"}},
      {"Zentrak.exe \t -start   -stop ", {"Zentrak.exe", "-start", "-stop"}},
      {"Zentrak.exe -C\"cmd /c exit 3\"", {"Zentrak.exe", "-Ccmd /c exit 3"}},
      {"\"C:\\Program Files\\Zentrak.exe\" -stop",
       {"C:\\Program Files\\Zentrak.exe", "-stop"}},
      // A "" pair where an argument would begin counts as nothing.
      {"Zentrak.exe \"\"", {"Zentrak.exe"}},
      {"Zentrak.exe \"\" -start", {"Zentrak.exe", "-start"}},
      {"Zentrak.exe \"\"\"\"-stop", {"Zentrak.exe", "-stop"}},
      // Inside an argument quotes only group; there is no escape.
      {"Zentrak.exe a\"\"b", {"Zentrak.exe", "ab"}},
      {"Zentrak.exe \"a b\"c\" d\"", {"Zentrak.exe", "a bc d"}},
      {"Zentrak.exe \"a\\\" b", {"Zentrak.exe", "a\\", "b"}},
      // An unclosed quote runs to the end; a lone one is no argument.
      {"Zentrak.exe -C\"ping -n 3", {"Zentrak.exe", "-Cping -n 3"}},
      {"Zentrak.exe \"", {"Zentrak.exe"}},
      {"", {}},
      {"   ", {}},
      // Every byte from 1 to 32 separates; bytes above 127 do not.
      {"a\x01"
       "b\x1f"
       "c\x7f\x80\xff",
       {"a", "b", "c\x7f\x80\xff"}},
      {std::string("a b\0c", 5), {"a", "b"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.arguments, SplitWindowsCommandLine(c.line)) << c.line;
  }
}

// A name with no closing quote runs to the end of the line. A leading space yields an empty
// program, since the name stops at the first space or tab.
TEST(WindowsCommandProgram, TakesTheFirstTokenOrTheQuotedName) {
  EXPECT_EQ("C:\\jobs\\bad.exe",
            WindowsCommandProgram("C:\\jobs\\bad.exe /x y"));
  EXPECT_EQ("C:\\my dir\\job.exe",
            WindowsCommandProgram("\"C:\\my dir\\job.exe\" /x"));
  EXPECT_EQ("cmd", WindowsCommandProgram("cmd\t/c exit 3"));
  EXPECT_EQ("unclosed name", WindowsCommandProgram("\"unclosed name"));
  EXPECT_EQ("", WindowsCommandProgram(""));
  EXPECT_EQ("", WindowsCommandProgram(" leading"));
}

// Unlike the Windows splitter, single quotes group too and empty quoted stretches become empty
// words. $HOME and * pass through as written because nothing is expanded, and an unclosed quote
// takes the rest of the text.
TEST(SplitCommandText, GroupsQuotesWithoutAShell) {
  struct Case {
    std::string text;
    Words words;
  } const cases[] = {
      {"true", {"true"}},
      {"  sleep\t0.3 ", {"sleep", "0.3"}},
      {"sh -c \"exit 3\"", {"sh", "-c", "exit 3"}},
      {"sh -c 'echo hi; exit 3'", {"sh", "-c", "echo hi; exit 3"}},
      {"printf '%s\\n' \"a'b\" 'c\"d'", {"printf", "%s\\n", "a'b", "c\"d"}},
      {"echo x\"y z\"w", {"echo", "xy zw"}},
      {"echo '' \"\"", {"echo", "", ""}},
      {"echo $HOME *", {"echo", "$HOME", "*"}},
      {"echo 'unclosed text", {"echo", "unclosed text"}},
      {"", {}},
      {" \t\n", {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.words, SplitCommandText(c.text)) << c.text;
  }
}

}  // namespace
