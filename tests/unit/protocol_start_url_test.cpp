/*
 * Tests start_url, which turns a path relative to the app folder into a URL on the shell's origin,
 * and that it stops the process for any reference leaving that origin. Dot segments are resolved,
 * encoded ones included, and ".." never climbs above the root. Doubled slashes, queries and
 * fragments are kept. Characters a URL cannot carry are percent-encoded, while existing escapes
 * are left as they are.
 */
#include <gtest/gtest.h>

#include "protocol/start_url.h"

namespace ov {
namespace {

TEST(StartUrl, ResolvesAgainstTheShellOrigin) {
  struct Case {
    const char* relative;
    const char* url;
  } cases[] = {
      {"index.html", "orvane://localhost/index.html"},
      {".shell/account.html", "orvane://localhost/.shell/account.html"},
      {"apps/draw/index.html?x=1", "orvane://localhost/apps/draw/index.html?x=1"},
      {"apps/draw/index.html?a=1&b=2?c", "orvane://localhost/apps/draw/index.html?a=1&b=2?c"},
      {"", "orvane://localhost/"},
      {"/", "orvane://localhost/"},
      {"/index.html", "orvane://localhost/index.html"},
      {"apps/", "orvane://localhost/apps/"},
      {"./index.html", "orvane://localhost/index.html"},
      {"a/./b", "orvane://localhost/a/b"},
      {"a/../b", "orvane://localhost/b"},
      {"../../index.html", "orvane://localhost/index.html"},
      {"a/..", "orvane://localhost/"},
      {"a/.", "orvane://localhost/a/"},
      {"a/%2E%2e/b", "orvane://localhost/b"},
      {"a//b", "orvane://localhost/a//b"},
      {"?q", "orvane://localhost/?q"},
      {"#top", "orvane://localhost/#top"},
      {"index.html#a b", "orvane://localhost/index.html#a%20b"},
      // Characters a URL cannot carry are percent-encoded; escapes already there stay.
      {"a b.html", "orvane://localhost/a%20b.html"},
      {"a%20b.html", "orvane://localhost/a%20b.html"},
      {"x\xC3\xA9.html", "orvane://localhost/x%C3%A9.html"},
      {"a\"<>`{}^.html", "orvane://localhost/a%22%3C%3E%60%7B%7D%5E.html"},
      {"apps/x/index.html?q=a b\"<>'", "orvane://localhost/apps/x/index.html?q=a%20b%22%3C%3E'"},
      {"a|b[c]", "orvane://localhost/a|b[c]"},
      {"x/a+b:c@d", "orvane://localhost/x/a+b:c@d"},
      {"a\\b", "orvane://localhost/a\\b"},
      // Tabs and line breaks go; so do C0 controls and blanks at either end.
      {" \tind\nex.html\r\n ", "orvane://localhost/index.html"},
  };
  // Each case fixes the whole URL, so a change in encoding, dot handling or trimming shows up
  // here.
  for (const auto& c : cases) EXPECT_EQ(start_url(c.relative), c.url) << c.relative;
}

TEST(StartUrlDeathTest, ReferencesLeavingTheOriginStop) {
  // The "threadsafe" death-test style re-runs the test binary for the dying child instead of only
  // forking, so the child does not inherit a forked copy of other threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const char* relative : {"https://example.com/", "javascript:alert(1)", "//evil/x"}) {
    // The child must die with "start url" in its error output. An absolute URL, another scheme,
    // and a scheme-relative "//host" path would each leave the origin.
    EXPECT_DEATH(start_url(relative), "start url") << relative;
  }
}

}  // namespace
}  // namespace ov
