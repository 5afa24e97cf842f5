// The HTTP client against real TLS servers and a real CONNECT proxy on loopback.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "platform/http/http.h"
#include "platform/http/proxy_env.h"
#include "support/helper_process.h"

namespace ov::http {
namespace {

using ov::testing::HelperProcess;
using Vars = std::map<std::string, std::string>;

// Builds the lookup that ClientSettings::environment expects from a fixed map, so each client sees
// only the variables a test names and never the process's own. The lambda owns its copy of the
// map. A name that is absent gives nullopt, while a name set to "" gives an empty string, so tests
// can tell "unset" apart from "set but empty".
Environment env_of(Vars vars) {
  return [vars = std::move(vars)](const std::string& name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

// The byte the tests expect at offset i of a /bytes answer: offset 250 holds 250, offset 251 wraps
// to 0, and offset 300 holds 49.
std::uint8_t pattern_byte(std::size_t i) { return static_cast<std::uint8_t>(i % 251); }

nlohmann::json body_json(const Response& response) {
  // Parsing with exceptions off yields a discarded value for a body that is not JSON, so a garbled
  // answer fails the comparisons instead of throwing out of the test.
  return nlohmann::json::parse(response.body_text(), nullptr, false);
}

// Looks a name up in the echo's "headers" array of [name, value] pairs, comparing
// case-insensitively. The first matching pair wins, and nullopt means the server received no such
// header.
std::optional<std::string> echoed_header(const nlohmann::json& echo, std::string_view name) {
  for (const auto& pair : echo["headers"]) {
    std::string key = pair[0];
    if (key.size() == name.size() &&
        std::equal(key.begin(), key.end(), name.begin(), [](char a, char b) {
          // Casting to unsigned char first keeps std::tolower defined for bytes above 127.
          return std::tolower(static_cast<unsigned char>(a)) ==
                 std::tolower(static_cast<unsigned char>(b));
        })) {
      return pair[1].get<std::string>();
    }
  }
  return std::nullopt;
}

// Fixture shared by the client tests. Two helper servers live for the whole suite; each test then
// builds its own clients against them.
class HttpClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // site_ also answers to the name site.test, which the proxy tests reach through a tunnel;
    // other_ knows only the loopback names and serves as the foreign host for redirects.
    site_ = new HelperProcess("https_site.py", {"--names", "localhost,127.0.0.1,site.test"});
    other_ = new HelperProcess("https_site.py", {"--names", "localhost,127.0.0.1"});
  }
  static void TearDownTestSuite() {
    delete site_;
    delete other_;
  }
  // Checked before every test, so a helper that failed to start reports its own failure text
  // instead of a connection error.
  void SetUp() override {
    ASSERT_TRUE(site_->ready()) << site_->failure();
    ASSERT_TRUE(other_->ready()) << other_->failure();
  }

  // Always names the host "localhost", which both helpers list. The port comes from the helper's
  // info JSON.
  static std::string url(const std::string& path, HelperProcess* server = site_) {
    return "https://localhost:" + std::to_string(server->info()["port"].get<int>()) + path;
  }
  static std::string ca_file(HelperProcess* server = site_) { return server->info()["ca_file"]; }

  // A client that trusts the server's test authority through SSL_CERT_FILE.
  static std::unique_ptr<Client> client(Vars vars = {}, ClientSettings settings = {},
                                        HelperProcess* server = site_) {
    // emplace leaves an existing key alone, so a caller that passes its own SSL_CERT_FILE keeps
    // it.
    vars.emplace("SSL_CERT_FILE", ca_file(server));
    // Fixed, so the echo test can check that the header goes out exactly as set.
    settings.user_agent = "Orvane-desktop/0.4.0";
    settings.environment = env_of(std::move(vars));
    return make_client(std::move(settings));
  }

  // On failure this records the error without stopping the test and returns an empty Response, so
  // the test's later status checks fail as well.
  static Response get(Client& c, const std::string& target) {
    Request request;
    request.url = target;
    auto answer = c.send(request);
    EXPECT_TRUE(answer.ok()) << (answer.ok() ? "" : answer.error());
    return answer.ok() ? std::move(answer.value()) : Response();
  }

  // Requests another site received so far.
  static nlohmann::json log_of(HelperProcess* server) {
    // A separate client, so asking for the log does not depend on the state of the client under
    // test.
    auto c = client({}, {}, server);
    return body_json(get(*c, url("/__log", server)));
  }

  static inline HelperProcess* site_ = nullptr;
  static inline HelperProcess* other_ = nullptr;
};

TEST_F(HttpClientTest, SendsMethodHeadersAndBodyAndReadsTheAnswer) {
  auto c = client();
  // A zero byte, 255 and a bare CR LF inside the body: any text or line handling of the body would
  // change it.
  const std::uint8_t bytes[] = {0, 1, 2, 255, '\r', '\n', 'x'};
  Request request;
  request.method = "POST";
  request.url = url("/echo?q=1");
  // The empty X-Empty value must still go out, and the custom Content-Type must not be replaced.
  request.headers = {{"Authorization", "Bearer abc"}, {"X-Empty", ""}, {"Content-Type", "a/b"}};
  request.body = bytes;
  auto answer = c->send(request);
  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_EQ(answer->status(), 200);
  EXPECT_EQ(answer->head.reason, "OK");
  // Header lookup on the answer ignores case.
  EXPECT_EQ(answer->head.header("CONTENT-TYPE"), "application/json");
  EXPECT_FALSE(answer->body_error);
  auto echo = body_json(*answer);
  EXPECT_EQ(echo["method"], "POST");
  EXPECT_EQ(echo["target"], "/echo?q=1");
  EXPECT_EQ(echoed_header(echo, "User-Agent"), "Orvane-desktop/0.4.0");
  EXPECT_EQ(echoed_header(echo, "Authorization"), "Bearer abc");
  EXPECT_EQ(echoed_header(echo, "X-Empty"), "");
  EXPECT_EQ(echoed_header(echo, "Content-Type"), "a/b");
  EXPECT_EQ(echo["body"], "AAEC/w0KeA==");
}

TEST_F(HttpClientTest, APostWithoutAContentTypeSendsNone) {
  auto c = client();
  for (const char* method : {"POST", "PUT"}) {
    Request request;
    request.method = method;
    request.url = url("/echo");
    auto answer = c->send(request);
    ASSERT_TRUE(answer.ok()) << answer.error();
    auto echo = body_json(*answer);
    EXPECT_EQ(echo["method"], method);
    EXPECT_EQ(echoed_header(echo, "Content-Type"), std::nullopt) << method;
    // With no body and no type, the client still declares a length of zero.
    EXPECT_EQ(echoed_header(echo, "Content-Length"), "0") << method;
  }
}

// Non-2xx statuses come back as ok() answers. Only a missing answer is an error.
TEST_F(HttpClientTest, ErrorStatusesAreAnswersWithTheirReason) {
  auto c = client();
  struct Case {
    std::string path;
    int status;
    std::string reason;
  };
  // The 429 case takes its reason phrase from the query, so the reason is read from the wire
  // rather than from a table.
  for (const auto& [path, status, reason] : std::vector<Case>{
           {"/status/404", 404, "Not Found"},
           {"/status/500", 500, "Internal Server Error"},
           {"/status/429?reason=Slow%20down%20please", 429, "Slow down please"},
           {"/status/204", 204, "No Content"},
       }) {
    Response answer = get(*c, url(path));
    EXPECT_EQ(answer.status(), status) << path;
    EXPECT_EQ(answer.head.reason, reason) << path;
  }
  EXPECT_EQ(standard_reason_phrase(401), "Unauthorized");
  // A status with no standard phrase maps to the empty string.
  EXPECT_EQ(standard_reason_phrase(599), "");
}

// These clients are built with make_client directly, not with client(), so no test authority is
// added unless the case names one.
TEST_F(HttpClientTest, TrustComesFromSslCertFileOrSslCertDir) {
  struct Case {
    const char* name;
    Vars vars;
    bool trusted;
  };
  const std::string dir = site_->info()["ca_dir"];
  const std::vector<Case> cases{
      {"system store only", {}, false},
      {"SSL_CERT_FILE", {{"SSL_CERT_FILE", ca_file()}}, true},
      {"SSL_CERT_DIR", {{"SSL_CERT_DIR", dir}}, true},
      {"missing file", {{"SSL_CERT_FILE", dir + "/nothing.pem"}}, false},
  };
  // Only the two variables are varied. The helper's authority is never in the system store, so the
  // first and last cases must fail.
  for (const auto& test : cases) {
    ClientSettings settings;
    settings.environment = env_of(test.vars);
    auto c = make_client(std::move(settings));
    Request request;
    request.url = url("/status/200");
    auto answer = c->send(request);
    EXPECT_EQ(answer.ok(), test.trusted) << test.name << ": " << (answer ? "" : answer.error());
    // A failure is expected to name the certificate, so a trust failure is not mistaken for some
    // other connection problem.
    if (!test.trusted && !answer.ok()) {
      EXPECT_NE(answer.error().find("certificate"), std::string::npos) << answer.error();
    }
  }
}

// Default settings do not follow a redirect: the 302 itself is the answer, and other_'s empty log
// shows that no request reached the other host.
TEST_F(HttpClientTest, ARedirectIsAnAnswerAndNothingGoesToTheOtherHost) {
  auto c = client();
  const std::string elsewhere = url("/echo", other_);
  Response answer = get(*c, url("/redirect?code=302&to=" + elsewhere));
  EXPECT_EQ(answer.status(), 302);
  EXPECT_EQ(answer.head.header("location"), elsewhere);
  EXPECT_EQ(log_of(other_).size(), 0u);
}

TEST_F(HttpClientTest, HttpsOnlyRedirectsAreFollowedToHttpsOnly) {
  ClientSettings settings;
  settings.redirects = Redirects::HttpsOnly;
  auto c = client({}, settings);
  // An https Location is followed and the final 10-byte answer is returned.
  Response followed = get(*c, url("/redirect?to=" + url("/bytes/10")));
  EXPECT_EQ(followed.status(), 200);
  EXPECT_EQ(followed.body_bytes().size(), 10u);

  Request plain;
  plain.url = url("/redirect?to=http://127.0.0.1:9/x");
  auto refused = c->send(plain);
  // A Location that points at plain http ends the call with an error rather than returning the
  // 302.
  EXPECT_FALSE(refused.ok());
}

// Runs both limit sizes over a declared Content-Length and over chunked framing. The limit itself
// is accepted and one byte more is refused.
TEST_F(HttpClientTest, TheBodyLimitHoldsWithAndWithoutADeclaredLength) {
  constexpr std::uint64_t kLimit = 100'000;
  for (const char* chunked : {"", "?chunked=1"}) {
    for (std::uint64_t size : {kLimit, kLimit + 1}) {
      auto c = client();
      Request request;
      request.url = url("/bytes/" + std::to_string(size) + chunked);
      request.body_limit = kLimit;
      auto answer = c->send(request);
      ASSERT_TRUE(answer.ok()) << answer.error();
      EXPECT_EQ(answer->status(), 200);
      // At exactly 100000 bytes the whole body arrives. The check of its last byte confirms that
      // nothing was cut or shifted.
      if (size <= kLimit) {
        EXPECT_FALSE(answer->body_error) << *answer->body_error;
        ASSERT_EQ(answer->body_bytes().size(), size);
        EXPECT_EQ(answer->body_bytes()[size - 1], pattern_byte(size - 1));
      } else {
        ASSERT_TRUE(answer->body_error) << size << chunked;
        EXPECT_EQ(*answer->body_error, "the answer's body is longer than 100000 bytes");
      }
    }
  }
}

// body_room reserves space in front of the body in the same buffer: body_offset bytes of room,
// then the body.
TEST_F(HttpClientTest, RoomInFrontOfADeclaredBodyIsAllocatedOnce) {
  auto c = client();
  int asked = 0;
  Request request;
  request.url = url("/bytes/300000");
  // Called once per send, with the head of the answer. The status guard keeps the 204 call below
  // from checking a content type it does not have.
  request.body_room = [&](const ResponseHead& head) {
    ++asked;
    if (head.status == 200) {
      EXPECT_EQ(head.header("content-type"), "application/octet-stream");
    }
    return std::size_t{6 + 17};
  };
  auto answer = c->send(request);
  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_EQ(asked, 1);
  // 23 = 6 + 17 bytes of room come first, and body_bytes() starts after them, which is why the
  // pattern is checked from index 0.
  EXPECT_EQ(answer->body_offset, 23u);
  EXPECT_EQ(answer->body.size(), 23u + 300000u);
  // capacity equal to size shows a single allocation of 23 + 300000 bytes, sized from the declared
  // length, with no regrowth.
  EXPECT_EQ(answer->body.capacity(), answer->body.size());
  auto body = answer->body_bytes();
  bool same = true;
  for (std::size_t i = 0; i < body.size(); ++i) same = same && body[i] == pattern_byte(i);
  EXPECT_TRUE(same);

  // An empty answer still gets its room.
  request.url = url("/status/204");
  // The same request is sent again to a bodiless status. The callback still runs, and the body is
  // just the 23 bytes of room.
  answer = c->send(request);
  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_EQ(asked, 2);
  EXPECT_EQ(answer->body.size(), 23u);
}

TEST_F(HttpClientTest, ThePathGoesOutExactlyAsGiven) {
  auto c = client();
  // Dot segments, doubled slashes and an encoded dot must reach the server untouched. The echoed
  // request line proves that no normalising happened.
  for (const std::string target :
       {"/echo/./a", "/echo/../echo/b", "/echo/a/./../b?q=./x", "/echo//x/.", "/echo/%2e/y"}) {
    auto echo = body_json(get(*c, url(target)));
    EXPECT_EQ(echo["request_line"], "GET " + target + " HTTP/1.1");
  }
}

// Each value is sent both as X-Value and as Content-Type, so the rule holds for a header the
// client also manages.
TEST_F(HttpClientTest, HeaderValuesOfOnlyBlanksGoOutAsTheEmptyValue) {
  // The header lines as the server received them, each name once.
  struct Case {
    std::string value;
    std::string line;
  };
  // A value made only of blanks leaves nothing after the colon. Any other value goes out after one
  // added space, byte for byte, as " a\t" becoming "X-Value:  a\t".
  const std::vector<Case> cases{
      {"", "X-Value:"},     {" ", "X-Value:"},   {"   ", "X-Value:"},       {"\t", "X-Value:"},
      {" \t ", "X-Value:"}, {"a", "X-Value: a"}, {" a\t", "X-Value:  a\t"}, {"a b", "X-Value: a b"},
  };
  auto c = client();
  for (const auto& test : cases) {
    SCOPED_TRACE("[" + test.value + "]");
    Request request;
    request.method = "POST";
    request.url = url("/echo");
    request.headers = {{"X-Value", test.value}, {"Content-Type", test.value}};
    auto answer = c->send(request);
    ASSERT_TRUE(answer.ok()) << answer.error();
    auto echo = body_json(*answer);
    std::vector<std::string> lines;
    for (const auto& line : echo["raw_headers"]) {
      std::string text = line;
      if (text.starts_with("X-Value") || text.starts_with("Content-Type")) lines.push_back(text);
    }
    // substr(7) drops the seven letters of "X-Value", so "X-Value: a" becomes "Content-Type: a".
    std::string type_line = "Content-Type" + test.line.substr(7);
    EXPECT_EQ(lines, (std::vector<std::string>{test.line, type_line}));
  }
}

// Keeps what a body sink is given.
struct KeptBody final : BodySink {
  // Records each call with its status and declared length, so the test can count calls, and can
  // refuse with a given message.
  Status begin(const ResponseHead& head, std::optional<std::uint64_t> declared) override {
    begun.push_back({head.status, declared});
    if (refuse_begin) return fail(*refuse_begin);
    return ok_status();
  }
  Status write(const std::uint8_t* data, std::size_t size) override {
    // A write that would take the total past refuse_after is refused whole. With refuse_after 1000
    // and 900 bytes kept, a 200-byte write adds nothing.
    if (refuse_after && bytes.size() + size > *refuse_after) return fail("no room left");
    bytes.insert(bytes.end(), data, data + size);
    return ok_status();
  }
  // One entry per begin call: the status, and the declared length if there is one.
  std::vector<std::pair<int, std::optional<std::uint64_t>>> begun;
  Bytes bytes;
  // When set, begin fails with this text.
  std::optional<std::string> refuse_begin;
  // When set, the byte count past which write refuses.
  std::optional<std::size_t> refuse_after;
};

TEST_F(HttpClientTest, ABodySinkTakesTheBodyAsItArrivesWithinTheLimit) {
  struct Case {
    std::string path;
    std::optional<std::uint64_t> limit;
    std::optional<std::uint64_t> declared;
    std::size_t kept;
    std::optional<std::string> body_error;
  };
  // Each case gives the path, the limit, the expected declared length (none for chunked or 204),
  // the bytes kept, and the expected body_error.
  const std::vector<Case> cases{
      {"/bytes/300000", std::nullopt, 300000, 300000, std::nullopt},
      {"/bytes/300000?chunked=1", std::nullopt, std::nullopt, 300000, std::nullopt},
      {"/status/204", std::nullopt, std::nullopt, 0, std::nullopt},
      {"/bytes/300000?chunked=1", 100000, std::nullopt, 100000,
       "the answer's body is longer than 100000 bytes"},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.path);
    // A client each: the stand-in's 204 carries bytes that would spoil a kept connection.
    auto c = client();
    KeptBody sink;
    Request request;
    request.url = url(test.path);
    request.body_limit = test.limit;
    request.body_sink = &sink;
    auto answer = c->send(request);
    ASSERT_TRUE(answer.ok()) << answer.error();
    // With a sink, the Response's own body stays empty.
    EXPECT_TRUE(answer->body.empty());
    // begin runs exactly once per answer, even for a 204 with no body.
    ASSERT_EQ(sink.begun.size(), 1u);
    EXPECT_EQ(sink.begun[0].first, answer->status());
    EXPECT_EQ(sink.begun[0].second, test.declared);
    // Over the limit, the sink may hold part of the body but never more than the limit.
    EXPECT_LE(sink.bytes.size(), test.kept);
    if (!test.body_error) {
      ASSERT_EQ(sink.bytes.size(), test.kept);
      bool same = true;
      for (std::size_t i = 0; i < sink.bytes.size(); ++i) {
        same = same && sink.bytes[i] == pattern_byte(i);
      }
      EXPECT_TRUE(same);
    }
    EXPECT_EQ(answer->body_error, test.body_error);
  }

