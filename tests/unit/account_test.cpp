// Account status, the device label, and the account commands with the sign-in poll, against an
// in-memory website, credential store and clock.
#include "account/account.h"

#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "account/sign_in.h"
#include "account/token_store.h"
#include "main/command_table.h"
#include "unit/account_fixture.h"

namespace ov {
namespace {

using nlohmann::json;
using testing::AccountTest;
using testing::FakeAnswer;
using testing::kHost;
using testing::kNow;
using testing::kService;
using testing::kSite;
using testing::status_json;

// Exercises the account code against the fixture's fake website, credential store, clock and
// windows: status serialization, the device label, the attempt counter, and the sign-in, cancel,
// sign-out, status, device-page and window commands. Most tests queue canned answers per website
// path, or route a path to a handler that runs another command while that request is still open,
// and then run a command through `call`. A sign-in leaves a background poll, so tests wait on
// `polls_ended` before reading the statuses pushed to the main window, the stored token and the
// recorded requests. The attempt counter, which every account command shares, decides which
// sign-in's results may still reach the pages.
const std::string kToken = "ovu_secret-token-1";
// User lookup answer with both an email and a name; lookups that get it end in a signed-in status
// whose user carries both.
const std::string kMe = R"({"data":{"user":{"email":"ada@example.com","name":"Ada"}}})";

// Body of a successful code answer with the fixed device code dc-1, which the poll sends back as
// its token request body. The text ends in a comma before `data_members` is spliced in, so each
// caller passes at least one member, such as the lifetime or interval under test.
std::string device_code_answer(const std::string& data_members) {
  return R"({"data":{"device_code":"dc-1","user_code":"WXYZ-1234",)"
         R"("verification_uri":"https://site.test/device",)" +
         data_members + "}}";
}

// Every status serializes to the same seven keys in one order. Fields left empty come out as null,
// and the user's email and name are written as whatever JSON values they hold, not forced to
// strings.
TEST(AccountStatusJson, WritesAllSevenKeysInTheirOrder) {
  struct Case {
    AccountStatus status;
    std::string text;
  };
  // The expected text shows this starts in state unknown with every other key null.
  AccountStatus unknown = initial_account_status(true);
  AccountStatus waiting;
  waiting.state = "waiting";
  waiting.code = "AB-12";
  waiting.verification_uri = "https://x/device";
  waiting.expires_at = 42;
  AccountStatus only_name;
  only_name.state = "signed_in";
  // A user with a null email still serializes as an object with both keys, not as a null user.
  only_name.user = AccountUser{nullptr, "Ada"};
  AccountStatus revoked;
  revoked.state = "signed_out";
  revoked.reason = "revoked";
  // The embedded quotes check that the message is escaped, not pasted in raw.
  revoked.message = "Gone \"now\".";
  AccountStatus odd_user;
  odd_user.state = "signed_in";
  // Keys are given b before a, yet the expected output lists a first, because nlohmann::json
  // objects keep their keys sorted; the number 7 stays a number in the name slot.
  odd_user.user = AccountUser{json{{"b", 1}, {"a", 2}}, 7};
  const std::vector<Case> cases{
      {unknown,
       R"({"state":"unknown","user":null,"code":null,"verificationUri":null,"expiresAt":null,"reason":null,"message":null})"},
      {waiting,
       R"({"state":"waiting","user":null,"code":"AB-12","verificationUri":"https://x/device","expiresAt":42,"reason":null,"message":null})"},
      {only_name,
       R"({"state":"signed_in","user":{"email":null,"name":"Ada"},"code":null,"verificationUri":null,"expiresAt":null,"reason":null,"message":null})"},
      {revoked,
       R"({"state":"signed_out","user":null,"code":null,"verificationUri":null,"expiresAt":null,"reason":"revoked","message":"Gone \"now\"."})"},
      {odd_user,
       R"({"state":"signed_in","user":{"email":{"a":2,"b":1},"name":7},"code":null,"verificationUri":null,"expiresAt":null,"reason":null,"message":null})"},
  };
  // The comparison is on the exact text, so both key order and spacing matter.
  for (const auto& test : cases) EXPECT_EQ(account_status_json(test.status), test.text);
}

// The label is the prefix alone, or the prefix plus the host in parentheses. Sources are tried in
// the order COMPUTERNAME, HOSTNAME, then the file. The cases keep ASCII letters, digits, dots and
// hyphens and drop spaces, underscores, parentheses, newlines and é. The host is cut to 40
// characters after filtering, so 50 spaces then abc gives abc, not nothing. A COMPUTERNAME that is
// set but empty stops the search and gives the bare prefix, while the escaped-byte COMPUTERNAME
// case falls through to HOSTNAME.
TEST(DeviceLabel, KeepsHostCharactersFromTheFirstSetSource) {
  using Vars = std::map<std::string, std::string>;
  struct Case {
    Vars vars;
    std::optional<std::string> file;
    std::string label;
  };
  const std::vector<Case> cases{
      {{{"COMPUTERNAME", "DESK_01 (x)"}}, std::nullopt, "Tessaly (DESK01x)"},
      {{{"COMPUTERNAME", "_ () _"}}, std::nullopt, "Tessaly"},
      {{{"COMPUTERNAME", std::string(50, 'a')}},
       std::nullopt,
       "Tessaly (" + std::string(40, 'a') + ")"},
      {{{"COMPUTERNAME", std::string(50, ' ') + "abc"}}, std::nullopt, "Tessaly (abc)"},
      {{{"COMPUTERNAME", ""}, {"HOSTNAME", "host"}}, "file", "Tessaly"},
      {{{"COMPUTERNAME", "\xff\xfe"}, {"HOSTNAME", "h.example-1"}},
       std::nullopt,
       "Tessaly (h.example-1)"},
      {{{"HOSTNAME", "hé-1"}}, std::nullopt, "Tessaly (h-1)"},
      {{}, "box.local\n", "Tessaly (box.local)"},
      {{}, std::string("\xc3", 1), "Tessaly"},
      {{}, std::nullopt, "Tessaly"},
  };
  for (const auto& test : cases) {
    // A missing variable yields nullopt, which the label code treats differently from a variable
    // set to an empty string, as the fifth case shows.
    auto environment = [&](const std::string& name) -> std::optional<std::string> {
      auto it = test.vars.find(name);
      if (it == test.vars.end()) return std::nullopt;
      return it->second;
    };
    // The third argument stands in for reading the host file and returns the case's contents, or
    // nothing when there is no file.
    EXPECT_EQ(device_label("Tessaly", environment, [&] { return test.file; }), test.label);
  }
}

// The first call in a fresh fixture returns 1. Taking a new number makes every earlier number
// stale, and is_current_attempt holds only for the latest one.
TEST_F(AccountTest, AttemptsCountUpAndMakeEarlierOnesStale) {
  EXPECT_EQ(next_sign_in_attempt(*account), 1u);
  EXPECT_EQ(next_sign_in_attempt(*account), 2u);
  EXPECT_FALSE(is_current_attempt(*account, 1));
  EXPECT_TRUE(is_current_attempt(*account, 2));
}

// Publishing replaces the held status, which the snapshot shows at once, and sends it to every
// open window, including the sign-in window and a popup.
TEST_F(AccountTest, APushReachesEveryWindowAndReplacesTheStatus) {
  auto sign_in_window = add_window("account");
  auto popup = add_window("popup-0");
  AccountStatus status;
  status.state = "signed_out";
  status.message = "Bye.";
  publish_account_status(app, *account, status);
  EXPECT_EQ(account_status_snapshot(*account).message, "Bye.");
  // The page function is called only if the page defined it, so a page without the account script
  // skips the push instead of failing on it.
  const std::string script =
      "window.__ovDesktopAccount&&window.__ovDesktopAccount(" + account_status_json(status) + ")";
  // The scripts are checked only after the app drains its queued work; each window then holds
  // exactly that one call.
  app.drain();
  for (const auto& window : {main, sign_in_window, popup}) {
    ASSERT_EQ(window->evaluated.size(), 1u) << window->label();
    EXPECT_EQ(window->evaluated[0], script);
  }
}

// ---- ov_account_sign_in -------------------------------------------------------------------

TEST_F(AccountTest, DeviceCodeAnswersGiveAWaitingStatusOrARefusal) {
  // Each case pairs one code answer with the expected command error or waiting status and the
  // first status pushed. Odd but well-formed answers still wait. A 200 without the data wrapper,
  // or a 500 page that is not JSON, gives the generic message. A 429 passes the website's message
  // through with reason throttled. An unreachable website errors with a network prefix and pushes
  // nothing.
  struct Case {
    const char* name;
    FakeAnswer answer;
    std::optional<std::string> error;  // nothing: a waiting status
    json pushed;                       // null: no push
  };
  const std::vector<Case> cases{
      {"complete code",
       FakeAnswer::json(200, device_code_answer(R"("expires_in":900,"interval":2)")), std::nullopt,
       status_json({{"state", "waiting"},
                    {"code", "WXYZ-1234"},
                    {"verificationUri", "https://site.test/device"},
                    {"expiresAt", kNow + 900}})},
      {"empty device code",
       FakeAnswer::json(200, R"({"data":{"device_code":"","user_code":5,"interval":1}})"),
       std::nullopt, status_json({{"state", "waiting"}, {"expiresAt", kNow + 600}})},
      {"no data", FakeAnswer::json(200, R"({"device_code":"x"})"),
       "The website did not give a code. Try again in a minute.",
       status_json({{"state", "signed_out"},
                    {"reason", "error"},
                    {"message", "The website did not give a code. Try again in a minute."}})},
      {"throttled", FakeAnswer::json(429, R"({"code":"slow","message":"Wait a minute."})"),
       "Wait a minute.",
       status_json(
           {{"state", "signed_out"}, {"reason", "throttled"}, {"message", "Wait a minute."}})},
      {"server error without JSON", FakeAnswer::of(500, "<html>oops</html>"),
       "The website did not give a code. Try again in a minute.",
       status_json({{"state", "signed_out"},
                    {"reason", "error"},
                    {"message", "The website did not give a code. Try again in a minute."}})},
      {"unreachable", FakeAnswer::unreachable("Could not resolve host: site.test"),
       "network: Could not resolve host: site.test", nullptr},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    main->evaluated.clear();
    // The site keeps queued answers per path, so each case queues its own code answer before it
    // calls.
    site.queue("/api/v1/device/code", {test.answer});
    // Every poll ends at its first answer.
    site.queue("/api/v1/device/token", {FakeAnswer::json(400, R"({"code":"access_denied"})")});
    // `call` runs the command and returns its reply, which holds either JSON or an error string.
    auto answer = call("ov_account_sign_in");
    if (test.error) {
      EXPECT_EQ(answer.error, test.error);
    } else {
      // A waiting sign-in replies with its first pushed status. In the empty-device-code case, the
      // non-string user code and the missing address come out null, and the lifetime falls back to
      // 600 seconds.
      EXPECT_EQ(status_of(answer), test.pushed);
    }
    // The poll runs after the reply, so pushes are read only once it has ended; otherwise this
    // case's later denied push could land among the next case's pushes.
    ASSERT_TRUE(polls_ended());
    auto pushed = pushes(main);
    if (test.pushed.is_null()) {
      EXPECT_TRUE(pushed.empty());
    } else {
      ASSERT_FALSE(pushed.empty());
      // Only the first push is compared, because a waiting case also gets a later denied push from
      // its poll.
      EXPECT_EQ(pushed.front(), test.pushed);
    }
  }
  // The first recorded code request, from the first case, shows how a sign-in asks for a code.
  auto request = site.requests("/api/v1/device/code").front();
  EXPECT_EQ(request.method, "POST");
  // The client name is the device label built from the fixture's host. The x delimiter is needed
  // because the body holds a closing parenthesis followed by a quote, which would end a plain raw
  // string.
  const std::string expected_body = R"x({"client_name":"Tessaly (desk-1)","platform":"linux"})x";
  EXPECT_EQ(request.body, expected_body);
  EXPECT_EQ(request.header("Content-Type"), "application/json; charset=utf-8");
  // The response body limit is 10 × 1024 × 1024 = 10,485,760 bytes.
  EXPECT_EQ(request.body_limit, 10u * 1024 * 1024);
  // No token is stored yet, so the code request carries no bearer header.
  EXPECT_EQ(request.header("Authorization"), std::nullopt);
}

// The cases trace the fallbacks. A lifetime that is negative, fractional or a string gives 600
// seconds, and an interval that is missing, a string or 2.0 gives 5. An interval of 0 becomes a
// first wait of 1. A lifetime of 0 is kept, so expiresAt equals kNow.
TEST_F(AccountTest, LifetimeAndIntervalFallBackToTheirDefaults) {
  struct Case {
    std::string members;
    std::uint64_t lifetime;
    // The first wait the fake clock records, which comes before the first token request.
    long long first_sleep;
  };
  const std::vector<Case> cases{
      {R"("expires_in":-5,"interval":0)", 600, 1},
      {R"("expires_in":1.5)", 600, 5},
      {R"("expires_in":"600","interval":"3")", 600, 5},
      {R"("expires_in":0,"interval":7)", 0, 7},
      {R"("interval":2.0)", 600, 5},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.members);
    sleeps.clear();
    site.queue("/api/v1/device/code", {FakeAnswer::json(200, device_code_answer(test.members))});
    site.queue("/api/v1/device/token", {FakeAnswer::json(400, R"({"code":"access_denied"})")});
    auto status = status_of(call("ov_account_sign_in"));
    // The waiting status puts the deadline at kNow plus the lifetime, for example kNow + 600 when
    // expires_in is -5.
    EXPECT_EQ(status["expiresAt"], kNow + test.lifetime);
    ASSERT_TRUE(polls_ended());
    // Even the zero-lifetime case records a wait, so the poll sleeps at least once before it ends.
    ASSERT_FALSE(sleeps.empty());
    EXPECT_EQ(sleeps.front(), test.first_sleep);
  }
}

// Only https addresses on exactly the site's host, with any path, query or fragment, go to the
// opener. A longer host that starts with the site's name, another host, plain http and a script
// address are refused. The code is returned whether or not the page opens.
TEST_F(AccountTest, OnlyAnApprovalPageOnTheSiteGoesToTheSystemOpener) {
  struct Case {
    std::string complete;
    bool opened;
  };
  // The escaped two-byte sequence just before the control-character comment passes, while the two
  // at the end are refused, so the check does not simply reject every byte outside ASCII.
  const std::vector<Case> cases{
      {"https://site.test/device?code=WXYZ-1234", true},
      {"https://site.test", true},
      {"https://site.test?x=1", true},
      {"https://site.test#code", true},
      {"https://site.test.evil.example/device", false},
      {"https://site.testing/device", false},
      {"https://other.example/device?code=1", false},
      {"http://site.test/device", false},
      {"javascript:alert(1)", false},
      {"https://site.test/device?code=\xc3\xa9", true},
      // A control character could end the address early or start another one in the opener.
      {"https://site.test/device?code=X\nhttps://evil.invalid/", false},
      {"https://site.test/device?code=X\r", false},
      {"https://site.test/device?code=\tX", false},
      {"https://site.test/device?code=\x1b[2J", false},
      {std::string("https://site.test/device?code=X\0y", 33), false},
      {"https://site.test/device?code=\x01", false},
      {"https://site.test/device?code=\x1f", false},
      {"https://site.test/device?code=X\x7f", false},
      {"https://site.test/device?code=X\xc2\x85", false},
      {"https://site.test/device?code=X\xc2\x9f", false},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.complete);
    app.opened_urls.clear();
    site.queue("/api/v1/device/code",
               {FakeAnswer::json(200, device_code_answer(R"("verification_uri_complete":)" +
                                                         json(test.complete).dump()))});
    site.queue("/api/v1/device/token", {FakeAnswer::json(400, R"({"code":"access_denied"})")});
    auto answer = call("ov_account_sign_in");
    // The code shows all the same.
    EXPECT_EQ(status_of(answer)["code"], "WXYZ-1234");
    ASSERT_TRUE(polls_ended());
    // An address that passes is opened exactly once, unchanged.
    EXPECT_EQ(app.opened_urls,
              test.opened ? std::vector<std::string>{test.complete} : std::vector<std::string>{});
  }
}

