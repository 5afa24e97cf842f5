/*
 * Tests serve_app_file, which answers a scheme request from a Site (an app folder plus configured
 * headers); is_sendable_header; and on_app_scheme_request, which finds the Site through a
 * FakeApp's registry. Requests come from request(), which keeps the raw path and prefixes the
 * shell's origin for the URI. The expected lists always begin with the configured headers. File
 * answers add a type, nosniff and cache headers; anything not served gets a plain-text 404; and
 * the built-in sign-in page answers only its exact route. Headers that could not be sent are
 * dropped, and answers must arrive once each from another thread.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "fake/fake_app.h"
#include "protocol/site.h"

namespace ov {

// This is the built-in sign-in page text, compared against the bodies served for the exact route.
extern const std::string_view kAccountPage;

namespace {

using testing::TempDir;
using testing::write_text;

using Headers = std::vector<Header>;

const Headers kConfigured = {{"Content-Security-Policy", "default-src 'self'"},
                             {"X-Frame-Options", "DENY"}};

// Whole header vectors are compared with order included, so the expected list is built as
// configured headers first, then the rest in order.
Headers with_configured(Headers rest) {
  Headers all = kConfigured;
  all.insert(all.end(), rest.begin(), rest.end());
  return all;
}

std::string text_of(const Bytes& body) { return std::string(body.begin(), body.end()); }

SchemeRequest request(std::string method, std::string path) {
  SchemeRequest r;
  r.method = std::move(method);
  r.uri = "orvane://localhost" + path;
  r.path = std::move(path);
  return r;
}

class ServeAppFile : public ::testing::Test {
 protected:
  // The app ships its own .shell/account.html, so the tests can tell the built-in page apart from
  // the app's file.
  void SetUp() override {
    write_text(dir_ / "app/index.html", "<h1>home</h1>");
    write_text(dir_ / "app/docs/index.html", "docs");
    write_text(dir_ / "app/app.js", "let x;");
    write_text(dir_ / "app/.shell/account.html", "the app's own");
    site_.root = dir_ / "app";
    site_.headers = kConfigured;
  }

  TempDir dir_;
  protocol::Site site_;
};

// The method changes nothing but one thing: HEAD, POST and PUT get the same status and headers as
// GET. Only a HEAD for a served file loses its body, while HEAD still gets the 404 text and the
// sign-in page. The sign-in page carries no nosniff or cache header. Other spellings of its route
// that resolve, such as "%2E" or a doubled slash, serve the app's file instead.
TEST_F(ServeAppFile, BuildsEachAnswerWithTheConfiguredHeadersFirst) {
  const Headers html_file = with_configured({{"Content-Type", "text/html; charset=utf-8"},
                                             {"X-Content-Type-Options", "nosniff"},
                                             {"Cache-Control", "no-cache"}});
  const Headers not_found = with_configured({{"Content-Type", "text/plain; charset=utf-8"}});
  const Headers sign_in = with_configured({{"Content-Type", "text/html; charset=utf-8"}});
  const std::string page(kAccountPage);
  struct Case {
    const char* method;
    const char* path;
    int status;
    Headers headers;
    std::string body;
  } cases[] = {
      {"GET", "/index.html", 200, html_file, "<h1>home</h1>"},
      {"GET", "/", 200, html_file, "<h1>home</h1>"},
      {"GET", "", 200, html_file, "<h1>home</h1>"},
      {"GET", "/docs", 200, html_file, "docs"},
      {"HEAD", "/index.html", 200, html_file, ""},
      {"POST", "/index.html", 200, html_file, "<h1>home</h1>"},
      {"PUT", "/docs/", 200, html_file, "docs"},
      {"GET", "/app.js", 200,
       with_configured({{"Content-Type", "text/javascript; charset=utf-8"},
                        {"X-Content-Type-Options", "nosniff"},
                        {"Cache-Control", "no-cache"}}),
       "let x;"},
      {"GET", "/missing.html", 404, not_found, "Not found"},
      {"HEAD", "/missing.html", 404, not_found, "Not found"},
      {"GET", "/../index.html", 404, not_found, "Not found"},
      {"GET", "/.shell/account.html", 200, sign_in, page},
      {"HEAD", "/.shell/account.html", 200, sign_in, page},
      {"POST", "/.shell/account.html", 200, sign_in, page},
      // Other spellings are ordinary app paths.
      {"GET", "/.shell/account%2Ehtml", 200, html_file, "the app's own"},
      {"GET", "/.shell//account.html", 200, html_file, "the app's own"},
      {"GET", "/.shell/Account.html", 404, not_found, "Not found"},
      {"GET", "/.shell/account.html/", 404, not_found, "Not found"},
  };
  for (const auto& c : cases) {
    auto response = serve_app_file(site_, request(c.method, c.path));
    EXPECT_EQ(response.status, c.status) << c.method << " " << c.path;
    EXPECT_EQ(response.headers, c.headers) << c.method << " " << c.path;
    EXPECT_EQ(text_of(response.body), c.body) << c.method << " " << c.path;
  }
}

TEST_F(ServeAppFile, SignInPageKeepsItsRouteWhateverTheQuery) {
  // The path as it may come, query still attached: only what precedes it is the route.
  for (const char* path : {"/.shell/account.html?lang=de", "/.shell/account.html?",
                           "/.shell/account.html?next=/index.html"}) {
    // Everything from "?" on is dropped before the route is compared, so all three paths get the
    // built-in page.
    auto r = request("GET", path);
    auto response = serve_app_file(site_, r);
    EXPECT_EQ(response.status, 200) << path;
    EXPECT_EQ(text_of(response.body), kAccountPage) << path;
  }
  // A query never turns another path into the route, nor the route into a file.
  auto other = serve_app_file(site_, request("GET", "/index.html?/.shell/account.html"));
  // The route named inside a query leaves "/index.html" as the path, so the home file is served.
  EXPECT_EQ(text_of(other.body), "<h1>home</h1>");
}

TEST_F(ServeAppFile, UnreadableFileGivesAnEmpty500) {
  // /proc/self/mem is a regular file whose first page cannot be read.
  std::filesystem::create_symlink("/proc/self/mem", dir_ / "app/broken.bin");
  // The check confirms that, through the link, the file counts as regular, so resolving succeeds
  // and only the read fails.
  ASSERT_TRUE(std::filesystem::is_regular_file(dir_ / "app/broken.bin"));
  for (const char* method : {"GET", "HEAD"}) {
    auto response = serve_app_file(site_, request(method, "/broken.bin"));
    EXPECT_EQ(response.status, 500);
    // A failed read gives neither file headers nor a body, for GET and HEAD alike.
    EXPECT_EQ(response.headers, kConfigured);
    EXPECT_TRUE(response.body.empty());
  }
}

// Nothing is deduplicated: the configured Cache-Control and Content-Type stay, and the served ones
// are appended after them.
TEST_F(ServeAppFile, DoesNotReplaceHeadersItAlsoSets) {
  site_.headers = {{"Cache-Control", "max-age=60"}, {"Content-Type", "text/plain"}};
  auto response = serve_app_file(site_, request("GET", "/app.js"));
  EXPECT_EQ(response.headers, (Headers{{"Cache-Control", "max-age=60"},
                                       {"Content-Type", "text/plain"},
                                       {"Content-Type", "text/javascript; charset=utf-8"},
                                       {"X-Content-Type-Options", "nosniff"},
                                       {"Cache-Control", "no-cache"}}));
}

// Of the nine configured headers, only the last three survive, in their order, on a served file, a
// 404 and the sign-in page alike. An empty name, a space or a non-ASCII byte in a name, and CR, LF
// or DEL in a value are dropped. A tab, non-ASCII bytes and a trailing blank in a value are kept,
// and so is an empty value.
TEST_F(ServeAppFile, LeavesOutHeadersThatCannotBeSent) {
  site_.headers = {{"", "v"},        {"Bad Name", "v"},  {"X-Bin\xC3\xA9", "v"},
                   {"X-Cr", "a\rb"}, {"X-Del", "a\x7F"}, {"X-Lf", "a\nb"},
                   {"X-Ok", "é v "}, {"X-Tab", "a\tb"},  {"x-empty", ""}};
  for (const char* path : {"/", "/missing", "/.shell/account.html"}) {
    auto response = serve_app_file(site_, request("GET", path));
    ASSERT_GE(response.headers.size(), 3u) << path;
    EXPECT_EQ(Headers(response.headers.begin(), response.headers.begin() + 3),
              (Headers{{"X-Ok", "é v "}, {"X-Tab", "a\tb"}, {"x-empty", ""}}))
        << path;
  }
}

// A name must be a non-empty run of token characters, so "(", ":" and space fail. A value may hold
// a tab and bytes from 0x80, but no other control byte. That rules out NUL and 0x1F, DEL, and the
// CR LF that would start an injected header line.
TEST(IsSendableHeader, ChecksNameTokenAndValueCharacters) {
  struct Case {
    std::string name;
    std::string value;
    bool sendable;
  } cases[] = {
      {"X-A", "1", true},
      {"!#$%&'*+-.^_`|~09az", "", true},
      {"X-A", "text with\ttab and \xC3\xA9", true},
      {"", "1", false},
      {"X A", "1", false},
      {"X:A", "1", false},
      {"X-A\n", "1", false},
      {"X-(A)", "1", false},
      {"X-A", std::string("a\0b", 3), false},
      {"X-A", "a\r\nX-Injected: 1", false},
      {"X-A", "\x1F", false},
      {"X-A", "\x7F", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_sendable_header(c.name, c.value), c.sendable) << c.name << ": " << c.value;
  }
}

TEST(OnAppSchemeRequest, AnswersOnceFromAThreadOfItsOwn) {
  TempDir dir;
  write_text(dir / "index.html", "home");
  testing::FakeApp app;
  // The Site is registered through the registry's manage, which is where on_app_scheme_request
  // finds it.
  app.registry.manage(std::make_shared<protocol::Site>(protocol::Site{dir.path(), kConfigured}));

  std::mutex mutex;
  std::condition_variable done;
  std::vector<std::pair<std::thread::id, SchemeResponse>> answers;
  // Answers come from other threads, so the record is kept under the mutex, and each answer wakes
  // the waiting test.
  auto respond = [&](SchemeResponse response) {
    std::lock_guard lock(mutex);
    answers.emplace_back(std::this_thread::get_id(), std::move(response));
    done.notify_all();
  };
  on_app_scheme_request(app, request("GET", "/"), respond);
  on_app_scheme_request(app, request("GET", "/nothing"), respond);

  std::unique_lock lock(mutex);
  // The predicate guards against spurious wakeups. The ten-second bound turns a lost answer into a
  // failure instead of a hang.
  ASSERT_TRUE(done.wait_for(lock, std::chrono::seconds(10), [&] { return answers.size() == 2; }));
  std::vector<int> statuses;
  for (const auto& [thread, response] : answers) {
    EXPECT_NE(thread, std::this_thread::get_id());
    statuses.push_back(response.status);
  }
  // The two answers may land in either order, so statuses are sorted before the comparison.
  std::sort(statuses.begin(), statuses.end());
  EXPECT_EQ(statuses, (std::vector<int>{200, 404}));
  // Late extra answers would show up here.
  lock.unlock();
  // The mutex is released for 50 ms so that any extra call to respond can land and raise the
  // count.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  lock.lock();
  EXPECT_EQ(answers.size(), 2u);
}

}  // namespace
}  // namespace ov
