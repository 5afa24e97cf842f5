// The cloud request proxy: its checks in order, the request it sends, the frame it returns and
// the revocation rule.
#include "account/cloud.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "account/token_store.h"
#include "platform/posix/sealed_memfd.h"
#include "unit/account_fixture.h"

namespace ov {
namespace {

using nlohmann::json;
using testing::AccountTest;
using testing::bytes_call;
using testing::CallAnswer;
using testing::FakeAnswer;
using testing::RecordingResponder;
using testing::status_json;

// The only token the tests store, so the request's Authorization header must read "Bearer "
// followed by exactly this text, and a revocation is seen as this text leaving the store.
const std::string kToken = "ovu_cloud-token";

// The cases expect two allowed shapes: anything under "/api/v1/sync/" with its trailing slash, or
// exactly "/api/v1/me" with an optional query. Escapes are allowed in general ("%20"), but those
// that decode to a slash, a dot or a backslash are refused in either case ("%2e" as well as
// "%2E"). A literal "..", any blank or tab, a fragment, a backslash, a non-ASCII byte and a whole
// or scheme-relative URL are refused too.
TEST(CloudPath, OnlyTheSyncApiAndTheCurrentUser) {
  struct Case {
    std::string path;
    bool allowed;
  };
  const std::vector<Case> cases{
      {"/api/v1/sync/", true},
      {"/api/v1/sync/files?since=5", true},
      {"/api/v1/me", true},
      {"/api/v1/me?fields=all", true},
      {"/api/v1/sync/a%20b", true},
      {"/api/v1/me/", false},
      {"/api/v1/mex", false},
      {"/api/v1/sync", false},
      {"/api/v1/syncx", false},
      {"", false},
      {"/api/v1/sync/a%2Fb", false},
      {"/api/v1/sync/%2E%2E/x", false},
      {"/api/v1/sync/%2e", false},
      {"/api/v1/sync/a%5cb", false},
      {"/api/v1/sync/a..b", false},
      {"/api/v1/sync/a b", false},
      {"/api/v1/sync/a\tb", false},
      {"/api/v1/sync/a#b", false},
      {"/api/v1/sync/a\\b", false},
      {"/api/v1/sync/\xc3\xa9", false},
      {"https://other.example/api/v1/sync/", false},
      {"//other.example/api/v1/sync/", false},
  };
  for (const auto& test : cases)
    EXPECT_EQ(is_allowed_cloud_path(test.path), test.allowed) << test.path;
}

// Unlike the call headers, an answer header's value may hold only blanks, tabs and printable
// ASCII. DEL, a newline and any UTF-8 byte are refused.
TEST(CloudHeaders, UsableValuesAndTheHeaderBlock) {
  EXPECT_TRUE(is_usable_header_value(""));
  EXPECT_TRUE(is_usable_header_value("a\tb ~"));
  EXPECT_FALSE(is_usable_header_value("a\x7f"));
  EXPECT_FALSE(is_usable_header_value("a\nb"));
  EXPECT_FALSE(is_usable_header_value("\xc3\xa9"));

  struct Case {
    std::vector<http::Header> headers;
    std::string block;
  };
  // The expected blocks show how answers are filtered. Only content-type, retry-after,
  // x-orvane-sha256 and x-orvane-version pass, matched by whole name and not by prefix, so
  // "X-Orvane-Other" is dropped. Names are lower-cased and keys come out sorted, and the first of
  // two duplicates wins. A value that is not usable drops its header, while one that is usable is
  // kept untrimmed, as "\t1" shows. The block is "{}" when nothing passes.
  const std::vector<Case> cases{
      {{}, "{}"},
      {{{"Server", "x"}, {"Set-Cookie", "a=1"}, {"X-Orvane-Other", "1"}}, "{}"},
      {{{"X-Orvane-Version", "7"},
        {"Retry-After", "30"},
        {"x-orvane-sha256", "ab"},
        {"CONTENT-TYPE", "application/json"}},
       R"({"content-type":"application/json","retry-after":"30","x-orvane-sha256":"ab","x-orvane-version":"7"})"},
      {{{"Content-Type", "a/b"}, {"content-type", "c/d"}}, R"({"content-type":"a/b"})"},
      {{{"Content-Type", "a\x01"}, {"Retry-After", "\t1"}}, R"({"retry-after":"\t1"})"},
  };
  // The status is fixed at 200, so each block can depend only on the headers.
  for (const auto& test : cases) {
    http::ResponseHead head;
    head.status = 200;
    head.headers = test.headers;
    EXPECT_EQ(cloud_header_block(head), test.block);
  }
}

// Both helpers send ov_cloud_request from the main window and wait for its answer. cloud() carries
// a raw byte body, and cloud_json() carries JSON arguments with the x-ov headers added afterwards.
class CloudTest : public AccountTest {
 protected:
  CallAnswer cloud(std::vector<Header> headers, Bytes body = {}) {
    return testing::dispatch_and_wait(
        app, bytes_call("ov_cloud_request", std::move(body), std::move(headers), main,
                        std::make_shared<RecordingResponder>()));
  }
  CallAnswer cloud_json(const std::string& args, std::vector<Header> headers) {
    auto call =
        testing::json_call("ov_cloud_request", args, main, std::make_shared<RecordingResponder>());
    call.headers = std::move(headers);
    return testing::dispatch_and_wait(app, std::move(call));
  }