// ---- the poll -----------------------------------------------------------------------------

struct PollCase {
  const char* name;
  // Token answers served in order to the poll's successive requests.
  std::vector<FakeAnswer> token_answers;
  // The expires_in of the code, in seconds.
  std::uint64_t lifetime;
  // The status the poll pushes last.
  json last_push;
  // Every wait the poll records, in order.
  std::vector<long long> sleeps;
};

// The expected signed-out status with a reason and a message, the form most poll endings push.
json signed_out(const char* reason, const char* message) {
  return status_json({{"state", "signed_out"}, {"reason", reason}, {"message", message}});
}

// Shared by an expired_token answer and by a poll that runs past the code's lifetime.
const char* kExpired = "The code ran out before it was approved. Ask for a new one.";

// Waits start at the default 5 and come before every token request. A pending answer, with 400 or
// 429, waits the same again. slow_down with interval 10 gives 10, with 3 gives 6, and with no
// interval grows 5 to 10. A 429 with no code grows the wait by 5 each time until the lifetime is
// used up. An unreachable website keeps the wait: with a lifetime of 12, three waits of 5 reach 15
// and the poll reports expired.
TEST_F(AccountTest, ThePollEndsAsTheWebsiteAnswers) {
  const json signed_in_ada = status_json(
      {{"state", "signed_in"}, {"user", {{"email", "ada@example.com"}, {"name", "Ada"}}}});
  // Both status codes are handled alike, so pending is read from the code field, not from the HTTP
  // status.
  auto pending = [](int status) {
    return FakeAnswer::json(status, R"({"code":"authorization_pending"})");
  };
  // The approval carrying kToken, the one token the signed-in cases expect stored.
  auto token = FakeAnswer::json(200, R"({"data":{"access_token":")" + kToken + R"("}})");
  const std::vector<PollCase> cases{
      {"approved after waiting",
       {pending(400), pending(429), token},
       600,
       signed_in_ada,
       {5, 5, 5}},
      {"slow down to the website's interval",
       {FakeAnswer::json(400, R"({"code":"slow_down","interval":10})"), token},
       600,
       signed_in_ada,
       {5, 10}},
      {"slow down by one at least",
       {FakeAnswer::json(400, R"({"code":"slow_down","interval":3})"), token},
       600,
       signed_in_ada,
       {5, 6}},
      {"slow down without an interval",
       {FakeAnswer::json(400, R"({"code":"slow_down"})"), token},
       600,
       signed_in_ada,
       {5, 10}},
      {"turned down",
       {FakeAnswer::json(400, R"({"code":"access_denied"})")},
       600,
       signed_out("denied", "The sign-in was turned down on the website."),
       {5}},
      {"expired on the website",
       {FakeAnswer::json(400, R"({"code":"expired_token"})")},
       600,
       signed_out("expired", kExpired),
       {5}},
      {"429 without a code waits longer until the deadline",
       {FakeAnswer::json(429, "{}")},
       30,
       signed_out("expired", kExpired),
       {5, 10, 15, 20}},
      {"unreachable until the deadline",
       {FakeAnswer::unreachable()},
       12,
       signed_out("expired", kExpired),
       {5, 5, 5}},
      {"another refusal with a message",
       {FakeAnswer::json(403, R"({"code":"nope","message":"No way."})")},
       600,
       signed_out("error", "No way."),
       {5}},
      {"another refusal without a message",
       {FakeAnswer::json(500, "not json")},
       600,
       signed_out("error", "The sign-in did not work. Try again."),
       {5}},
      {"approved without a token",
       {FakeAnswer::json(200, R"({"data":{"access_token":5}})")},
       600,
       signed_out("error", "The website's answer had no token."),
       {5}},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    main->evaluated.clear();
    sleeps.clear();
    // Clearing the store makes the stored-token check reflect this case alone.
    store->secrets.clear();
    site.queue("/api/v1/device/code",
               {FakeAnswer::json(
                   200, device_code_answer(R"("expires_in":)" + std::to_string(test.lifetime)))});
    site.queue("/api/v1/device/token", test.token_answers);
    site.queue("/api/v1/me", {FakeAnswer::json(200, kMe)});
    // Requests are kept across cases, so this case's token requests start at this index.
    const auto before = site.requests("/api/v1/device/token").size();
    EXPECT_TRUE(call("ov_account_sign_in").json);
    ASSERT_TRUE(polls_ended());
    auto pushed = pushes(main);
    // At least the waiting push and the final one.
    ASSERT_GE(pushed.size(), 2u);
    EXPECT_EQ(pushed.front()["state"], "waiting");
    EXPECT_EQ(pushed.back(), test.last_push);
    EXPECT_EQ(sleeps, test.sleeps);
    auto polls = site.requests("/api/v1/device/token");
    // Each poll request sends the device code back, and one poll's requests share a single client.
    for (auto i = before; i < polls.size(); ++i) {
      EXPECT_EQ(polls[i].body, R"({"device_code":"dc-1"})");
      EXPECT_EQ(polls[i].client, polls[before].client) << "one client for the whole poll";
    }
    // Only a sign-in that ended signed in leaves the token in the store.
    EXPECT_EQ(stored_token(),
              test.last_push == signed_in_ada ? std::optional(kToken) : std::nullopt);
  }
}

