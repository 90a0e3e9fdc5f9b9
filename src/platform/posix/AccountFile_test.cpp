/*
 * Checks HomeOfAccount two ways: against the C library's own fgetpwent over a fixture whose lines
 * each probe an edge case, and against homes written out for that fixture. The reference skips
 * compat entries as HomeOfAccount does, so both sides answer the same question.
 */
#include "platform/posix/AccountFile.h"

#include <gtest/gtest.h>
#include <pwd.h>

#include <cstdio>
#include <optional>
#include <string>

namespace {

// What the C library's own reader makes of `passwd`: the home of the first
// entry fgetpwent returns for `uid`, passing over the compat service's "+"
// and "-" entries as its look-up does.
std::string HomeByTheCLibrary(const std::string& passwd, unsigned long uid) {
  // fmemopen reads the string in memory as a FILE; the cast only fits its signature, as mode "r"
  // never writes. On failure a text no fixture home matches is returned, so every comparison
  // fails.
  FILE* file = fmemopen(const_cast<char*>(passwd.data()), passwd.size(), "r");
  if (file == nullptr) return "fmemopen failed";
  std::string home;
  while (const struct passwd* entry = fgetpwent(file)) {
    if (entry->pw_uid == uid && entry->pw_name[0] != '+' &&
        entry->pw_name[0] != '-') {
      home = entry->pw_dir != nullptr ? entry->pw_dir : "";
      break;
    }
  }
  fclose(file);
  return home;
}

constexpr char kPasswdText[] =
    "root:x:0:0:root:/root:/bin/bash\n"
    "# a comment:x:1000:1000::/comment:/bin/sh\n"
    "   \n"
    "  indented:x:7:7::/indented:/bin/sh\n"
    "short:x:1000:1000:/short\n"
    "padded:x:01001:1000::/padded:/bin/sh\n"
    "signed:x:+1002:1000::/signed:/bin/sh\n"
    "spaced:x: 1003:1000::/spaced:/bin/sh\n"
    "trailing:x:1004 :1000::/trailing:/bin/sh\n"
    "hex:x:0x10:1000::/hex:/bin/sh\n"
    "nogid:x:1005\n"
    "badgid:x:1006:x::/badgid:/bin/sh\n"
    "negative:x:-5:1::/negative:/bin/sh\n"
    "huge:x:99999999999999999999:1::/huge:/bin/sh\n"
    "+compat:x:1007:1::/compat:/bin/sh\n"
    "compat:x:1007:1::/after-compat:/bin/sh\n"
    "long:x:10000:10000::/long:/bin/sh\n"
    "user:x:1000:1000:A User:/home/user:/bin/sh\n"
    "nul:x:1008:1::/before\0after:/bin/sh\n"
    "emptyhome:x:1009:1:::/bin/sh\n"
    "service:x:998:998::/var/lib/service:\n"
    "shell:x:1010:1::/shell:/bin/sh:extra\n"
    "gidatend:x:1011:1\n"
    "last:x:4294967294:1::/last:/bin/sh";
// sizeof minus the final NUL keeps the embedded NUL of the nul line; building the string from the
// array as a C string would stop there.
const std::string kPasswd(kPasswdText, sizeof kPasswdText - 1);

TEST(HomeOfAccount, ReadsTheFileAsTheCLibraryDoes) {
  // Some uids have no readable entry: 16 would match only if 0x10 were read as hex, and 4294967295
  // only if the huge line did not overflow 32 bits.
  for (const unsigned long uid :
       {0ul,    7ul,    998ul,        1000ul,       1001ul,  1002ul, 1003ul,
        1004ul, 1005ul, 1006ul,       1007ul,       1008ul,  1009ul, 1010ul,
        1011ul, 16ul,   4294967294ul, 4294967295ul, 10000ul, 1ul,    100ul}) {
    EXPECT_EQ(HomeByTheCLibrary(kPasswd, uid), HomeOfAccount(kPasswd, uid))
        << "uid " << uid;
  }
}

TEST(HomeOfAccount, FindsWhatTheFixtureShows) {
  struct Case {
    unsigned long uid;
    const char* home;
  } const cases[] = {
      {0, "/root"},      {7, "/indented"},        {1000, ""},
      {1001, "/padded"}, {1002, "/signed"},       {1003, "/spaced"},
      {1004, ""},        {1007, "/after-compat"}, {1008, "/before"},
      {1010, "/shell"},  {4294967295, ""},        {100, ""},
  };
  // uid 1000 gives empty: the short line comes first and ends after /short, which falls in the
  // comment field, so its home is empty and the later user line is never reached.
  for (const Case& c : cases) {
    EXPECT_EQ(c.home, HomeOfAccount(kPasswd, c.uid)) << "uid " << c.uid;
  }
  // The shell is the rest of the line, colons and all; a line that ends
  // after the home has an empty shell.
  EXPECT_EQ("/root", HomeOfAccount("root:x:0:0:root:/root\n", 0));
  EXPECT_EQ("", HomeOfAccount("", 0));
}

}  // namespace