  // A successful answer is framed as a 2-byte big-endian status, then a 4-byte big-endian length
  // of the header block, then that block, then the body.
  struct Frame {
    int status = 0;
    std::uint32_t header_length = 0;
    std::string headers;
    std::string body;
  };
  // Returns an all-zero Frame when the answer is not bytes or is shorter than the 6-byte head. For
  // example, {0,200,0,0,0,2,'{','}'} gives status 200, length 2, block "{}" and an empty body.
  static Frame frame_of(const CallAnswer& answer) {
    EXPECT_TRUE(answer.bytes) << (answer.error ? *answer.error : "not bytes");
    Frame frame;
    if (!answer.bytes || answer.bytes->size() < 6) return frame;
    const Bytes& b = *answer.bytes;
    frame.status = b[0] << 8 | b[1];
    frame.header_length =
        std::uint32_t(b[2]) << 24 | std::uint32_t(b[3]) << 16 | std::uint32_t(b[4]) << 8 | b[5];
    frame.headers.assign(b.begin() + 6, b.begin() + 6 + frame.header_length);
    frame.body.assign(b.begin() + 6 + frame.header_length, b.end());
    return frame;
  }
};

// The table fixes the order of the checks. First the path header must be present and usable; a DEL
// makes the path count as missing. Then the path must be allowed, then the token is read, and only
// then is the method checked. store_reads is 0 for every path refusal, so the store is never
// touched before the path passes. An empty method is refused, although an absent one means GET.
TEST_F(CloudTest, ChecksComeInOrderAndRefusalsSendNothing) {
  struct Case {
    const char* name;
    std::vector<Header> headers;
    bool token;
    std::string error;
    int store_reads;
  };
  const std::vector<Case> cases{
      {"no path", {{"x-ov-method", "GET"}}, true, "missing path", 0},
      {"path with DEL", {{"x-ov-path", "/api/v1/sync/\x7f"}}, true, "missing path", 0},
      {"empty path", {{"x-ov-path", ""}}, true, "not_allowed: only the sync API", 0},
      {"outside", {{"x-ov-path", "/api/v1/logout"}}, true, "not_allowed: only the sync API", 0},
      {"climbing",
       {{"x-ov-path", "/api/v1/sync/../logout"}},
       true,
       "not_allowed: only the sync API",
       0},
      {"no token",
       {{"x-ov-path", "/api/v1/sync/"}},
       false,
       "signed_out: sign in to site.test first",
       1},
      {"empty method",
       {{"x-ov-method", ""}, {"x-ov-path", "/api/v1/me"}},
       true,
       "only GET and POST",
       1},
      {"DELETE",
       {{"x-ov-method", "delete"}, {"x-ov-path", "/api/v1/me"}},
       true,
       "only GET and POST",
       1},
  };
  // Clearing the secrets and the read count makes store_reads count only this case's reads.
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    store->secrets.clear();
    store->reads = 0;
    if (test.token) store_token(kToken);
    EXPECT_EQ(cloud(test.headers).error, test.error);
    EXPECT_EQ(store->reads, test.store_reads);
  }
  // No refusal may reach the site: all of them happen before any request is built.
  EXPECT_TRUE(site.requests().empty());
}

// A method header that is absent or unusable means GET, and a method is matched whatever its case.
// A GET sends neither the body nor the content type, even when both are given. A POST sends the
// body with x-ov-content-type, or "application/octet-stream" when that header is absent; an empty
// type is kept as empty.
TEST_F(CloudTest, SendsTheMethodBodyAndTypeWithTheToken) {
  store_token(kToken);
  site.queue("/api/v1/sync/files", {FakeAnswer::of(200, "ok")});
  struct Case {
    const char* name;
    std::vector<Header> headers;
    Bytes body;
    std::string method;
    std::optional<std::string> content_type;
    std::string sent_body;
  };
  const std::vector<Case> cases{
      {"no method is GET", {{"x-ov-path", "/api/v1/sync/files"}}, {1, 2}, "GET", std::nullopt, ""},
      {"Get",
       {{"x-ov-method", "Get"}, {"x-ov-path", "/api/v1/sync/files"}, {"x-ov-content-type", "a/b"}},
       {},
       "GET",
       std::nullopt,
       ""},
      {"unusable method is GET",
       {{"x-ov-method", "P\x80ST"}, {"x-ov-path", "/api/v1/sync/files"}},
       {},
       "GET",
       std::nullopt,
       ""},
      {"post with a type",
       {{"X-OV-METHOD", "post"},
        {"x-ov-path", "/api/v1/sync/files"},
        {"x-ov-content-type", "image/png"}},
       {0x89, 0, 'P'},
       "POST",
       "image/png",
       std::string("\x89\0P", 3)},
      {"post without a type",
       {{"x-ov-method", "POST"}, {"x-ov-path", "/api/v1/sync/files"}},
       {7},
       "POST",
       "application/octet-stream",
       "\x07"},
      {"post with an empty type",
       {{"x-ov-method", "POST"}, {"x-ov-path", "/api/v1/sync/files"}, {"x-ov-content-type", ""}},
       {},
       "POST",
       "",
       ""},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    auto frame = frame_of(cloud(test.headers, test.body));
    EXPECT_EQ(frame.status, 200);
    auto request = site.requests().back();
    EXPECT_EQ(request.url, "https://site.test/api/v1/sync/files");
    EXPECT_EQ(request.method, test.method);
    EXPECT_EQ(request.header("Authorization"), "Bearer " + kToken);
    EXPECT_EQ(request.header("Content-Type"), test.content_type);
    EXPECT_EQ(request.body, test.sent_body);
    // Every request carries a body limit of 200 MiB, which is 200 × 1,048,576 = 209,715,200 bytes.
    EXPECT_EQ(request.body_limit, 209'715'200u);
    // Only Authorization, plus Content-Type on a POST, is forwarded; the x-ov headers themselves
    // never reach the site.
    EXPECT_EQ(request.headers.size(), test.content_type ? 2u : 1u);
  }

  // A JSON payload: null sends nothing, anything else its compact text.
  std::vector<Header> post{{"x-ov-method", "POST"}, {"x-ov-path", "/api/v1/sync/files"}};
  // A JSON payload of null sends an empty body. An object is sent re-serialized compactly with its
  // keys sorted, so "b" follows "a" and the blanks are gone.
  cloud_json("null", post);
  EXPECT_EQ(site.requests().back().body, "");
  cloud_json(R"({"b": [1, 2], "a": "x"})", post);
  EXPECT_EQ(site.requests().back().body, R"({"a":"x","b":[1,2]})");
}

// No status is turned into an error. A 503 comes back as a frame like a 200 does, its Server
// header is dropped and Retry-After is kept under its lower-cased name.
TEST_F(CloudTest, EveryStatusComesBackAsAFrame) {
  store_token(kToken);
  site.queue("/api/v1/sync/plain", {FakeAnswer::of(200, "")});
  site.queue("/api/v1/sync/busy",
             {FakeAnswer::of(503, "later", {{"Retry-After", "9"}, {"Server", "x"}})});
  auto plain = cloud({{"x-ov-path", "/api/v1/sync/plain"}});
  ASSERT_TRUE(plain.bytes);
  EXPECT_EQ(*plain.bytes, (Bytes{0, 200, 0, 0, 0, 2, '{', '}'}));
  auto busy = frame_of(cloud({{"x-ov-path", "/api/v1/sync/busy"}}));
  EXPECT_EQ(busy.status, 503);
  EXPECT_EQ(busy.headers, R"({"retry-after":"9"})");
  EXPECT_EQ(busy.header_length, busy.headers.size());
  EXPECT_EQ(busy.body, "later");
}

// Only a 401 whose JSON body has a revoking code, such as token_expired or account_inactive,
// removes the token and pushes one signed_out status to the main window. Another code, a body that
// is not JSON, or a 403 even with token_revoked leaves both the token and the window alone. In
// every case the page still gets the full frame.
TEST_F(CloudTest, ARevokingAnswerForgetsTheTokenAndPushesSignedOut) {
  struct Case {
    FakeAnswer answer;
    bool revokes;
  };
  const std::vector<Case> cases{
      {FakeAnswer::json(401, R"({"code":"token_expired"})"), true},
      {FakeAnswer::json(401, R"({"code":"account_inactive","message":"x"})"), true},
      {FakeAnswer::json(401, R"({"code":"forbidden"})"), false},
      {FakeAnswer::json(401, "not json"), false},
      {FakeAnswer::json(403, R"({"code":"token_revoked"})"), false},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.answer.body);
    // Clearing what the main window evaluated makes pushes() see only this case's push.
    main->evaluated.clear();
    store_token(kToken);
    site.queue("/api/v1/me", {test.answer});
    auto frame = frame_of(cloud({{"x-ov-path", "/api/v1/me"}}));
    EXPECT_EQ(frame.status, test.answer.status);
    EXPECT_EQ(frame.body, test.answer.body);
    EXPECT_EQ(stored_token().has_value(), !test.revokes);
    auto pushed = pushes(main);
    if (test.revokes) {
      ASSERT_EQ(pushed.size(), 1u);
      EXPECT_EQ(pushed[0],
                status_json({{"state", "signed_out"},
                             {"reason", "revoked"},
                             {"message",
                              "This computer was signed out on site.test. Sign in again to use "
                              "your cloud drawings; nothing on this computer was lost."}}));
    } else {
      EXPECT_TRUE(pushed.empty());
    }
  }
}