// When the store cannot take the approved token, the sign-in ends signed out with the store's
// reason in parentheses. The token is then ended on the website by a logout that carries it as
// bearer and has an empty body. An unavailable store reads as no credential store, and an open
// error or a refused write is prefixed with credential store.
TEST_F(AccountTest, ATokenTheStoreRefusesIsSignedOutOnTheWebsite) {
  struct Case {
    bool available;
    std::optional<std::string> open_error;
    std::optional<std::string> refusal;
    std::string message;
  };
  const std::vector<Case> cases{
      {false, std::nullopt, std::nullopt,
       "This computer's credential store refused the sign-in (no credential store)."},
      {true, "did not answer in time", std::nullopt,
       "This computer's credential store refused the sign-in (credential store: did not answer "
       "in time)."},
      {true, std::nullopt, "the keyring is locked",
       "This computer's credential store refused the sign-in (credential store: the keyring is "
       "locked)."},
  };
  for (const auto& test : cases) {
    main->evaluated.clear();
    store->available = test.available;
    store->open_error = test.open_error;
    store->refuse_writes = test.refusal;
    site.queue("/api/v1/device/code",
               {FakeAnswer::json(200, device_code_answer(R"("interval":1)"))});
    site.queue("/api/v1/device/token",
               {FakeAnswer::json(200, R"({"data":{"access_token":")" + kToken + R"("}})")});
    site.queue("/api/v1/logout", {FakeAnswer::of(204, "")});
    // Logouts recorded by earlier cases are counted first so that only this case's logout is
    // checked.
    const auto logouts = site.requests("/api/v1/logout").size();
    EXPECT_TRUE(call("ov_account_sign_in").json);
    ASSERT_TRUE(polls_ended());
    EXPECT_EQ(pushes(main).back(), signed_out("error", test.message.c_str()));
    auto logout = site.requests("/api/v1/logout");
    ASSERT_EQ(logout.size(), logouts + 1);
    EXPECT_EQ(logout.back().header("Authorization"), "Bearer " + kToken);
    EXPECT_EQ(logout.back().body, "");
  }
}

// The handler runs the cancel while the token request is open and then approves. The approval now
// belongs to a stale attempt, so no token is stored and the last push is the cancel's plain
// signed-out status.
TEST_F(AccountTest, ACancelDuringTheTokenRequestWinsAndNothingIsStored) {
  site.queue("/api/v1/device/code", {FakeAnswer::json(200, device_code_answer(R"("interval":1)"))});
  // A route runs its handler for each request, unlike a queued answer, so the test can act while
  // the request is open.
  site.route("/api/v1/device/token", [&](const testing::FakeRequest&) {
    EXPECT_TRUE(call("ov_account_cancel").json);
    return FakeAnswer::json(200, R"({"data":{"access_token":")" + kToken + R"("}})");
  });
  EXPECT_TRUE(call("ov_account_sign_in").json);
  ASSERT_TRUE(polls_ended());
  EXPECT_EQ(stored_token(), std::nullopt);
  auto pushed = pushes(main);
  ASSERT_EQ(pushed.size(), 2u);
  EXPECT_EQ(pushed[1], status_json({{"state", "signed_out"}}));
  // The held status agrees with the last push.
  EXPECT_EQ(account_status_snapshot(*account).state, "signed_out");
}

// The first poll's request starts a second sign-in. Both polls are denied, but only the second may
// push, which makes three pushes in all.
TEST_F(AccountTest, ASecondSignInLeavesOnePoll) {
  int answered = 0;
  site.queue("/api/v1/device/code", {FakeAnswer::json(200, device_code_answer(R"("interval":1)"))});
  site.route("/api/v1/device/token", [&](const testing::FakeRequest&) {
    // The first poll's request starts the second sign-in: the first poll is stale at once.
    if (++answered == 1) {
      EXPECT_TRUE(call("ov_account_sign_in").json);
    }
    return FakeAnswer::json(400, R"({"code":"access_denied"})");
  });
  EXPECT_TRUE(call("ov_account_sign_in").json);
  ASSERT_TRUE(polls_ended());
  auto pushed = pushes(main);
  ASSERT_EQ(pushed.size(), 3u);  // waiting, waiting, denied (from the second poll only)
  EXPECT_EQ(pushed[2]["reason"], "denied");
}

// A token without the ovu_ form still completes its own sign-in: it is stored and used to look up
// the user. Later reads reject it by its form, so read_stored_token gives nothing and a cancel
// reports signed out.
TEST_F(AccountTest, AWebsiteTokenWithoutThePrefixIsSignedInOnceAndNoTokenAfterwards) {
  site.queue("/api/v1/device/code", {FakeAnswer::json(200, device_code_answer(R"("interval":1)"))});
  site.queue("/api/v1/device/token",
             {FakeAnswer::json(200, R"({"data":{"access_token":"abc-123"}})")});
  site.queue("/api/v1/me", {FakeAnswer::json(200, kMe)});
  EXPECT_TRUE(call("ov_account_sign_in").json);
  ASSERT_TRUE(polls_ended());
  EXPECT_EQ(pushes(main).back()["user"]["name"], "Ada");
  EXPECT_EQ(stored_token(), "abc-123");
  EXPECT_EQ(read_stored_token(*account), std::nullopt);
  EXPECT_EQ(status_of(call("ov_account_cancel"))["state"], "signed_out");
}

