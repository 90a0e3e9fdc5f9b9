/*
 * Checks the shared-file helpers on real files in a folder of the test's own: which names count as
 * a record's temporaries, appending after a cut line, replacing a file whole, sweeping a killed
 * run's temporaries while sparing a living run's, taking turns through a lock file, and the errors
 * of a missing folder or an unusable lock file.
 */
#include "platform/SharedFiles.h"

#include <gtest/gtest.h>

#include "platform/TemporaryFolder_testing.h"

namespace {

// A temporary of the name is a dot, the name, a dot, exactly sixteen lowercase hex digits and
// .tmp; fifteen or seventeen digits, capitals, another suffix, another name, an extra part, the
// bare name and an empty entry are refused.
TEST(IsTemporaryOf, KnowsOnlyThisNamesTemporaryFiles) {
  const std::string name = "zentrak_nightly.prom";
  for (const char* entry : {".zentrak_nightly.prom.0123456789abcdef.tmp",
                            ".zentrak_nightly.prom.ffffffffffffffff.tmp"}) {
    EXPECT_TRUE(IsTemporaryOf(entry, name)) << entry;
  }
  for (const char* entry :
       {"zentrak_nightly.prom", ".zentrak_nightly.prom.0123456789abcde.tmp",
        ".zentrak_nightly.prom.0123456789abcdefa.tmp",
        ".zentrak_nightly.prom.0123456789ABCDEF.tmp",
        ".zentrak_nightly.prom.0123456789abcdef.tmq",
        ".zentrak_other.prom.0123456789abcdef.tmp",
        ".zentrak_nightly.prom.x.0123456789abcdef.tmp", ""}) {
    EXPECT_FALSE(IsTemporaryOf(entry, name)) << entry;
  }
}

class SharedFilesTest : public ::testing::Test {
 protected:
  TemporaryFolder folder_;
};

TEST_F(SharedFilesTest, AppendLineClosesALineThatWasCutShort) {
  struct Case {
    const char* label;
    std::optional<std::string> before;
    std::string after;
  } const cases[] = {
      {"no file", std::nullopt, "{\"b\": 2}\n"},
      {"an empty file", "", "{\"b\": 2}\n"},
      {"a whole line", "{\"a\": 1}\n", "{\"a\": 1}\n{\"b\": 2}\n"},
      {"a cut line", "{\"a\": 1", "{\"a\": 1\n{\"b\": 2}\n"},
  };
  for (const Case& c : cases) {
    // Removed first so one case's file never carries into the next; removing a file that is not
    // there is no error.
    folder_.Remove("record");
    if (c.before) folder_.Write("record", *c.before);
    EXPECT_EQ(std::nullopt,
              AppendLine(folder_.PathOf("record"), "{\"b\": 2}\n"))
        << c.label;
    // A cut `{"a": 1` is closed with a newline before the new line is added, while no file or an
    // empty file gets the new line alone.
    EXPECT_EQ(c.after, folder_.Contents("record")) << c.label;
  }
}

TEST_F(SharedFilesTest, ReplaceFileLeavesTheNewFileAlone) {
  folder_.Write("zentrak_x.prom", "old\n");
  TFolder folder(folder_.Path());
  ASSERT_EQ(std::nullopt, folder.OpenError());
  EXPECT_EQ(std::nullopt,
            ReplaceFileAtOnce(folder, "zentrak_x.prom", "new\n", 0644));
  EXPECT_EQ("new\n", folder_.Contents("zentrak_x.prom"));
  // Only the target is listed, so no temporary is left beside it; Read's limit caps the bytes, so
  // a limit of 2 gives "ne".
  EXPECT_EQ(std::vector<std::string>{"zentrak_x.prom"}, folder.Names());
  EXPECT_EQ("new\n", folder.Read("zentrak_x.prom", 100));
  EXPECT_EQ("ne", folder.Read("zentrak_x.prom", 2));
}

TEST_F(SharedFilesTest, TheSweepLeavesALivingRunsOwnFilesHoweverOld) {
  TFolder folder(folder_.Path());
  ASSERT_EQ(std::nullopt, folder.OpenError());
  PreparedReplacement own(folder, "zentrak_x.prom", 0);
  PreparedReplacement killed(folder, "zentrak_x.prom", 0);
  ASSERT_EQ(std::nullopt, own.Error());
  // Filled and never put in place: a killed run's, closed.
  ASSERT_EQ(std::nullopt, killed.Fill("old\n", 0644));
  // Eleven minutes on, both are older than any write lasts.
  SweepStaleTemporaries(folder, "zentrak_x.prom",
                        WallClockMilliseconds() + 11 * 60 * 1000,
                        {own.TemporaryName()});
  // The last argument names the temporaries to spare, so only killed's file goes, though both are
  // old at the swept time; own's file already exists before any Fill, and own can still be filled
  // and committed after the sweep.
  EXPECT_EQ(std::vector<std::string>{own.TemporaryName()}, folder.Names());
  EXPECT_EQ(std::nullopt, own.Fill("new\n", 0644));
  EXPECT_EQ(std::nullopt, own.Commit(folder));
  EXPECT_EQ("new\n", folder_.Contents("zentrak_x.prom"));
}

TEST_F(SharedFilesTest, ATurnThatAnotherRunHoldsIsNotTaken) {
  TFolder folder(folder_.Path());
  JobRuns first(folder, "zentrak_x.prom", 0644, BusyWait());
  JobRuns second(folder, "zentrak_x.prom", 0644, BusyWait());
  first.MarkAlive();
  {
    const JobRuns::Turn held = first.TakeTurn(BusyWait());
    ASSERT_TRUE(held.Taken());
    EXPECT_FALSE(second.TakeTurn(BusyWait(0)).Taken());
  }
  // held went out of scope at the brace above, so the turn is free even with no wait; OthersAlive
  // is true because first marked itself alive.
  const JobRuns::Turn turn = second.TakeTurn(BusyWait(0));
  EXPECT_TRUE(turn.Taken());
  EXPECT_EQ(true, second.OthersAlive());
  EXPECT_EQ(std::nullopt, second.LockError());
}

TEST_F(SharedFilesTest, ALockFileThatCannotBeUsedTellsNothingAndSaysWhy) {
  // A folder where the lock file belongs.
  std::filesystem::create_directory(
      folder_.PathOf(JobRuns::LockFileName("zentrak_x.prom")));
  // With a directory where the lock file belongs, LockError reports it, yet a turn is still taken
  // and OthersAlive is empty because nothing can be told.
  TFolder folder(folder_.Path());
  JobRuns runs(folder, "zentrak_x.prom", 0644, BusyWait(0));
  EXPECT_TRUE(runs.LockError().has_value());
  runs.MarkAlive();
  EXPECT_TRUE(runs.TakeTurn(BusyWait(0)).Taken());
  EXPECT_EQ(std::nullopt, runs.OthersAlive());
}

TEST_F(SharedFilesTest, AFolderThatIsNotThereIsAnError) {
  const TFolder missing(folder_.PathOf("missing"));
  EXPECT_TRUE(missing.OpenError().has_value());
  EXPECT_TRUE(OpenForAppend(folder_.PathOf("missing") +
                            std::string(kPathSeparator) + "record")
                  .OpenError()
                  .has_value());
}

}  // namespace
