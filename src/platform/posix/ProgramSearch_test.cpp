/*
 * Checks both search rules against tables of labelled cases, so a failing expectation names its
 * case. The candidate table compares the whole list for a program word and a PATH value. The run
 * table gives each of three files a fixed errno through a lambda that records which files were
 * tried, so both the result and the point where the search stopped are checked.
 */
#include "platform/posix/ProgramSearch.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <map>

namespace {

using Files = std::vector<std::string>;

TEST(ProgramCandidates, FollowsExecvp) {
  struct Case {
    const char* label;
    const char* program;
    const char* path;
    Files candidates;
  } const cases[] = {
      {"a word with a slash is the only candidate",
       "bin/job",
       "/usr/bin",
       {"bin/job"}},
      {"an absolute path", "/opt/job", "/usr/bin", {"/opt/job"}},
      {"each folder in order", "job", "/a:/b", {"/a/job", "/b/job"}},
      {"an empty entry is the current folder",
       "job",
       ":/a::/b:",
       {"./job", "/a/job", "./job", "/b/job", "./job"}},
      {"an empty PATH is the current folder", "job", "", {"./job"}},
      {"PATH unset", "job", nullptr, {"/bin/job", "/usr/bin/job"}},
      {"an empty word names no file", "", "/a:/b", {}},
  };
  for (const Case& c : cases) {
    // The nullptr path goes through unchanged, which is how the "PATH unset" case reaches the
    // "/bin:/usr/bin" default.
    EXPECT_EQ(c.candidates, ProgramCandidates(c.program, c.path)) << c.label;
  }
}

TEST(RunFirstCandidate, GoesOnAsExecvpDoes) {
  struct Case {
    const char* label;
    std::map<std::string, int> answers;  // the errno each file gives
    int result;
    Files tried;
  } const cases[] = {
      {"the first that runs",
       {{"a", ENOENT}, {"b", 0}, {"c", 0}},
       0,
       {"a", "b"}},
      {"EACCES is remembered while the search goes on",
       {{"a", EACCES}, {"b", ENOENT}, {"c", ENOENT}},
       EACCES,
       {"a", "b", "c"}},
      {"a later file still runs after EACCES",
       {{"a", EACCES}, {"b", ENOTDIR}, {"c", 0}},
       0,
       {"a", "b", "c"}},
      {"nothing anywhere",
       {{"a", ENOENT}, {"b", ESTALE}, {"c", ENODEV}},
       ENOENT,
       {"a", "b", "c"}},
      {"another error stops the search",
       {{"a", ENOENT}, {"b", E2BIG}, {"c", 0}},
       E2BIG,
       {"a", "b"}},
      {"a timed-out folder is passed over",
       {{"a", ETIMEDOUT}, {"b", 0}, {"c", 0}},
       0,
       {"a", "b"}},
  };
  for (const Case& c : cases) {
    Files tried;
    const int result =
        RunFirstCandidate({"a", "b", "c"}, [&](const std::string& file) {
          tried.push_back(file);
          // Every case gives an answer for all three files, so at() finds each file that is tried.
          return c.answers.at(file);
        });
    EXPECT_EQ(c.result, result) << c.label;
    EXPECT_EQ(c.tried, tried) << c.label;
  }
  // An empty list runs nothing and saw no EACCES, so the answer is ENOENT.
  EXPECT_EQ(ENOENT,
            RunFirstCandidate({}, [](const std::string&) { return 0; }));
}

}  // namespace