// ---- a cancel, a sign-out or a newer sign-in wins ----------------------------------------

// A sign-in (attempt A) overtaken by another account command at one of its steps. The website
// hands out code A first and code B to a second sign-in, approves A and turns B down.
class OvertakenSignInTest : public AccountTest {
 protected:
  // The token approved for attempt A; the tests look for it in the store and in logout headers.
  const std::string kTokenA = "ovu_token-of-a";
  // The approval pages of A and B. B's must be the last page opened when a newer sign-in
  // overtakes, and A's must never open after the overtaking began.
  const std::string kUrlA = "https://site.test/device?code=AAAA";
  const std::string kUrlB = "https://site.test/device?code=BBBB";

  // A code answer whose device code is dc- plus the name, whose user code is the name, and whose
  // complete approval address ends in code= and the name, with a one-second interval.
  static std::string code_answer(const std::string& name) {
    return R"({"data":{"device_code":"dc-)" + name + R"(","user_code":")" + name +
           R"(","verification_uri":"https://site.test/device","verification_uri_complete":"https://site.test/device?code=)" +
           name + R"(","interval":1}})";
  }

  // Dispatches a command without blocking and returns its responder, which the test waits on
  // later; the shared pointer lets the route handlers keep it alive.
  std::shared_ptr<testing::RecordingResponder> start_call(const std::string& name) {
    auto responder = std::make_shared<testing::RecordingResponder>();
    dispatch_command(app, testing::json_call(name, "{}", main, responder));
    return responder;
  }

  // Runs the overtaking command while attempt A is at `step`.
  void overtake_at(const std::string& step, const std::string& command) {
    // Records how many pushes and opened pages exist so far, so later checks look only at what
    // came after the overtaking began, then starts the other command.
    auto overtake = [this, command] {
      // The test's own thread waits in the first sign-in meanwhile: nobody else drains.
      pushes_before = pushes(main).size();
      opened_before = app.opened_urls.size();
      overtaking = start_call(command);
    };
    // The routes are copied by value, so the code counter sits behind a shared pointer that every
    // copy updates: the first code request is A's and any later one is B's.
    auto codes = std::make_shared<int>(0);
    site.route("/api/v1/device/code", [=, this](const testing::FakeRequest&) {
      if (++*codes > 1) return FakeAnswer::json(200, code_answer("BBBB"));
      if (step == "device code") {
        overtake();
        // A's code answer is held back until the overtaking command has replied, so that command
        // finishes first.
        EXPECT_TRUE(overtaking->wait());
      }
      return FakeAnswer::json(200, code_answer("AAAA"));
    });
    site.route("/api/v1/device/token", [=, this](const testing::FakeRequest& request) {
      // Any token request not made for A's device code, that is B's, is turned down.
      if (request.body != R"({"device_code":"dc-AAAA"})") {
        return FakeAnswer::json(400, R"({"code":"access_denied"})");
      }
      if (step == "token request") {
        overtake();
        EXPECT_TRUE(overtaking->wait());
      }
      return FakeAnswer::json(200, R"({"data":{"access_token":")" + kTokenA + R"("}})");
    });
    site.route("/api/v1/me", [=, this](const testing::FakeRequest&) {
      if (step == "user request") {
        overtake();
        EXPECT_TRUE(overtaking->wait());
      }
      return FakeAnswer::json(200, kMe);
    });
    // The store calls this while it writes A's token, so an overtake at the storing step happens
    // in the middle of the write.
    store->during_write = [=, this] {
      if (step != "storing") return;
      // The attempt is read under its mutex because the overtaking command changes it from another
      // thread.
      const auto attempt = [this] {
        std::lock_guard lock(account->attempt_mutex);
        return account->attempt;
      };
      const auto before = attempt();
      overtake();
      // A newer sign-in moves on at once; a cancel or sign-out waits for the store to finish.
      if (command == "ov_account_sign_in") {
        // Waits up to 10,000 sleeps of one millisecond, about ten seconds, for the newer sign-in
        // to take its attempt, so A's write finishes only once A is stale.
        for (int i = 0; i < 10'000 && attempt() == before; ++i) {
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
      }
    };
  }

  // The counts of pushes and opened pages when the overtaking began; the checks start from these
  // indexes.
  std::size_t pushes_before = 0, opened_before = 0;
  // The overtaking command's responder, reset on each pass so that a missing overtake fails the
  // assert below.
  std::shared_ptr<testing::RecordingResponder> overtaking;
};

// Runs all twelve pairs of four steps and three commands, resetting the store, status, pages and
// opener between pairs.
TEST_F(OvertakenSignInTest, WhateverOvertakesASignInAtAnyStepOnlyTheNewerActionShows) {
  const json user_a = {{"email", "ada@example.com"}, {"name", "Ada"}};
  for (const std::string step : {"device code", "token request", "user request", "storing"}) {
    for (const std::string command :
         {"ov_account_cancel", "ov_account_sign_out", "ov_account_sign_in"}) {
      SCOPED_TRACE(step + " overtaken by " + command);
      main->evaluated.clear();
      app.opened_urls.clear();
      store->secrets.clear();
      overtaking.reset();
      // Each pair starts from the unknown status.
      store_account_status(*account, initial_account_status(true));
      const auto logouts = site.requests("/api/v1/logout").size();
      overtake_at(step, command);

      // Blocks until A replies; the overtake happens inside A's fake website requests or its store
      // write.
      auto first = call("ov_account_sign_in");
      ASSERT_TRUE(first.json) << (first.error ? *first.error : "");
      // A's poll ends after the overtaking began; a newer sign-in may start its own poll later.
      ASSERT_TRUE(polls_ended());
      ASSERT_TRUE(overtaking);
      // The overtaking command must have replied; the second polls_ended catches a poll that a
      // newer sign-in started only afterwards.
      ASSERT_TRUE(overtaking->wait());
      ASSERT_TRUE(polls_ended());
      app.drain();
      // Cleared before the checks so that no later store write runs the overtake again.
      store->during_write = nullptr;

      const auto pushed = pushes(main);
      const AccountStatus now = account_status_snapshot(*account);
      // Pages show what the shell holds, and the store agrees with it.
      ASSERT_FALSE(pushed.empty());
      // The last push equals the held status, and the status is signed in exactly when the store
      // holds A's token.
      EXPECT_EQ(pushed.back(), json::parse(account_status_json(now)));
      EXPECT_EQ(now.state == "signed_in", stored_token() == kTokenA);
      // Nothing of attempt A after the overtaking began: no code A, no approval page A, no
      // signed-in A. Only a cancel or sign-out that came while A's token was being stored
      // waits for the store to end, and A's sign-in may then be reported before it follows.
      const bool may_follow = step == "storing" && command != "ov_account_sign_in";
      for (std::size_t i = pushes_before; i < pushed.size(); ++i) {
        EXPECT_NE(pushed[i]["code"], "AAAA") << pushed[i];
        if (!may_follow) {
          EXPECT_NE(pushed[i]["user"], user_a) << pushed[i];
        }
      }
      for (std::size_t i = opened_before; i < app.opened_urls.size(); ++i) {
        EXPECT_NE(app.opened_urls[i], kUrlA);
      }
      // When A is overtaken at the code step, A's reply is whatever the newer action left; after a
      // cancel or sign-out it is the very status that command replied with.
      if (step == "device code") {
        // The overtaken sign-in answers with what the newer action made of it.
        // (B's poll may have ended B before A's answer came.)
        auto answered = status_of(first);
        EXPECT_NE(answered["code"], "AAAA");
        if (command != "ov_account_sign_in") {
          ASSERT_TRUE(overtaking->reply);
          EXPECT_EQ(answered, json::parse(overtaking->reply->json));
        }
        // At that step A's code is never polled: a newer sign-in leaves one token request, from B,
        // and a cancel or sign-out leaves none.
        EXPECT_EQ(site.requests("/api/v1/device/token").size(),
                  command == "ov_account_sign_in" ? 1u : 0u)
            << "only B is polled";
      } else {
        // At later steps A had its code before the overtaking, so A's reply shows it.
        EXPECT_EQ(status_of(first)["code"], "AAAA");
      }
      // A's token is stored as soon as it is approved, before the user is asked for.
      const bool a_had_token = step == "user request" || step == "storing";
      if (command == "ov_account_cancel") {
        // A cancel reports what the store holds, and A's token then stays.
        EXPECT_EQ(now.state, a_had_token ? "signed_in" : "signed_out");
        EXPECT_FALSE(now.user.has_value());
      } else if (command == "ov_account_sign_out") {
        EXPECT_EQ(now.state, "signed_out");
        EXPECT_EQ(now.reason, std::nullopt);
      } else {
        // B was turned down: the last word is B's.
        EXPECT_EQ(now.reason, "denied");
        // The newer sign-in opened B's approval page last.
        EXPECT_EQ(app.opened_urls.back(), kUrlB);
      }
      // A token that reached the shell is either kept (and reported) or ended on the website.
      const auto logout = site.requests("/api/v1/logout");
      // A token that A received but that is no longer in the store must have been ended on the
      // website with its own bearer header.
      if (a_had_token && stored_token() != kTokenA) {
        ASSERT_GT(logout.size(), logouts);
        EXPECT_EQ(logout.back().header("Authorization"), "Bearer " + kTokenA);
      }
    }
  }
}