  // A sink that cannot take the bytes ends the call, with its own words.
  auto c = client();
  KeptBody refusing;
  refusing.refuse_after = 1000;
  Request request;
  request.url = url("/bytes/300000");
  request.body_sink = &refusing;
  // The sink's refusal does not fail the call: the answer is still ok(), and body_error carries
  // the sink's own message.
  auto answer = c->send(request);
  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_EQ(answer->body_error, "no room left");
  KeptBody no_start;
  // A sink that fails at begin gets its message through in the same way.
  no_start.refuse_begin = "no memory file";
  request.body_sink = &no_start;
  answer = c->send(request);
  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_EQ(answer->body_error, "no memory file");
}

TEST_F(HttpClientTest, NoAnswerIsAnErrorAndACutBodyIsABodyError) {
  auto c = client();
  // A reply that is not HTTP, and a connection that closes before any head, both end the call with
  // a non-empty error.
  for (const char* path : {"/garbage", "/hangup"}) {
    Request request;
    request.url = url(path);
    auto answer = c->send(request);
    ASSERT_FALSE(answer.ok()) << path;
    EXPECT_FALSE(answer.error().empty());
  }
  // Port 9 on loopback has nothing listening here; the error must name the host it tried.
  Request refused;
  refused.url = "https://127.0.0.1:9/";
  auto none = c->send(refused);
  ASSERT_FALSE(none.ok());
  EXPECT_NE(none.error().find("127.0.0.1"), std::string::npos) << none.error();

  // Once a status line has arrived, a body that stops short is a body_error on an ok() answer.
  Request cut;
  cut.url = url("/short/5000/100");
  auto partial = c->send(cut);
  ASSERT_TRUE(partial.ok()) << partial.error();
  EXPECT_EQ(partial->status(), 200);
  EXPECT_TRUE(partial->body_error);
}

TEST_F(HttpClientTest, TheTimeLimitEndsASlowCall) {
  ClientSettings settings;
  // 300 ms against a server that takes 5000 before it answers.
  settings.time_limit = std::chrono::milliseconds(300);
  auto c = client({}, settings);
  Request request;
  request.url = url("/slow/5000");
  auto answer = c->send(request);
  ASSERT_FALSE(answer.ok());
  // On a busy machine the limit may already strike during the TLS handshake,
  // which curl words as "SSL connection timeout" rather than "timed out".
  const std::string& error = answer.error();
  EXPECT_TRUE(error.find("timed out") != std::string::npos ||
              error.find("timeout") != std::string::npos)
      << error;
}

// Values with CR LF or a NUL, and a name with a space, are refused before sending. The error must
// not repeat the value.
TEST_F(HttpClientTest, HeadersThatWouldBreakTheRequestAreRefusedWithoutTheirValue) {
  auto c = client();
  // The server's request log is counted before and after; an unchanged count shows that nothing of
  // these requests went out.
  const std::size_t before = log_of(site_).size();
  for (const auto& header : std::vector<Header>{{"Authorization", "Bearer a\r\nX-Injected: 1"},
                                                {"Authorization", std::string("a\0b", 3)},
                                                {"Bad Name", "x"}}) {
    Request request;
    request.url = url("/echo");
    request.headers = {header};
    auto answer = c->send(request);
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.error().find(header.second), std::string::npos) << answer.error();
  }
  EXPECT_EQ(log_of(site_).size(), before);
}

