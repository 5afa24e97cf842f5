// Checks against a stand-in update server on loopback over TLS, through the command and the
// shell's own HTTP client.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <limits>
#include <thread>

#include "fake/fake_app.h"
#include "main/command_table.h"
#include "minisign_tool.h"
#include "support/helper_process.h"
#include "updates/http_get.h"
#include "updates/settings.h"

namespace ov::updates {
namespace {

using ov::testing::base64;
using ov::testing::FakeApp;
using ov::testing::HelperProcess;
using ov::testing::MinisignKeys;
using ov::testing::RecordingResponder;
using ov::testing::TempDir;
using ov::testing::write_text;
using namespace std::chrono_literals;

class UpdateServer : public ::testing::Test {
 protected:
  // One helper site serves the whole suite, and SSL_CERT_FILE points at its CA file so TLS to
  // localhost verifies. If the helper is not ready, SetUp fails each test with the helper's
  // failure text.
  static void SetUpTestSuite() {
    files_ = new TempDir();
    site_ = new HelperProcess("update_site.py", {"--root", files_->path().string()});
    if (site_->ready())
      setenv("SSL_CERT_FILE", site_->info()["ca_file"].get<std::string>().c_str(), 1);
  }
  static void TearDownTestSuite() {
    delete site_;
    delete files_;
  }
  // Each test starts with an empty file root, a fresh Updates state whose feed URL holds the
  // target, arch and current-version placeholders, and a window labelled main.
  void SetUp() override {
    ASSERT_TRUE(site_->ready()) << site_->failure();
    std::filesystem::remove_all(files_->path());
    std::filesystem::create_directories(files_->path());
    use_feed(url("/files/feed-{{target}}-{{arch}}-{{current_version}}.json"));
    WindowSpec window_spec;
    window_spec.label = "main";
    main = *app.build_window(window_spec);
  }

  static std::string url(const std::string& path) {
    return "https://localhost:" + std::to_string(site_->info()["port"].get<int>()) + path;
  }
  static std::string arch() { return this_build()->arch; }
  static void serve(const std::string& name, const std::string& body, int status = 200) {
    write_text(files_->path() / name, body);
    // A status other than 200 is written beside the body as name.status.
    if (status != 200) write_text(files_->path() / (name + ".status"), std::to_string(status));
  }
  static void serve_feed(const std::string& body, int status = 200) {
    // This is the feed URL from SetUp once filled, for example feed-linux-x86_64-0.4.0.json on
    // x86_64.
    serve("feed-linux-" + arch() + "-0.4.0.json", body, status);
  }
  void use_feed(const std::string& endpoint) {
    auto updates = std::make_shared<Updates>();
    // Replaces the managed Updates with one that reads endpoint and verifies with key a.
    updates->config = UpdateConfig{endpoint, MinisignKeys::shared().public_key("a"), false};
    app.state().manage(updates);
  }
  // A release whose download is `installer`, signed with `key`.
  static void offer(const std::string& version, const std::string& installer,
                    const char* key = "a") {
    serve("installer", installer);
    // The trusted comment always says version:0.5.0, whatever version the feed names. The download
    // is listed only under linux-<arch>, the key without a bundle type.
    std::string signature = MinisignKeys::shared().sign(key, installer, "version:0.5.0");
    serve_feed(R"({"version":")" + version + R"(","platforms":{"linux-)" + arch() +
               R"(":{"url":")" + url("/files/installer") + R"(","signature":")" +
               base64(signature) + R"("}}})");
  }

  struct Outcome {
    std::optional<std::string> json;
    std::optional<std::string> error;
    std::vector<MessageRequest> dialogs;
  };
  // Runs the page command; answers an "Update available" dialog with `install`.
  Outcome check(bool install = false) {
    auto responder = std::make_shared<RecordingResponder>();
    EXPECT_TRUE(
        dispatch_command(app, testing::json_call("ov_updates_check", "{}", main, responder)));
    // Polls every 5 ms for up to 30 s, draining the app's queued work and answering any pending
    // message dialog with install in between. The drain after the loop runs work queued after the
    // answer.
    auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!responder->wait(5ms) && std::chrono::steady_clock::now() < deadline) {
      app.drain();
      app.dialogs_.answer_message(install);
    }
    app.drain();
    Outcome outcome;
    std::lock_guard lock(responder->mutex);
    EXPECT_EQ(responder->answers, 1) << "one answer within 30 s";
    if (responder->reply) outcome.json = responder->reply->json;
    outcome.error = responder->error;
    for (std::size_t i = 0; i < app.dialogs_.message_count(); ++i) {
      outcome.dialogs.push_back(app.dialogs_.message(i));
    }
    return outcome;
  }

  static TempDir* files_;
  static HelperProcess* site_;
  FakeApp app;
  WindowPtr main;
};