TEST_F(OvertakenSignInTest, ATokenTheStoreKeepsAfterItsSignInLostStaysValid) {
  // A newer sign-in overtakes A while A's token is being stored, and the store then refuses
  // to remove it again.
  overtake_at("storing", "ov_account_sign_in");
  // The store refuses to remove A's token, so the token outlives the sign-in that lost.
  store->refuse_removals = "the item is busy";
  EXPECT_EQ(status_of(call("ov_account_sign_in"))["code"], "AAAA");
  ASSERT_TRUE(polls_ended());
  ASSERT_TRUE(overtaking && overtaking->wait());
  ASSERT_TRUE(polls_ended());
  store->during_write = nullptr;
  // B was turned down; A's token is what the store holds, so it is not ended on the website:
  // what a later read reports as this computer's sign-in is a sign-in that works.
  EXPECT_EQ(account_status_snapshot(*account).reason, "denied");
  EXPECT_EQ(stored_token(), kTokenA);
  for (const auto& logout : site.requests("/api/v1/logout")) {
    EXPECT_NE(logout.header("Authorization"), "Bearer " + kTokenA);
  }
  store->refuse_removals.reset();
  // With removals allowed again, a cancel reads A's token and reports signed in without a user.
  EXPECT_EQ(status_of(call("ov_account_cancel")), status_json({{"state", "signed_in"}}));
}

// ---- the token is stored first; the website is told first ---------------------------------

TEST_F(AccountTest, AnApprovedTokenIsStoredBeforeTheUserIsAskedFor) {
  const json ada = {{"email", "ada@example.com"}, {"name", "Ada"}};
  struct Case {
    const char* name;
    FakeAnswer me;
    json signed_in;
  };
  const std::vector<Case> cases{
      {"the website names the user", FakeAnswer::json(200, kMe),
       status_json({{"state", "signed_in"}, {"user", ada}})},
      {"the website does not answer", FakeAnswer::unreachable(),
       status_json({{"state", "signed_in"}})},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    main->evaluated.clear();
    store->secrets.clear();
    // What the store holds, and what the pages were told, while each request is in flight.
    std::optional<std::string> while_polled, while_asked;
    std::string state_while_asked;
    site.queue("/api/v1/device/code",
               {FakeAnswer::json(200, device_code_answer(R"("interval":1)"))});
    // Captured when the token request arrives; the store is still empty then.
    site.route("/api/v1/device/token", [this, &while_polled](const testing::FakeRequest&) {
      while_polled = stored_token();
      return FakeAnswer::json(200, R"({"data":{"access_token":")" + kToken + R"("}})");
    });
    site.route("/api/v1/me",
               [this, &while_asked, &state_while_asked, me = test.me](const testing::FakeRequest&) {
                 // During the user lookup the token is already stored, while the pages still show
                 // waiting.
                 while_asked = stored_token();
                 state_while_asked = account_status_snapshot(*account).state;
                 return me;
               });
    EXPECT_TRUE(call("ov_account_sign_in").json);
    ASSERT_TRUE(polls_ended());
    EXPECT_EQ(while_polled, std::nullopt);
    EXPECT_EQ(while_asked, kToken);
    EXPECT_EQ(state_while_asked, "waiting");
    const auto pushed = pushes(main);
    // Only the waiting push and the final one appear: nothing is pushed between storing the token
    // and the user answer.
    ASSERT_EQ(pushed.size(), 2u);
    EXPECT_EQ(pushed[0]["state"], "waiting");
    EXPECT_EQ(pushed[1], test.signed_in);
    EXPECT_EQ(stored_token(), kToken);
    // A sign-in that kept its token ends nothing on the website.
    EXPECT_TRUE(site.requests("/api/v1/logout").empty());
  }
}

// The store is changed while the user is looked up. A cleared store gives a plain signed-out
// status and no logout. A replacement token gives signed in without a user, keeps the other token,
// and ends the approved one with a logout. A store that cannot be read gives unknown and leaves
// both the token and the website alone.
TEST_F(AccountTest, SignedInIsPushedOnlyWhileTheApprovedTokenIsStillStored) {
  const std::string other = "ovu_another-token";
  struct Case {
    const char* name;
    // What becomes of the store while the user is asked for.
    std::function<void()> meanwhile;
    json last_push;
    std::optional<std::string> stored_after;
    // Whether the approved token was ended on the website: nothing here holds it any more.
    bool ended;
  };
  const std::vector<Case> cases{
      {"removed by a revoking answer", [this] { store->secrets.clear(); },
       status_json({{"state", "signed_out"}}), std::nullopt, false},
      {"replaced by another token", [this, other] { store_token(other); },
       status_json({{"state", "signed_in"}}), other, true},
      // Whether it is still there is not known: nothing is removed, and the next status call
      // settles it from the store.
      {"the keyring locked", [this] { store->refuse_reads = "the keyring is locked"; },
       status_json({{"state", "unknown"}}), kToken, false},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    main->evaluated.clear();
    store->secrets.clear();
    site.queue("/api/v1/device/code",
               {FakeAnswer::json(200, device_code_answer(R"("interval":1)"))});
    site.queue("/api/v1/device/token",
               {FakeAnswer::json(200, R"({"data":{"access_token":")" + kToken + R"("}})")});
    // The handler applies the case's store change during the lookup, then answers with the user.
    site.route("/api/v1/me", [meanwhile = test.meanwhile](const testing::FakeRequest&) {
      meanwhile();
      return FakeAnswer::json(200, kMe);
    });
    const auto logouts = site.requests("/api/v1/logout").size();
    EXPECT_TRUE(call("ov_account_sign_in").json);
    ASSERT_TRUE(polls_ended());
    // Reads are allowed again so that stored_token can check what the store holds.
    store->refuse_reads.reset();
    const auto pushed = pushes(main);
    ASSERT_EQ(pushed.size(), 2u);
    EXPECT_EQ(pushed[1], test.last_push);
    EXPECT_EQ(stored_token(), test.stored_after);
    const auto logout = site.requests("/api/v1/logout");
    ASSERT_EQ(logout.size(), logouts + (test.ended ? 1 : 0));
    if (test.ended) EXPECT_EQ(logout.back().header("Authorization"), "Bearer " + kToken);
  }
}

// The logout goes out while the token is still stored and the status still signed in. Only after
// it answers is the token removed and a single signed-out status pushed.
TEST_F(AccountTest, SignOutTellsTheWebsiteBeforeTheTokenIsRemoved) {
  AccountStatus signed_in;
  signed_in.state = "signed_in";
  signed_in.user = AccountUser{"ada@example.com", "Ada"};
  store_token(kToken);
  store_account_status(*account, signed_in);
  std::optional<std::string> while_told;
  std::string state_while_told;
  site.route("/api/v1/logout", [this, &while_told, &state_while_told](const testing::FakeRequest&) {
    while_told = stored_token();
    state_while_told = account_status_snapshot(*account).state;
    return FakeAnswer::of(204, "");
  });
  EXPECT_EQ(status_of(call("ov_account_sign_out")), status_json({{"state", "signed_out"}}));
  EXPECT_EQ(while_told, kToken);
  EXPECT_EQ(state_while_told, "signed_in");
  EXPECT_EQ(stored_token(), std::nullopt);
  EXPECT_EQ(pushes(main), std::vector<json>{status_json({{"state", "signed_out"}})});
}