// The cases fix the order of lookup. HTTPS_PROXY or https_proxy come before the http variables.
// Upper case beats lower case within ALL_PROXY/all_proxy and NO_PROXY/no_proxy. An empty proxy
// variable counts as unset, while an empty NO_PROXY still wins over no_proxy.
TEST(ProxyFromEnvironment, TakesTheFirstSetVariableInItsOrder) {
  struct Case {
    Vars vars;
    std::optional<std::string> proxy;
    std::string no_proxy;
  };
  const std::vector<Case> cases{
      {{}, std::nullopt, ""},
      {{{"HTTPS_PROXY", "http://a:1"}, {"http_proxy", "http://b:2"}}, "http://a:1", ""},
      {{{"all_proxy", "http://c:3"}}, "http://c:3", ""},
      {{{"ALL_PROXY", "http://a:1"}, {"all_proxy", "http://c:3"}}, "http://a:1", ""},
      {{{"https_proxy", "http://a:1"}, {"HTTP_PROXY", "http://b:2"}}, "http://a:1", ""},
      {{{"http_proxy", "http://b:2"}}, "http://b:2", ""},
      {{{"ALL_PROXY", ""}, {"HTTP_PROXY", "http://b:2"}}, "http://b:2", ""},
      {{{"NO_PROXY", "x.test"}, {"no_proxy", "y.test"}}, std::nullopt, "x.test"},
      {{{"no_proxy", "y.test,z.test"}}, std::nullopt, "y.test,z.test"},
      {{{"NO_PROXY", ""}, {"no_proxy", "y.test"}}, std::nullopt, ""},
  };
  for (const auto& test : cases) {
    auto choice = proxy_from_environment(env_of(test.vars));
    EXPECT_EQ(choice.proxy, test.proxy);
    EXPECT_EQ(choice.no_proxy, test.no_proxy);
  }
}