// A revoking answer acts only if the request's token is still the stored one. When a newer token
// replaced it, the newer one stays. When it is already gone, nothing is pushed. When the same
// token is stored but a sign-in is under way, the token is removed but no status is pushed, and
// the waiting state stays.
TEST_F(CloudTest, ARevocationEndsOnlyTheSignInWhoseTokenItUsed) {
  const std::string revoked =
      "This computer was signed out on site.test. Sign in again to use your cloud drawings; "
      "nothing on this computer was lost.";
  struct Case {
    const char* name;
    // What happens while the call is in flight: the token is replaced, removed, or a sign-in
    // is under way.
    std::optional<std::string> stored_meanwhile;
    const char* state_meanwhile;
    std::optional<std::string> stored_after;
    bool pushed;
  };
  const std::vector<Case> cases{
      {"nothing meanwhile", kToken, "signed_in", std::nullopt, true},
      {"a newer sign-in's token", "ovu_newer", "signed_in", "ovu_newer", false},
      {"signed out meanwhile", std::nullopt, "signed_out", std::nullopt, false},
      {"a sign-in under way", kToken, "waiting", std::nullopt, false},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    main->evaluated.clear();
    store->secrets.clear();
    store_token(kToken);
    // The route runs while the request is in flight, after the token was read and before the
    // answer is handled, so each case's changes land in between.
    site.route("/api/v1/sync/a", [&](const testing::FakeRequest&) {
      store->secrets.clear();
      if (test.stored_meanwhile) store_token(*test.stored_meanwhile);
      AccountStatus now;
      now.state = test.state_meanwhile;
      store_account_status(*account, now);
      return FakeAnswer::json(401, R"({"code":"token_revoked"})");
    });
    EXPECT_EQ(frame_of(cloud({{"x-ov-path", "/api/v1/sync/a"}})).status, 401);
    EXPECT_EQ(stored_token(), test.stored_after);
    auto pushed = pushes(main);
    if (test.pushed) {
      ASSERT_EQ(pushed.size(), 1u);
      EXPECT_EQ(
          pushed[0],
          status_json({{"state", "signed_out"}, {"reason", "revoked"}, {"message", revoked}}));
    } else {
      EXPECT_TRUE(pushed.empty());
      EXPECT_EQ(account_status_snapshot(*account).state, test.state_meanwhile);
    }
  }
}