// A cancel or a newer sign-in runs while the logout is open. The cancel reads the still-stored
// token and reports signed in, and the sign-out then finishes as usual. A newer approved sign-in
// stores its own token, which the sign-out leaves in place and whose status it answers with. A
// newer sign-in that is turned down leaves denied and an empty store.
TEST_F(AccountTest, WhatHappensWhileASignOutTellsTheWebsiteIsNotUndone) {
  const std::string token_b = "ovu_token-of-b";
  const json ada = {{"email", "ada@example.com"}, {"name", "Ada"}};
  struct Case {
    const char* name;
    // What the token answer of a sign-in started meanwhile is; nothing: a cancel instead.
    std::optional<FakeAnswer> newer_sign_in;
    // What the sign-out answers, what the pages were told last and what the store holds.
    json answered;
    std::optional<std::string> stored_after;
  };
  const std::vector<Case> cases{
      // The cancel reports the token still stored; the sign-out then removes it and says so.
      {"a cancel", std::nullopt, status_json({{"state", "signed_out"}}), std::nullopt},
      // The newer sign-in's token is a newer sign-in's: it stays, and so does its status.
      {"a newer sign-in, approved",
       FakeAnswer::json(200, R"({"data":{"access_token":")" + token_b + R"("}})"),
       status_json({{"state", "signed_in"}, {"user", ada}}), token_b},
      {"a newer sign-in, turned down", FakeAnswer::json(400, R"({"code":"access_denied"})"),
       signed_out("denied", "The sign-in was turned down on the website."), std::nullopt},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    // Leftover work from the previous case is drained before the main window's record is cleared.
    app.drain();
    main->evaluated.clear();
    store_token(kToken);
    AccountStatus signed_in;
    signed_in.state = "signed_in";
    store_account_status(*account, signed_in);
    site.queue("/api/v1/device/code",
               {FakeAnswer::json(200, device_code_answer(R"("interval":1)"))});
    // The cancel case queues no token answer, since it starts no poll.
    if (test.newer_sign_in) site.queue("/api/v1/device/token", {*test.newer_sign_in});
    site.queue("/api/v1/me", {FakeAnswer::json(200, kMe)});
    json meanwhile;
    // The handler runs the case's command inside the logout request. For a newer sign-in it waits
    // for that poll to end before the logout answers.
    site.route("/api/v1/logout", [this, &meanwhile, newer = test.newer_sign_in.has_value()](
                                     const testing::FakeRequest&) {
      if (newer) {
        meanwhile = status_of(call("ov_account_sign_in"));
        EXPECT_TRUE(polls_ended());
      } else {
        meanwhile = status_of(call("ov_account_cancel"));
      }
      return FakeAnswer::of(204, "");
    });
    const auto logouts = site.requests("/api/v1/logout").size();
    EXPECT_EQ(status_of(call("ov_account_sign_out")), test.answered);
    if (!test.newer_sign_in) {
      EXPECT_EQ(meanwhile, status_json({{"state", "signed_in"}}));
    }
    EXPECT_EQ(pushes(main).back(), test.answered);
    EXPECT_EQ(json::parse(account_status_json(account_status_snapshot(*account))), test.answered);
    EXPECT_EQ(stored_token(), test.stored_after);
    // Only the token read was ended on the website.
    const auto logout = site.requests("/api/v1/logout");
    // Each case sends one logout, carrying the token the sign-out read and never the newer
    // sign-in's.
    ASSERT_EQ(logout.size(), logouts + 1);
    EXPECT_EQ(logout.back().header("Authorization"), "Bearer " + kToken);
    // Leaves the store empty for the next case.
    store->secrets.clear();
  }
}

// ---- cancel, sign-out, status, device page ------------------------------------------------

TEST_F(AccountTest, SignOutForgetsTheTokenAndSaysWhenTheWebsiteWasNotReached) {
  // The message for a sign-out the website did not confirm; the token is still removed on this
  // computer.
  const std::string unreached =
      "Signed out on this computer. The website could not be reached: the sign-in is also "
      "listed on site.test/account/security, where you can remove it.";
  struct Case {
    const char* name;
    std::optional<std::string> secret;
    std::optional<FakeAnswer> logout;  // nothing: the website must not be asked
    json message;
  };
  // No token, or a secret without the token form, asks the website nothing. A 204 or a 401 counts
  // as signed out with no message. A 500 or no answer adds the message.
  const std::vector<Case> cases{
      {"no token", std::nullopt, std::nullopt, nullptr},
      {"a secret of another form", "abc", std::nullopt, nullptr},
      {"logged out", kToken, FakeAnswer::of(204, ""), nullptr},
      {"already unknown to the website", kToken, FakeAnswer::of(401, ""), nullptr},
      {"website fails", kToken, FakeAnswer::of(500, ""), unreached},
      {"website unreachable", kToken, FakeAnswer::unreachable(), unreached},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    main->evaluated.clear();
    store->secrets.clear();
    if (test.secret) store_token(*test.secret);
    const auto before = site.requests().size();
    if (test.logout) site.queue("/api/v1/logout", {*test.logout});
    auto status = status_of(call("ov_account_sign_out"));
    EXPECT_EQ(status, status_json({{"state", "signed_out"}, {"message", test.message}}));
    EXPECT_EQ(pushes(main), std::vector<json>{status});
    // Each case removes the secret, including one of another form.
    EXPECT_EQ(stored_token(), std::nullopt);
    // There is exactly one website request when a logout answer was queued, and none otherwise.
    EXPECT_EQ(site.requests().size(), before + (test.logout ? 1 : 0));
  }
}

// A sign-out the store cannot finish returns an error and keeps the token. If the store fails
// before the logout, nothing changes: no request, the same attempt, no push. If the logout went
// out, the attempt moves on by one. A signed-in status then stays, while a waiting one gives way
// to signed in when the token can be read, or to unknown when it cannot, and that change is
// pushed.
TEST_F(AccountTest, ASignOutTheStoreCannotCompleteSaysSoAndKeepsTheSignIn) {
  const std::string head =
      "The sign-out did not complete: the sign-in could not be removed from this computer's "
      "credential store (";
  AccountStatus signed_in;
  signed_in.state = "signed_in";
  signed_in.user = AccountUser{"ada@example.com", "Ada"};
  // A sign-in started while signed in: a code is shown and a token is stored.
  AccountStatus waiting;
  waiting.state = "waiting";
  waiting.code = "WXYZ-1234";
  waiting.expires_at = kNow + 600;
  struct Case {
    const char* name;
    AccountStatus before;
    std::optional<std::string> open_error;
    std::optional<std::string> refuse_reads;
    std::optional<std::string> refuse_removals;
    // The store fails only while the website is being told.
    std::optional<std::string> reads_refused_while_told;
    std::string detail;
    // Whether the website was told (the store failed only afterwards), and the status after.
    bool told;
    std::string after;
  };
  const std::vector<Case> cases{
      {"a locked keyring", signed_in, std::nullopt, "the keyring is locked",
       "the keyring is locked", std::nullopt, "credential store: the keyring is locked", false,
       account_status_json(signed_in)},
      {"no answer in time", signed_in, "did not answer in time", std::nullopt, std::nullopt,
       std::nullopt, "credential store: did not answer in time", false,
       account_status_json(signed_in)},
      // Removing a token that could not be read would leave its sign-in on the website
      // without a word about it.
      {"unreadable though removable", signed_in, std::nullopt, "did not answer in time",
       std::nullopt, std::nullopt, "credential store: did not answer in time", false,
       account_status_json(signed_in)},
      // The website hears of the sign-out first; the store then keeps the token, and the
      // status goes on saying so.
      {"kept though readable", signed_in, std::nullopt, std::nullopt, "the item is busy",
       std::nullopt, "credential store: the item is busy", true, account_status_json(signed_in)},
      {"locked while the website was told", signed_in, std::nullopt, std::nullopt, std::nullopt,
       "the keyring is locked", "credential store: the keyring is locked", true,
       account_status_json(signed_in)},
      // The sign-in under way has ended; its code gives way to what the store says.
      {"kept, a sign-in under way", waiting, std::nullopt, std::nullopt, "the item is busy",
       std::nullopt, "credential store: the item is busy", true,
       R"({"state":"signed_in","user":null,"code":null,"verificationUri":null,"expiresAt":null,"reason":null,"message":null})"},
      {"locked while told, a sign-in under way", waiting, std::nullopt, std::nullopt, std::nullopt,
       "the keyring is locked", "credential store: the keyring is locked", true,
       account_status_json(initial_account_status(true))},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    app.drain();
    main->evaluated.clear();
    store_token(kToken);
    store_account_status(*account, test.before);
    store->open_error = test.open_error;
    store->refuse_reads = test.refuse_reads;
    store->refuse_removals = test.refuse_removals;
    site.route("/api/v1/logout",
               [this, refused = test.reads_refused_while_told](const testing::FakeRequest&) {
                 if (refused) store->refuse_reads = refused;
                 return FakeAnswer::of(204, "");
               });
    // The attempt before the call; it grows only when the logout went out.
    const auto attempt = account->attempt;
    const auto logouts = site.requests("/api/v1/logout").size();
    const auto requests = site.requests().size();
    // The error puts the store's detail in parentheses after a fixed sentence.
    EXPECT_EQ(call("ov_account_sign_out").error, head + test.detail + ").");
    // Nothing claims a sign-out: the token is still stored, and the status says what the
    // store holds. A store that failed before the website was told changed nothing at all.
    EXPECT_EQ(account_status_json(account_status_snapshot(*account)), test.after);
    const auto pushed = pushes(main);
    // Something is pushed only when the held status changed.
    if (test.after == account_status_json(test.before)) {
      EXPECT_TRUE(pushed.empty());
    } else {
      EXPECT_EQ(pushed, std::vector<json>{json::parse(test.after)});
    }
    EXPECT_EQ(stored_token(), kToken);
    EXPECT_EQ(account->attempt, attempt + (test.told ? 1 : 0));
    EXPECT_EQ(site.requests().size(), requests + (test.told ? 1 : 0));
    if (test.told) {
      EXPECT_EQ(site.requests("/api/v1/logout").at(logouts).header("Authorization"),
                "Bearer " + kToken);
    }
    store->refuse_reads.reset();
  }
  // With the store working again, a sign-out completes and removes the token.
  store->open_error.reset();
  store->refuse_removals.reset();
  site.route("/api/v1/logout", [](const testing::FakeRequest&) { return FakeAnswer::of(204, ""); });
  EXPECT_EQ(status_of(call("ov_account_sign_out"))["state"], "signed_out");
  EXPECT_EQ(stored_token(), std::nullopt);
}