// Each test gets a fresh CONNECT proxy, so its line output starts empty.
class HttpProxyTest : public HttpClientTest {
 protected:
  void SetUp() override {
    HttpClientTest::SetUp();
    // The route maps site.test:443 onto the suite's site_ port, so the client can use the name
    // site.test while the bytes reach loopback.
    proxy_ = std::make_unique<HelperProcess>(
        "connect_proxy.py",
        std::vector<std::string>{"--route", "site.test:443=127.0.0.1:" +
                                                std::to_string(site_->info()["port"].get<int>())});
    ASSERT_TRUE(proxy_->ready()) << proxy_->failure();
  }
  std::string proxy_url() const {
    return "http://127.0.0.1:" + std::to_string(proxy_->info()["port"].get<int>());
  }
  // Reports each CONNECT it receives as one JSON line, read with next_line.
  std::unique_ptr<HelperProcess> proxy_;
};

TEST_F(HttpProxyTest, TheNamedProxyTunnelsToTheSiteByName) {
  // Any of these three variables routes an https call through the proxy.
  for (const char* variable : {"HTTPS_PROXY", "all_proxy", "http_proxy"}) {
    auto c = client({{variable, proxy_url()}});
    Response answer = get(*c, "https://site.test/echo");
    EXPECT_EQ(answer.status(), 200) << variable;
    // The site sees site.test as the TLS name, so the client sent the real host through the tunnel
    // and not the proxy's address.
    EXPECT_EQ(body_json(answer)["sni"], "site.test");
    auto line = proxy_->next_line(std::chrono::seconds(10));
    ASSERT_TRUE(line) << variable;
    EXPECT_EQ(nlohmann::json::parse(*line)["connect"], "site.test:443");
  }
}

