/*
 * Checks PushTargetOf against gateway URLs it must take and must refuse, and IsSuccessStatus at
 * the edges of the 2xx range. Each table row runs through the same assertions, and the input is
 * streamed into the failure message so that a failing row names itself.
 */
#include "Pushgateway.h"

#include <gtest/gtest.h>

namespace {

// With no credentials, url and shownUrl must be equal. A trailing slash is dropped before the
// group is added, and a path that holds a grouping key only gets the name appended.
TEST(PushTargetOf, GroupsTheJobUnderTheGatewaysPath) {
  const std::pair<const char*, const char*> urls[] = {
      {"http://gw:9091", "http://gw:9091/metrics/job/zentrak/name/backup"},
      {"http://gw:9091/", "http://gw:9091/metrics/job/zentrak/name/backup"},
      {"HTTPS://gw", "HTTPS://gw/metrics/job/zentrak/name/backup"},
      {"http://[::1]:9091",
       "http://[::1]:9091/metrics/job/zentrak/name/backup"},
      {"http://gw/push/", "http://gw/push/metrics/job/zentrak/name/backup"},
      {"http://gw/metrics/job/nightly/instance/web1",
       "http://gw/metrics/job/nightly/instance/web1/name/backup"},
      {"http://gw/metrics/job/nightly/",
       "http://gw/metrics/job/nightly/name/backup"},
      {"http://gw/p/metrics/job/n", "http://gw/p/metrics/job/n/name/backup"},
  };
  for (const auto& [gateway, url] : urls) {
    const auto target = PushTargetOf(gateway, "backup");
    ASSERT_TRUE(target) << gateway;
    EXPECT_EQ(url, target->url);
    EXPECT_EQ(url, target->shownUrl);
  }
}

// The password holds a colon, so the host is found after the last '@'. Only shownUrl replaces the
// user part with ***.
TEST(PushTargetOf, HidesCredentialsInTheShownUrlOnly) {
  const auto target = PushTargetOf("https://ops:s3cr:t@gw:9091", "backup");
  ASSERT_TRUE(target);
  EXPECT_EQ("https://ops:s3cr:t@gw:9091/metrics/job/zentrak/name/backup",
            target->url);
  EXPECT_EQ("https://***@gw:9091/metrics/job/zentrak/name/backup",
            target->shownUrl);
}

// One, two and three dots fill one base64 block, padded with two, one and no '='.
TEST(PushTargetOf, EncodesANameOfDots) {
  EXPECT_EQ("http://gw/metrics/job/zentrak/name@base64/Lg==",
            PushTargetOf("http://gw", ".")->url);
  EXPECT_EQ("http://gw/metrics/job/zentrak/name@base64/Li4=",
            PushTargetOf("http://gw", "..")->url);
  EXPECT_EQ("http://gw/metrics/job/zentrak/name@base64/Li4u",
            PushTargetOf("http://gw", "...")->url);
}

// A grouping key of one or three parts fails the even count. In "u:p/w@gw" the authority ends at
// the first slash, which leaves "u:p" with a port that is not digits.
TEST(PushTargetOf, RefusesWhatIsNoGatewayUrl) {
  for (const char* gateway :
       {"", "gw:9091", "ftp://gw", "file:///tmp/x", "http://", "http:///x",
        "http://gw:port", "http://gw:123456", "http://gw?x=1", "http://gw/#top",
        "http://a b", "http://gw/metrics/job/", "http://gw/metrics/job/a/b",
        "http://gw/metrics/job//instance/x", "http://u:p/w@gw",
        "http://gw/a\nb", "http://gw/a b", "http://gw/\x7f",
        "http://gw/\xc3\xa9"}) {
    EXPECT_EQ(std::nullopt, PushTargetOf(gateway, "backup")) << gateway;
  }
}

// 199 and 300 are the nearest codes outside the range.
TEST(IsSuccessStatus, TakesTwoHundredsOnly) {
  EXPECT_TRUE(IsSuccessStatus(200));
  EXPECT_TRUE(IsSuccessStatus(202));
  for (int status : {0, 100, 199, 300, 302, 400, 500}) {
    EXPECT_FALSE(IsSuccessStatus(status)) << status;
  }
}

}  // namespace
