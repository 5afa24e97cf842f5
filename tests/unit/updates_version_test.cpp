#include <gtest/gtest.h>

#include "updates/version.h"

namespace ov::updates {
namespace {

TEST(UpdateVersion, ParsesOnlySemanticVersions) {
  struct Case {
    const char* text;
    bool valid;
  } cases[] = {
      {"0.4.0", true},
      {"1.2.3-alpha.1", true},
      {"1.2.3-0.a-b", true},
      {"1.2.3+build.007", true},
      {"1.2.3-rc.1+exp.sha.5114f85", true},
      {"18446744073709551615.0.0", true},
      {"1.2", false},
      {"1.2.3.4", false},
      {"01.2.3", false},
      {"1.02.3", false},
      {"1.2.3-01", false},  // numeric pre-release identifiers have no leading zeros
      {"1.2.3-", false},
      {"1.2.3+", false},
      {"1.2.3-a..b", false},
      {"1.2.3-a_b", false},
      {"1.2.3 ", false},
      {" 1.2.3", false},
      {"v1.2.3", false},
      {"1.2.-3", false},
      {"18446744073709551616.0.0", false},
      {"", false},
  };
  for (const auto& c : cases) {
    auto version = parse_version(c.text);
    EXPECT_EQ(version.has_value(), c.valid) << c.text;
    if (version) {
      EXPECT_EQ(version->text(), c.text);
    }
  }
}

TEST(UpdateVersion, DropsEveryLeadingV) {
  EXPECT_EQ(without_leading_v("v1.0.0"), "1.0.0");
  EXPECT_EQ(without_leading_v("vv1.0.0"), "1.0.0");
  EXPECT_EQ(without_leading_v("V1.0.0"), "V1.0.0");
  EXPECT_EQ(without_leading_v("1.0.0v"), "1.0.0v");
  EXPECT_EQ(without_leading_v("vvv"), "");
}

// Each version ranks strictly below the next one.
TEST(UpdateVersion, OrdersReleasesPreReleasesAndBuildMetadata) {
  const char* ascending[] = {
      "0.3.9",
      "0.4.0-alpha",
      "0.4.0-alpha.1",
      "0.4.0-alpha.beta",
      "0.4.0-beta",
      "0.4.0-beta.2",
      "0.4.0-beta.11",
      "0.4.0-rc.1",
      "0.4.0-rc.1+zzz",  // a pre-release stays below the release whatever its build
      "0.4.0",
      "0.4.0+1",    // with build metadata above without
      "0.4.0+01",   // equal value: more leading zeros ranks higher
      "0.4.0+2",    // numerically
      "0.4.0+10",   //
      "0.4.0+Z",    // a number ranks below any other identifier; others by bytes
      "0.4.0+a",    //
      "0.4.0+a.1",  // a longer list ranks higher when the shorter is its leading part
      "0.4.0+a.b",  //
      "0.4.1",
      "0.10.0",
      "1.0.0-99999999999999999999",
      "1.0.0-100000000000000000000",
      "1.0.0",
      "2.0.0",
  };
  for (std::size_t i = 0; i + 1 < std::size(ascending); ++i) {
    auto lower = parse_version(ascending[i]);
    auto higher = parse_version(ascending[i + 1]);
    ASSERT_TRUE(lower && higher) << ascending[i] << " " << ascending[i + 1];
    EXPECT_TRUE(compare_versions(*lower, *higher) < 0) << ascending[i] << " < " << ascending[i + 1];
    EXPECT_TRUE(compare_versions(*higher, *lower) > 0) << ascending[i + 1] << " > " << ascending[i];
  }
  EXPECT_TRUE(compare_versions(*parse_version("1.0.0+b.01"), *parse_version("1.0.0+b.01")) == 0);
}

TEST(UpdateVersion, OffersOnlyStrictlyNewerVersions) {
  const auto running = *parse_version("0.4.0");
  struct Case {
    const char* feed;
    bool offered;
  } cases[] = {
      {"0.4.0", false}, {"0.3.9", false},      {"0.4.0-beta.1", false}, {"0.4.0-rc.9", false},
      {"0.4.1", true},  {"0.5.0-alpha", true}, {"0.4.0+1", true},       {"1.0.0", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_newer(*parse_version(c.feed), running), c.offered) << c.feed;
  }
}

}  // namespace
}  // namespace ov::updates