// A cancel answers from the store: signed out when nothing is stored, signed in when a token is.
// Each cancel takes a new attempt and pushes its status, so two cancels in a fresh fixture leave
// attempt 2 and two pushes.
TEST_F(AccountTest, CancelReportsWhetherATokenIsStored) {
  EXPECT_EQ(status_of(call("ov_account_cancel")), status_json({{"state", "signed_out"}}));
  store_token(kToken);
  EXPECT_EQ(status_of(call("ov_account_cancel")), status_json({{"state", "signed_in"}}));
  EXPECT_EQ(account->attempt, 2u);
  EXPECT_EQ(pushes(main).size(), 2u);
}

// A status call from unknown reads the store and, for a token of the right form, looks up the user
// with it as bearer. Only lookups that name a user push. A failed or refused lookup returns signed
// in without a user, and an empty store or a secret of another form returns signed out.
TEST_F(AccountTest, TheFirstStatusSettlesUnknownAndAsksForTheUser) {
  struct Case {
    const char* name;
    std::optional<std::string> secret;
    FakeAnswer me;
    json status;
    bool pushed;
  };
  const json ada = {{"email", "ada@example.com"}, {"name", "Ada"}};
  const std::vector<Case> cases{
      {"signed in, the website names the user", kToken, FakeAnswer::json(200, kMe),
       status_json({{"state", "signed_in"}, {"user", ada}}), true},
      {"only a name", kToken, FakeAnswer::json(200, R"({"data":{"user":{"name":"Bo"}}})"),
       status_json({{"state", "signed_in"}, {"user", {{"email", nullptr}, {"name", "Bo"}}}}), true},
      {"website down", kToken, FakeAnswer::unreachable(), status_json({{"state", "signed_in"}}),
       false},
      {"token refused", kToken, FakeAnswer::json(401, R"({"code":"invalid_token"})"),
       status_json({{"state", "signed_in"}}), false},
      {"nothing stored", std::nullopt, FakeAnswer::json(200, kMe),
       status_json({{"state", "signed_out"}}), false},
      {"a secret of another form", "xyz_token", FakeAnswer::json(200, kMe),
       status_json({{"state", "signed_out"}}), false},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    main->evaluated.clear();
    store->secrets.clear();
    store_account_status(*account, initial_account_status(true));
    if (test.secret) store_token(*test.secret);
    site.queue("/api/v1/me", {test.me});
    EXPECT_EQ(status_of(call("ov_account_status")), test.status);
    EXPECT_EQ(pushes(main).size(), test.pushed ? 1u : 0u);
    // The lookup carries the stored token.
    if (test.secret == kToken) {
      EXPECT_EQ(site.requests("/api/v1/me").back().header("Authorization"), "Bearer " + kToken);
    }
  }
}

// A store that fails on open or on read leaves the status unknown, and repeated calls neither push
// nor reach the website. Once the store answers, the next call settles on signed in with the named
// user.
TEST_F(AccountTest, AStoreThatCannotSayLeavesTheStatusUnknownUntilItCan) {
  struct Case {
    const char* name;
    std::optional<std::string> open_error;
    std::optional<std::string> refuse_reads;
  };
  const std::vector<Case> cases{
      {"no answer in time", "did not answer in time", std::nullopt},
      {"a locked keyring", std::nullopt, "the keyring is locked"},
  };
  const json ada = {{"email", "ada@example.com"}, {"name", "Ada"}};
  site.queue("/api/v1/me", {FakeAnswer::json(200, kMe)});
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    app.drain();
    main->evaluated.clear();
    store_account_status(*account, initial_account_status(true));
    store_token(kToken);
    store->open_error = test.open_error;
    store->refuse_reads = test.refuse_reads;
    const auto asked = site.requests().size();
    // Nothing is settled, so the next call asks the store again.
    for (int i = 0; i < 2; ++i) {
      EXPECT_EQ(status_of(call("ov_account_status")), status_json({{"state", "unknown"}}));
      EXPECT_EQ(account_status_snapshot(*account).state, "unknown");
    }
    EXPECT_TRUE(pushes(main).empty());
    // No website request was made while the store could not answer.
    EXPECT_EQ(site.requests().size(), asked);
    store->open_error.reset();
    store->refuse_reads.reset();
    EXPECT_EQ(status_of(call("ov_account_status")),
              status_json({{"state", "signed_in"}, {"user", ada}}));
  }
}

// A cancel whose store read fails returns an error naming the store's detail and keeps the token.
// The attempt still moves on, so any running poll ends. Settled statuses stay as they were and are
// not pushed. A waiting status becomes unknown, and that change is pushed so the code leaves the
// pages.
TEST_F(AccountTest, ACancelTheStoreCannotAnswerKeepsTheSignInStateAndSaysWhy) {
  const std::string sentence =
      "The cancel could not tell whether this computer is signed in: the sign-in could not be "
      "read from this computer's credential store (credential store: ";
  AccountStatus signed_in;
  signed_in.state = "signed_in";
  signed_in.user = AccountUser{"ada@example.com", "Ada"};
  AccountStatus denied;
  denied.state = "signed_out";
  denied.reason = "denied";
  denied.message = "The sign-in was turned down on the website.";
  AccountStatus waiting;
  waiting.state = "waiting";
  waiting.code = "WXYZ-1234";
  waiting.expires_at = kNow + 600;
  struct Case {
    const char* name;
    AccountStatus before;
    std::optional<std::string> open_error;
    std::optional<std::string> refuse_reads;
    std::string detail;
    // The status afterwards, and whether the pages hear of it.
    std::string after;
    bool pushed;
  };
  const std::vector<Case> cases{
      {"signed in, locked", signed_in, std::nullopt, "the keyring is locked",
       "the keyring is locked", account_status_json(signed_in), false},
      {"signed in, no answer", signed_in, "did not answer in time", std::nullopt,
       "did not answer in time", account_status_json(signed_in), false},
      {"signed out", denied, std::nullopt, "the keyring is locked", "the keyring is locked",
       account_status_json(denied), false},
      {"not yet known", initial_account_status(true), std::nullopt, "the keyring is locked",
       "the keyring is locked", account_status_json(initial_account_status(true)), false},
      // The code of the ended sign-in is polled no more, and whether a sign-in is kept is not
      // known.
      {"waiting", waiting, std::nullopt, "the keyring is locked", "the keyring is locked",
       account_status_json(initial_account_status(true)), true},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    app.drain();
    main->evaluated.clear();
    store_token(kToken);
    store_account_status(*account, test.before);
    store->open_error = test.open_error;
    store->refuse_reads = test.refuse_reads;
    const auto attempt = account->attempt;
    EXPECT_EQ(call("ov_account_cancel").error, sentence + test.detail + ").");
    // The sign-in under way ends all the same.
    EXPECT_EQ(account->attempt, attempt + 1);
    EXPECT_EQ(account_status_json(account_status_snapshot(*account)), test.after);
    const auto pushed = pushes(main);
    if (test.pushed) {
      EXPECT_EQ(pushed, std::vector<json>{json::parse(test.after)});
    } else {
      EXPECT_TRUE(pushed.empty());
    }
    // The token stays in each case.
    EXPECT_EQ(stored_token(), kToken);
  }

  // Pages that were told `unknown` hear what the store says once it answers.
  app.drain();
  main->evaluated.clear();
  store->refuse_reads.reset();
  // The lookup gets no answer, so the settled status has no user.
  site.queue("/api/v1/me", {FakeAnswer::unreachable()});
  // The pages were last told unknown, so the settled signed-in status is pushed.
  EXPECT_EQ(status_of(call("ov_account_status")), status_json({{"state", "signed_in"}}));
  EXPECT_EQ(pushes(main), std::vector<json>{status_json({{"state", "signed_in"}})});
  // A cancel now reads the token and agrees.
  EXPECT_EQ(status_of(call("ov_account_cancel")), status_json({{"state", "signed_in"}}));
}