TempDir* UpdateServer::files_ = nullptr;
HelperProcess* UpdateServer::site_ = nullptr;

TEST_F(UpdateServer, FeedsWithoutANewerReleaseAreCurrent) {
  struct Case {
    const char* what;
    std::string body;
    int status;
  } cases[] = {
      {"no content", "", 204},
      {"the same version", R"({"version":"0.4.0","url":"https://d.example/","signature":"s"})",
       200},
      {"an older version", R"({"name":"v0.3.9","url":"https://d.example/","signature":"s"})", 200},
      {"a pre-release of the running version",
       R"({"version":"0.4.0-rc.2","url":"https://d.example/","signature":"s"})", 200},
  };
  // app lives for the whole test, so dialogs pile up across rows and their count equals the number
  // of rows. 0.4.0-rc.2 ranks below 0.4.0 and so is not newer.
  for (const auto& c : cases) {
    std::filesystem::remove_all(files_->path());
    serve_feed(c.body, c.status);
    Outcome outcome = check();
    EXPECT_EQ(outcome.json, R"("current")") << c.what << ": " << outcome.error.value_or("");
  }
  // The page's check said so each time.
  ASSERT_EQ(app.dialogs_.message_count(), std::size(cases));
  EXPECT_EQ(app.dialogs_.message(0).title, "No update");
}

TEST_F(UpdateServer, FaultyFeedsAreNetworkErrors) {
  struct Case {
    const char* what;
    std::string body;
    int status;
    std::string error;
  } cases[] = {
      {"a feed that is not JSON", "<html>maintenance</html>", 200,
       "network: the updater response is not valid JSON"},
      {"a feed that is not there", "", 404,
       "network: Could not fetch a valid release JSON from the remote"},
      {"platforms without this build",
       R"({"version":"0.5.0","platforms":{"windows-x86_64":{"url":"https://d.example/","signature":"s"}}})",
       200, "network: none of the fallback platforms "},
  };
  // Errors carry a network: prefix and are compared by prefix. None of these rows may raise a
  // dialog.
  for (const auto& c : cases) {
    std::filesystem::remove_all(files_->path());
    serve_feed(c.body, c.status);
    Outcome outcome = check();
    ASSERT_TRUE(outcome.error) << c.what;
    EXPECT_EQ(outcome.error->substr(0, c.error.size()), c.error)
        << c.what << ": " << *outcome.error;
  }
  EXPECT_EQ(app.dialogs_.message_count(), 0u);

  use_feed("https://127.0.0.1:1/feed.json");  // nothing listens there
  Outcome unreachable = check();
  ASSERT_TRUE(unreachable.error);
  // Only the prefix is checked here; the rest of the message describes the failed connection.
  EXPECT_EQ(unreachable.error->substr(0, 9), "network: ") << *unreachable.error;
}

TEST_F(UpdateServer, ALeadingVIsOfferedWithoutIt) {
  // The feed says v0.5.0, and the dialog must show 0.5.0.
  offer("v0.5.0", "#!/bin/sh\n");
  Outcome outcome = check(false);
  EXPECT_EQ(outcome.json, R"("declined")");
  ASSERT_EQ(outcome.dialogs.size(), 1u);
  EXPECT_EQ(outcome.dialogs[0].text.substr(0, 44), "Tessaly 0.5.0 is available (you have 0.4.0).");
}

TEST_F(UpdateServer, InstallNowDownloadsWithTheRightHeadersAndStartsTheVerifiedBytes) {
  const std::string installer = "#!/bin/sh\necho 0.5.0\n";
  offer("0.5.0", installer);
  // With install chosen, the command replies null and the fake app records the bytes it was asked
  // to start.
  Outcome outcome = check(true);
  EXPECT_EQ(outcome.json, "null") << outcome.error.value_or("");
  ASSERT_EQ(app.installers.size(), 1u);
  EXPECT_EQ(std::string(app.installers[0].begin(), app.installers[0].end()), installer);

  auto log = [&] {
    // The same client reads the site's request log with a body cap of 1 << 20 bytes (1 MiB). Each
    // entry holds the request's target and its header pairs.
    HttpGetRequest request{url("/__log"), "application/json", 1 << 20};
    auto answer = updater_http_get()(request);
    EXPECT_TRUE(answer) << answer.error();
    return nlohmann::json::parse(answer->body);
  }();
  std::map<std::string, std::string> accept, agent;
  for (const auto& entry : log) {
    for (const auto& header : entry["headers"]) {
      // Values are keyed by request target, and a later header of the same name overwrites an
      // earlier one.
      if (header[0] == "Accept") accept[entry["target"]] = header[1];
      if (header[0] == "User-Agent") agent[entry["target"]] = header[1];
    }
  }
  const std::string feed = "/files/feed-linux-" + arch() + "-0.4.0.json";
  EXPECT_EQ(accept[feed], "application/json");
  EXPECT_EQ(accept["/files/installer"], "application/octet-stream");
  // The User-Agent carries the running version, 0.4.0.
  EXPECT_EQ(agent[feed], "Orvane-desktop-updater/0.4.0");
}

TEST_F(UpdateServer, DownloadsThatFailAreInstallErrorsAndStartNothing) {
  struct Case {
    const char* what;
    std::function<void()> arrange;
    std::string error;
  } cases[] = {
      {"a download signed with another key", [] { offer("0.5.0", "#!/bin/sh\n", "b"); },
       "install: the update was signed with the key "},
      {"a missing download",
       [] {
         offer("0.5.0", "#!/bin/sh\n");
         // The feed still points at installer, but the file is gone, so the site answers 404.
         std::filesystem::remove(files_->path() / "installer");
       },
       "install: Download request failed with status: 404 Not Found"},
      {"a redirect to a plain http address",
       [] {
         offer("0.5.0", "#!/bin/sh\n");
         std::string signature = MinisignKeys::shared().sign("a", "#!/bin/sh\n", "version:0.5.0");
         // Replaces the feed with a top-level url that redirects to plain http. The client must
         // refuse that protocol.
         serve_feed(R"({"version":"0.5.0","url":")" +
                    url("/redirect?to=http://127.0.0.1:1/installer") + R"(","signature":")" +
                    base64(signature) + R"("})");
       },
       "install: Protocol \"http\" not supported or disabled in libcurl"},
  };
  // Each row must fail with an install: prefix and leave busy false, read under busy_mutex. The
  // installers list must stay empty.
  for (const auto& c : cases) {
    std::filesystem::remove_all(files_->path());
    c.arrange();
    Outcome outcome = check(true);
    ASSERT_TRUE(outcome.error) << c.what;
    EXPECT_EQ(outcome.error->substr(0, c.error.size()), c.error)
        << c.what << ": " << *outcome.error;
    std::lock_guard lock(app.state().get<Updates>().busy_mutex);
    EXPECT_FALSE(app.state().get<Updates>().busy) << c.what;
  }
  EXPECT_TRUE(app.installers.empty());
}