// If the store refuses to remove the token, the status stays signed in with its user and nothing
// is pushed, because the kept token would sign the computer in again anyway.
TEST_F(CloudTest, ARevocationTheStoreCannotCarryOutLeavesTheSignIn) {
  AccountStatus signed_in;
  signed_in.state = "signed_in";
  signed_in.user = AccountUser{"ada@example.com", "Ada"};
  store_account_status(*account, signed_in);
  store_token(kToken);
  store->refuse_removals = "the keyring is locked";
  site.queue("/api/v1/me", {FakeAnswer::json(401, R"({"code":"token_revoked"})")});
  EXPECT_EQ(frame_of(cloud({{"x-ov-path", "/api/v1/me"}})).status, 401);
  // The token would sign this computer in again at the next start: the status still says so.
  EXPECT_EQ(stored_token(), kToken);
  EXPECT_TRUE(pushes(main).empty());
  EXPECT_EQ(account_status_json(account_status_snapshot(*account)), account_status_json(signed_in));
  // Once the store can remove it, the next revoking answer ends the sign-in.
  store->refuse_removals.reset();
  EXPECT_EQ(frame_of(cloud({{"x-ov-path", "/api/v1/me"}})).status, 401);
  EXPECT_EQ(stored_token(), std::nullopt);
  ASSERT_EQ(pushes(main).size(), 1u);
  EXPECT_EQ(account_status_snapshot(*account).reason, "revoked");
}

