#include "platform/SharedFiles.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

namespace fs = std::filesystem;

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

// A folder of the test's own, removed afterwards.
class SharedFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = fs::temp_directory_path() /
              ("zentrak-shared-files-" + std::to_string(RandomNumber()));
    fs::create_directory(folder_);
  }
  void TearDown() override { fs::remove_all(folder_); }

  std::string PathOf(const std::string& name) const {
    return (folder_ / name).string();
  }

  std::string Contents(const std::string& name) const {
    std::ifstream file(folder_ / name, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
  }

  void Write(const std::string& name, const std::string& bytes) const {
    std::ofstream(folder_ / name, std::ios::binary) << bytes;
  }

  fs::path folder_;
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
    fs::remove(folder_ / "record");
    if (c.before) Write("record", *c.before);
    EXPECT_EQ(std::nullopt, AppendLine(PathOf("record"), "{\"b\": 2}\n"))
        << c.label;
    EXPECT_EQ(c.after, Contents("record")) << c.label;
  }
}

TEST_F(SharedFilesTest, ReplaceFileLeavesTheNewFileAlone) {
  Write("zentrak_x.prom", "old\n");
  TFolder folder(folder_.string());
  ASSERT_EQ(std::nullopt, folder.OpenError());
  EXPECT_EQ(std::nullopt, ReplaceFileAtOnce(folder, "zentrak_x.prom", "new\n", 0644));
  EXPECT_EQ("new\n", Contents("zentrak_x.prom"));
  EXPECT_EQ(std::vector<std::string>{"zentrak_x.prom"}, folder.Names());
  EXPECT_EQ("new\n", folder.Read("zentrak_x.prom", 100));
  EXPECT_EQ("ne", folder.Read("zentrak_x.prom", 2));
}

TEST_F(SharedFilesTest, AFolderThatIsNotThereIsAnError) {
  const TFolder missing(PathOf("missing"));
  EXPECT_TRUE(missing.OpenError().has_value());
  EXPECT_TRUE(
      OpenForAppend(PathOf("missing") + std::string(kPathSeparator) + "record")
          .OpenError()
          .has_value());
}

}  // namespace
