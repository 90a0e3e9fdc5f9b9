#include "platform/posix/AccountFile.h"

#include <gtest/gtest.h>

namespace {

TEST(HomeOfAccount, FindsTheFirstWholeEntryOfTheUid) {
  const std::string passwd =
      "root:x:0:0:root:/root:/bin/bash\n"
      "# a comment:x:1000:1000::/comment:/bin/sh\n"
      "short:x:1000:1000:/short\n"
      "padded:x:01000:1000::/padded:/bin/sh\n"
      "long:x:10000:10000::/long:/bin/sh\n"
      "user:x:1000:1000:A User:/home/user:/bin/sh\n"
      "again:x:1000:1000::/again:/bin/sh\n"
      "service:x:998:998::/var/lib/service:\n"
      "last:x:4294967294:1::/last:/bin/sh";
  struct Case {
    unsigned long uid;
    const char* home;
  } const cases[] = {
      {0, "/root"},
      {1000, "/home/user"},
      {998, "/var/lib/service"},
      {4294967294, "/last"},
      {1, ""},
      {100, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.home, HomeOfAccount(passwd, c.uid)) << "uid " << c.uid;
  }
}

TEST(HomeOfAccount, EmptyOrForeignTextHasNoHome) {
  EXPECT_EQ("", HomeOfAccount("", 0));
  EXPECT_EQ("", HomeOfAccount("root:x:0:0:root:/root\n", 0));
  // The shell is the rest of the line, colons and all.
  EXPECT_EQ("/root", HomeOfAccount("root:x:0:0:root:/root:/bin/sh:extra\n", 0));
}

}  // namespace