TEST_F(UpdateServer, RedirectsToHttpsAreFollowed) {
  const std::string installer = "#!/bin/sh\necho moved\n";
  serve("installer", installer);
  std::string signature = MinisignKeys::shared().sign("a", installer, "version:0.5.0");
  // The redirect goes to a relative path on the same https site, so it is followed.
  serve_feed(R"({"version":"0.5.0","url":")" + url("/redirect?to=/files/installer") +
             R"(","signature":")" + base64(signature) + R"("})");
  Outcome outcome = check(true);
  EXPECT_EQ(outcome.json, "null") << outcome.error.value_or("");
  EXPECT_EQ(app.installers.size(), 1u);
}

TEST_F(UpdateServer, ADownloadLargerThanMemoryAllowsFails) {
  Release release{"0.5.0", Download{url("/bytes/5000"), "s"}};
  auto build = this_build();
  ASSERT_TRUE(build);
  // This Updater has a body cap of 4096 bytes, so the 5000-byte answer is 904 bytes too long.
  Updater small(*build, MinisignKeys::shared().public_key("a"), url("/files/feed"),
                updater_http_get(http::process_environment(), 4096));
  auto bytes = small.download(release);
  ASSERT_FALSE(bytes);
  EXPECT_EQ(bytes.error(), "the answer's body is longer than 4096 bytes");
}