TEST_F(HttpProxyTest, NoProxyHostsAreReachedDirectly) {
  for (const char* variable : {"NO_PROXY", "no_proxy"}) {
    // With localhost listed under either spelling, calls to the helper go straight to the site
    // even though HTTPS_PROXY is set.
    auto c = client({{"HTTPS_PROXY", proxy_url()}, {variable, "localhost"}});
    Response answer = get(*c, url("/status/200"));
    EXPECT_EQ(answer.status(), 200) << variable;
  }
  // The tunnel to site.test proves the proxy is listening; nothing came before it.
  auto c = client({{"HTTPS_PROXY", proxy_url()}});
  get(*c, "https://site.test/status/200");
  // The first line the proxy reports must be this tunnel, which shows the two direct calls never
  // reached it.
  auto line = proxy_->next_line(std::chrono::seconds(10));
  ASSERT_TRUE(line);
  EXPECT_EQ(nlohmann::json::parse(*line)["connect"], "site.test:443");
}

TEST_F(HttpProxyTest, CurlsOwnProxyVariablesAreNotRead) {
  // Only the client's environment counts: the process's own variables would send the call to
  // a closed port (https_proxy) or around the proxy (no_proxy).
  setenv("https_proxy", "http://127.0.0.1:9", 1);
  // The overwrite flag 1 replaces any existing value. The process's own variables are set only to
  // show that the client ignores them.
  setenv("no_proxy", "*", 1);
  auto direct = client();
  Response answer = get(*direct, url("/status/200"));
  EXPECT_EQ(answer.status(), 200);
  // A tunnel must still go through the proxy named in the client's environment, despite the
  // process-wide no_proxy of "*".
  auto proxied = client({{"HTTPS_PROXY", proxy_url()}});
  Response tunnelled = get(*proxied, "https://site.test/status/200");
  EXPECT_EQ(tunnelled.status(), 200);
  // Cleared before the asserts below, so a failing check does not leave the variables set for
  // later tests.
  unsetenv("https_proxy");
  unsetenv("no_proxy");
  auto line = proxy_->next_line(std::chrono::seconds(10));
  ASSERT_TRUE(line);
  EXPECT_EQ(nlohmann::json::parse(*line)["connect"], "site.test:443");
}

}  // namespace
}  // namespace ov::http