// Only a 401 body up to 10 × 1,048,576 = 10,485,760 bytes is parsed for its code. One byte more
// and the token stays, yet the frame still carries the whole body.
TEST_F(CloudTest, OnlyA401BodyWithinTheJsonLimitIsReadForItsCode) {
  const std::size_t limit = 10 * 1024 * 1024;
  const std::string head = R"({"code":"token_revoked","pad":")";
  // The 2 subtracted bytes are the closing quote and brace, so body_of(n) is exactly n bytes long.
  auto body_of = [&](std::size_t size) {
    return head + std::string(size - head.size() - 2, 'x') + "\"}";
  };
  struct Case {
    std::size_t size;
    bool revokes;
  };
  for (const Case& test : {Case{limit, true}, Case{limit + 1, false}}) {
    SCOPED_TRACE(test.size);
    main->evaluated.clear();
    store_account_status(*account, initial_account_status(true));
    store_token(kToken);
    const std::string body = body_of(test.size);
    ASSERT_EQ(body.size(), test.size);
    site.queue("/api/v1/sync/big", {FakeAnswer::json(401, body)});
    auto frame = frame_of(cloud({{"x-ov-path", "/api/v1/sync/big"}}));
    EXPECT_EQ(frame.status, 401);
    EXPECT_EQ(frame.body.size(), test.size);
    EXPECT_EQ(stored_token().has_value(), !test.revokes);
    EXPECT_EQ(pushes(main).size(), test.revokes ? 1u : 0u);
  }
}

