#include "app_core/self_update/version.h"

#include <gtest/gtest.h>

namespace app_core::self_update {
namespace {

struct Order {
  const char* a;
  const char* b;
  int expected;  // sign of compare(a, b)
};

TEST(ReleaseVersions, OrderFollowsSemanticVersioning) {
  const Order cases[] = {
      {"1.10.0", "1.9.3", 1},          // numeric, not textual
      {"1.2", "1.2.0", 0},             // written differently, same release
      {"v1.2.0", "1.2.0", 0},          // one leading "v"
      {"2.0.0-beta.2", "2.0.0", -1},   // a pre-release comes first
      {"2.0.0-beta.11", "2.0.0-beta.2", 1},
      {"2.0.0-alpha", "2.0.0-alpha.1", -1},
      {"2.0.0-1", "2.0.0-alpha", -1},  // numeric identifiers before words
      {"1.2.3+build.9", "1.2.3", 0},   // build metadata does not count
      {"0.1.0", "0.2.0", -1},
      {"18446744073709551615.0.0", "1.0.0", 1},
  };
  for (const auto& c : cases) {
    auto a = parse_version(c.a);
    auto b = parse_version(c.b);
    ASSERT_TRUE(a && b) << c.a << " / " << c.b;
    int got = compare_versions(*a, *b);
    EXPECT_EQ((got > 0) - (got < 0), c.expected) << c.a << " vs " << c.b;
    int back = compare_versions(*b, *a);
    EXPECT_EQ((back > 0) - (back < 0), -c.expected) << c.b << " vs " << c.a;
  }
}

TEST(ReleaseVersions, TextsThatAreNoVersionAreRefused) {
  for (const char* text : {"", "v", "1.2.3.4", "01.2.3", "1..2", "1.2.3-", "1.2.3-be ta", "latest", "1.2.x",
                           "1.2.3-01", "1.2.3+", "99999999999999999999.0.0", "1.2.3\n"})
    EXPECT_FALSE(parse_version(text)) << '"' << text << '"';
}

}  // namespace
}  // namespace app_core::self_update