#if !defined(__SANITIZE_ADDRESS__)
// The address space capped in a child process, which reports by its exit code.
int download_with_capped_memory(const std::string& target) {
  try {
    // VmSize is read in kB. The cap is VmSize plus 96 MiB, converted to bytes: with VmSize 500000
    // kB, the limit is (500000 + 98304) * 1024 = 612663296 bytes.
    std::ifstream status("/proc/self/status");
    std::string line;
    long long vm_kib = 0;
    while (std::getline(status, line)) {
      if (line.rfind("VmSize:", 0) == 0) vm_kib = std::stoll(line.substr(7));
    }
    rlimit limit{};
    limit.rlim_cur = limit.rlim_max = static_cast<rlim_t>(vm_kib + 96 * 1024) * 1024;
    setrlimit(RLIMIT_AS, &limit);
    // No size cap is set, so only the address-space limit can stop the body. The expected error
    // returns 0 and any other outcome returns 1.
    auto answer = updater_http_get()(HttpGetRequest{target, "application/octet-stream",
                                                    std::numeric_limits<std::size_t>::max()});
    return !answer && answer.error() == "the answer does not fit in memory" ? 0 : 1;
  } catch (...) {
    return 2;  // the failure escaped as an exception
  }
}

// A download of unknown length that outgrows the memory it may use ends with an error instead
// of ending the program. (AddressSanitizer needs a large address space of its own.)
TEST_F(UpdateServer, ADownloadThatOutgrowsTheAddressSpaceFailsWithoutEndingTheProgram) {
  // Chunked transfer hides the length, and 150000000 bytes is more than the 100663296 bytes of
  // headroom.
  const std::string target = url("/bytes/150000000?chunked=1");
  pid_t child = fork();
  ASSERT_GE(child, 0);
  // The child leaves with _exit, so it runs none of the test framework's teardown or atexit
  // handlers.
  if (child == 0) _exit(download_with_capped_memory(target));
  int status = 0;
  auto deadline = std::chrono::steady_clock::now() + 60s;
  // Polls every 20 ms for up to 60 s. A child still running then is killed, and its signal status
  // fails the expectation below.
  while (waitpid(child, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() >= deadline) {
      kill(child, SIGKILL);
      waitpid(child, &status, 0);
      break;
    }
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
}
#endif

}  // namespace
}  // namespace ov::updates