// A status lookup made with the first token is still open when a sign-out and a new sign-in both
// complete. The late name belongs to a token signed out since then, so the final status is signed
// in for the new token without a user.
TEST_F(AccountTest, ALateUserLookupNeverNamesTheAccountSignedOutSinceThen) {
  const std::string token_b = "ovu_token-of-b";
  store_token(kToken);
  site.queue("/api/v1/logout", {FakeAnswer::of(204, "")});
  site.queue("/api/v1/device/code", {FakeAnswer::json(200, device_code_answer(R"("interval":1)"))});
  site.queue("/api/v1/device/token",
             {FakeAnswer::json(200, R"({"data":{"access_token":")" + token_b + R"("}})")});
  site.route("/api/v1/me", [&](const testing::FakeRequest& request) {
    if (request.header("Authorization") != "Bearer " + kToken) {
      return FakeAnswer::unreachable();  // B's own lookup gets no answer
    }
    // While Ada's name is on its way: she signs out, and B signs in.
    EXPECT_EQ(status_of(call("ov_account_sign_out"))["state"], "signed_out");
    EXPECT_TRUE(call("ov_account_sign_in").json);
    EXPECT_TRUE(polls_ended());
    return FakeAnswer::json(200, kMe);
  });
  const json signed_in_b = status_json({{"state", "signed_in"}});
  // The status call returns the settled new sign-in, not the late name.
  EXPECT_EQ(status_of(call("ov_account_status")), signed_in_b);
  EXPECT_EQ(stored_token(), token_b);
  EXPECT_EQ(json::parse(account_status_json(account_status_snapshot(*account))), signed_in_b);
  const auto pushed = pushes(main);
  ASSERT_FALSE(pushed.empty());
  EXPECT_EQ(pushed.back(), signed_in_b);
  // No push carries a user, the late answer's included.
  for (const auto& status : pushed) EXPECT_EQ(status["user"], nullptr) << status;
}

// A newer sign-in whose code request fails ends the first poll and replaces the first waiting code
// on the pages with the generic failure. When no code is showing, the same failure leaves the
// status and the pages untouched.
TEST_F(AccountTest, ANewerSignInWithoutAnAnswerTakesAStaleCodeOffThePages) {
  int polled = 0;
  std::optional<std::string> newer_error;
  site.queue("/api/v1/device/code", {FakeAnswer::json(200, device_code_answer(R"("interval":1)"))});
  site.route("/api/v1/device/token", [&](const testing::FakeRequest&) {
    // The first poll's request starts a second sign-in whose own code request gets no answer.
    if (++polled == 1) {
      // Queued inside the handler, so only the second sign-in's code request gets it.
      site.queue("/api/v1/device/code", {FakeAnswer::unreachable("Could not resolve host")});
      newer_error = call("ov_account_sign_in").error;
    }
    return FakeAnswer::json(400, R"({"code":"authorization_pending"})");
  });
  EXPECT_EQ(status_of(call("ov_account_sign_in"))["state"], "waiting");
  ASSERT_TRUE(polls_ended());
  EXPECT_EQ(newer_error, "network: Could not resolve host");
  // The first poll stopped after its single request because its attempt was stale.
  EXPECT_EQ(polled, 1) << "the first code is polled no more";
  const json failed =
      signed_out("error", "The website did not give a code. Try again in a minute.");
  auto pushed = pushes(main);
  ASSERT_EQ(pushed.size(), 2u);
  EXPECT_EQ(pushed[0]["state"], "waiting");
  EXPECT_EQ(pushed[1], failed);
  EXPECT_EQ(json::parse(account_status_json(account_status_snapshot(*account))), failed);

  // With no code on the pages, such a failure changes nothing.
  for (const char* state : {"signed_in", "signed_out"}) {
    app.drain();
    main->evaluated.clear();
    AccountStatus before;
    before.state = state;
    store_account_status(*account, before);
    // The command still returns the network error.
    EXPECT_EQ(call("ov_account_sign_in").error, "network: Could not resolve host");
    EXPECT_TRUE(pushes(main).empty());
    EXPECT_EQ(account_status_snapshot(*account).state, state);
  }
}

// Opening the device page needs a waiting code. The code is filtered before it goes into the
// address, and an opener failure is returned as the error.
TEST_F(AccountTest, TheDevicePageOpensForTheWaitingCodeOnly) {
  EXPECT_EQ(call("ov_account_open_device").error, "no code is waiting");
  AccountStatus waiting;
  waiting.state = "waiting";
  waiting.code = "AB CD-12<>";
  store_account_status(*account, waiting);
  auto opened = call("ov_account_open_device");
  // Success replies with JSON null.
  EXPECT_EQ(opened.json, "null");
  // The space and the angle brackets are dropped from the code in the opened address.
  EXPECT_EQ(app.opened_urls, std::vector<std::string>{"https://site.test/device?code=ABCD-12"});
  app.open_error = "no handler for https";
  EXPECT_EQ(call("ov_account_open_device").error, "no handler for https");
}

// The first call builds the sign-in window from a fixed spec, owned by the main window, with no
// navigation, new-window, download or title hooks and no minimum size. A later call restores and
// focuses the same window and passes on a focus error.
TEST_F(AccountTest, TheSignInWindowIsBuiltOnceAndFocusedAfterwards) {
  EXPECT_EQ(call("ov_account_window").json, "null");
  auto window = app.fake("account");
  ASSERT_TRUE(window);
  const WindowSpec& window_spec = window->window_spec;
  EXPECT_EQ(window_spec.url, "orvane://localhost/.shell/account.html");
  EXPECT_EQ(window_spec.title, "Sign in to site.test");
  ASSERT_TRUE(window_spec.inner_size);
  EXPECT_EQ(window_spec.inner_size->width, 460);
  // The window's inner size is 460 by 520.
  EXPECT_EQ(window_spec.inner_size->height, 520);
  EXPECT_EQ(window_spec.owner, main.get());
  ASSERT_EQ(window_spec.init_scripts.size(), 2u);
  // There are two init scripts; the test pins only the first.
  EXPECT_EQ(window_spec.init_scripts[0], "/* flags */");
  EXPECT_FALSE(window_spec.hooks.navigation || window_spec.hooks.new_window ||
               window_spec.hooks.download || window_spec.hooks.title_changed ||
               window_spec.min_inner_size);

  window->minimized = true;
  window->focused = false;
  // A minimized, unfocused window is restored and focused.
  EXPECT_EQ(call("ov_account_window").json, "null");
  EXPECT_FALSE(window->minimized);
  EXPECT_TRUE(window->focused);
  EXPECT_EQ(app.order.size(), 2u);
  window->focus_error = "cannot focus";
  EXPECT_EQ(call("ov_account_window").error, "cannot focus");

  // With the old account window and the main window gone, the next call builds a fresh window, and
  // it has no owner.
  app.remove_window("account");
  app.remove_window("main");
  EXPECT_EQ(call("ov_account_window").json, "null");
  EXPECT_EQ(app.fake("account")->window_spec.owner, nullptr);
}

// After a restart with sign-in off, status, cancel and sign-out reply with state off, and the
// other account commands and the cloud request fail with one shared error. Nothing reaches the
// website or the store, the stored token stays, and nothing is pushed.
TEST_F(AccountTest, WithSignInOffNothingIsAskedAndTheStatusStaysOff) {
  app.remove_window("main");
  start(false);
  // A token is stored first, so the off replies cannot come from an empty store.
  store_token(kToken);
  const json off = status_json({{"state", "off"}});
  for (const char* name : {"ov_account_status", "ov_account_cancel", "ov_account_sign_out"}) {
    EXPECT_EQ(status_of(call(name)), off) << name;
  }
  for (const char* name :
       {"ov_account_sign_in", "ov_account_open_device", "ov_account_window", "ov_cloud_request"}) {
    EXPECT_EQ(call(name).error, "off: this build has no sign-in") << name;
  }
  EXPECT_TRUE(site.requests().empty());
  // No read, write or removal reaches the store.
  EXPECT_EQ(store->reads + store->writes + store->removals, 0);
  EXPECT_EQ(stored_token(), kToken);
  EXPECT_EQ(app.order.size(), 1u);
  EXPECT_TRUE(pushes(main).empty());
}

// The address keeps only code characters: for the second code, é, the ampersand, the equals sign
// and the hash drop out and x1 remains. is_on_site rejects a host that only begins with the site's
// host.
TEST(SignInHelpers, DevicePageKeepsOnlyCodeCharacters) {
  EXPECT_EQ(device_page_url(kSite, "AB CD-12"), "https://site.test/device?code=ABCD-12");
  EXPECT_EQ(device_page_url(kSite, "é&x=1#"), "https://site.test/device?code=x1");
  EXPECT_TRUE(is_on_site(kSite, "https://site.test/"));
  EXPECT_FALSE(is_on_site(kSite, "https://site.test.x/"));
  // The whole prefix, underscore included, is required, and a secret equal to the prefix passes.
  EXPECT_FALSE(has_token_form("ovu", "ovu_"));
  EXPECT_TRUE(has_token_form("ovu_", "ovu_"));
  (void)kHost;
  (void)kService;
}

}  // namespace
}  // namespace ov