TEST_F(CloudTest, TheBodyIsOneSealedMemoryFileWrittenAsTheAnswerArrivesAndTheHeadTravelsApart) {
  store_token(kToken);
  std::string body(300'000, '\0');
  // With i % 251 the byte values cycle through 0 to 250, so a body shifted or cut anywhere no
  // longer matches.
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i % 251);
  site.queue("/api/v1/sync/big", {FakeAnswer::of(200, body, {{"Content-Type", "a/b"}})});
  auto responder = std::make_shared<RecordingResponder>();
  testing::dispatch_and_wait(
      app, testing::bytes_call("ov_cloud_request", {}, {{"x-ov-path", "/api/v1/sync/big"}}, main,
                               responder));
  ASSERT_TRUE(responder->reply);
  const Reply& reply = *responder->reply;
  ASSERT_EQ(reply.kind, Reply::Kind::File);
  ASSERT_TRUE(reply.file && *reply.file);
  const std::string block = R"({"content-type":"a/b"})";
  // The head (status, length, block) apart, so the page gets the body as a buffer of its own.
  Bytes head{0, 200, 0, 0, 0, static_cast<std::uint8_t>(block.size())};
  head.insert(head.end(), block.begin(), block.end());
  EXPECT_EQ(reply.head, head);
  EXPECT_EQ(sealed_memfd_fault(reply.file->get(), body.size()), std::nullopt);
  // Handed on as it is, not copied into another one.
  std::uint64_t shared_size = 0;
  auto shared = sealed_memfd_from_file(reply.file->get(), shared_size);
  ASSERT_TRUE(shared) << shared.error();
  EXPECT_EQ(shared_size, body.size());
  struct stat mine {
  }, theirs{};
  ASSERT_EQ(fstat(reply.file->get(), &mine), 0);
  ASSERT_EQ(fstat(shared->get(), &theirs), 0);
  EXPECT_EQ(mine.st_ino, theirs.st_ino);
  // reply_rest_bytes reads the body back out of the file. reply_bytes joins the head and the body,
  // so frame_of can parse the file reply like any byte answer.
  auto rest = reply_rest_bytes(reply);
  ASSERT_TRUE(rest) << rest.error();
  EXPECT_EQ(std::string(rest->begin(), rest->end()), body);
  auto frame = frame_of(testing::CallAnswer{true, true, 1, {}, *reply_bytes(reply), {}});
  EXPECT_EQ(frame.headers, block);
  EXPECT_EQ(frame.body, body);
}

// A failed connection becomes the error "network: " plus the client's message, and no frame is
// sent.
TEST_F(CloudTest, NoAnswerOrAnUnreadableBodyIsANetworkError) {
  store_token(kToken);
  site.queue("/api/v1/sync/down", {FakeAnswer::unreachable("Failed to connect to site.test")});
  EXPECT_EQ(cloud({{"x-ov-path", "/api/v1/sync/down"}}).error,
            "network: Failed to connect to site.test");
  // A body the client could not read whole (longer than the limit, cut off).
  FakeAnswer cut{200, "", {}, {}, "the answer's body is longer than 209715200 bytes"};
  site.queue("/api/v1/sync/big", {cut});
  auto big = cloud({{"x-ov-path", "/api/v1/sync/big"}});
  EXPECT_EQ(big.error, "network: the answer's body is longer than 209715200 bytes");
}

}  // namespace
}  // namespace ov
