// The control server's replies, as real HTTP requests against a running server on loopback,
// with the in-memory hub answering.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <regex>
#include <string>

#include "control/endpoint.h"
#include "fake/control_fixture.h"

namespace ov {
namespace {

using nlohmann::json;
using testing::ControlTest;
using testing::HttpReply;
using testing::raw_request;
using testing::Relay;
using testing::TestConnection;
using testing::without;

// The id 7 here is what the refusals that name an id echo back, which is why several calls to
// expect_refusal pass 7. The body is 40 bytes long, which is 0x28, the chunk size written by hand
// in ChunkedBodiesAreRead.
const char kPing[] = R"({"jsonrpc":"2.0","id":7,"method":"ping"})";
// Every 401 is checked against this text byte for byte, escape included, so it must match the
// server's message exactly.
const char kTokenNeeded[] = "A valid token is needed (Authorization: Bearer \xE2\x80\xA6)";

// Compares the whole parsed body with one error object, so an extra or missing field fails the
// check, not only a wrong code. The id defaults to null, which is what every refusal gets unless a
// case passes an id. The cases that pass 7 are the ones whose reply carries kPing's id.
void expect_refusal(const HttpReply& reply, unsigned status, std::int64_t code,
                    const std::string& message, const json& id = nullptr) {
  // Inside this void helper, a failed ASSERT returns from the helper only, so a table-driven
  // caller goes on to its next case.
  ASSERT_TRUE(reply.received);
  EXPECT_EQ(reply.status, status);
  json body = reply.json();
  // The json equality ignores key order, so only the contents are compared. The raw body is
  // printed on a mismatch to show what came back.
  EXPECT_EQ(
      body,
      (json{{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", code}, {"message", message}}}}))
      << reply.body;
}

// Starts a fresh server for each test, so sessions, relays and the token never carry over from one
// test to the next.
class ControlEndpoint : public ControlTest {
 protected:
  void SetUp() override {
    // The base setup runs before start(), so what it prepares already exists when the server
    // begins to listen.
    ControlTest::SetUp();
    start();
  }
};

// Each case must be refused with its status, code and message. Afterwards no message may have
// reached the hub and no session may exist, so none of these checks may run after the relay.
TEST_F(ControlEndpoint, RefusalsBeforeTheSession) {
  // The server's own port as text, used to build Host and Origin values that differ from the good
  // ones in one respect only.
  const std::string p = std::to_string(port);
  // extra_name and extra_value are left empty when a case has no further reply header to check.
  struct Case {
    std::string what;
    std::string method;
    std::string target;
    std::vector<Header> headers;
    std::string body;
    unsigned status;
    std::int64_t code;
    std::string message;
    std::string extra_name = "";
    std::string extra_value = "";
  };
  // The full set of request fields that passes every check; each case changes or removes one of
  // them.
  const std::vector<Header> good = headers();
  // Builds on headers() with the given fields, so a case states only the field it changes.
  auto with = [&](std::vector<Header> extra) { return headers(std::move(extra)); };
  // Pairs of cases show which check wins. "/mcp?" without a token gets 401, but with the token it
  // gets 400, so the token is checked before the query. Allow depends on the path: "POST" for
  // /control and "POST, DELETE" for /mcp. The batch case holds kPing, yet its reply id is null.
  // 1e400, a NUL, a byte-order mark and 200 nested brackets are all parse errors.
  const Case cases[] = {
      {"no port in Host", "POST", "/control", with({{"Host", "localhost"}}), kPing, 403, -32000,
       "Forbidden host"},
      {"another port", "POST", "/control",
       with({{"Host", "127.0.0.1:" + std::to_string(port + 1)}}), kPing, 403, -32000,
       "Forbidden host"},
      {"no Host", "POST", "/control", without(good, "Host"), kPing, 403, -32000, "Forbidden host"},
      {"IPv6 literal", "POST", "/control", with({{"Host", "[::1]:" + p}}), kPing, 403, -32000,
       "Forbidden host"},
      {"trailing dot", "POST", "/control", with({{"Host", "localhost.:" + p}}), kPing, 403, -32000,
       "Forbidden host"},
      {"another name", "POST", "/control", with({{"Host", "evil.example:" + p}}), kPing, 403,
       -32000, "Forbidden host"},
      {"Origin null", "POST", "/control", with({{"Origin", "null"}}), kPing, 403, -32000,
       "Requests from web pages are refused"},
      {"Origin of the server", "POST", "/mcp", with({{"Origin", "http://127.0.0.1:" + p}}), kPing,
       403, -32000, "Requests from web pages are refused"},
      {"trailing slash", "POST", "/mcp/", good, kPing, 404, -32000, "Not found"},
      {"upper case", "POST", "/MCP", good, kPing, 404, -32000, "Not found"},
      {"percent-encoded", "POST", "/%6Dcp", good, kPing, 404, -32000, "Not found"},
      {"dot segments", "POST", "/x/../mcp", good, kPing, 404, -32000, "Not found"},
      {"absolute form", "POST", "http://127.0.0.1:" + p + "/mcp", good, kPing, 404, -32000,
       "Not found"},
      {"empty query, no token", "POST", "/mcp?", without(good, "Authorization"), kPing, 401, -32000,
       kTokenNeeded, "WWW-Authenticate", "Bearer realm=\"Orvane Veltrim\""},
      {"lower-case scheme", "POST", "/control", with({{"Authorization", "bearer " + token}}), kPing,
       401, -32000, kTokenNeeded, "WWW-Authenticate", "Bearer realm=\"Orvane Veltrim\""},
      {"one character more", "POST", "/control", with({{"Authorization", "Bearer " + token + "A"}}),
       kPing, 401, -32000, kTokenNeeded, "WWW-Authenticate", "Bearer realm=\"Orvane Veltrim\""},
      {"one character less", "POST", "/control",
       with({{"Authorization", "Bearer " + token.substr(1)}}), kPing, 401, -32000, kTokenNeeded,
       "WWW-Authenticate", "Bearer realm=\"Orvane Veltrim\""},
      {"empty token", "POST", "/control", with({{"Authorization", "Bearer "}}), kPing, 401, -32000,
       kTokenNeeded, "WWW-Authenticate", "Bearer realm=\"Orvane Veltrim\""},
      {"empty query", "POST", "/mcp?", good, kPing, 400, -32000, "No query strings"},
      {"a query", "POST", "/control?a=1", good, kPing, 400, -32000, "No query strings"},
      {"GET on /control", "GET", "/control", good, "", 405, -32000,
       "No event stream here: POST JSON-RPC messages", "Allow", "POST"},
      {"GET on /mcp", "GET", "/mcp", good, "", 405, -32000,
       "No event stream here: POST JSON-RPC messages", "Allow", "POST, DELETE"},
      {"DELETE on /control", "DELETE", "/control", good, "", 405, -32000, "POST only", "Allow",
       "POST"},
      {"PUT on /mcp", "PUT", "/mcp", good, kPing, 405, -32000, "POST only", "Allow",
       "POST, DELETE"},
      {"DELETE of an unknown session", "DELETE", "/mcp",
       with({{"Mcp-Session-Id", std::string(32, 'a')}}), "", 404, -32000, "No such session"},
      {"DELETE without a session", "DELETE", "/mcp", good, "", 404, -32000, "No such session"},
      {"no content type", "POST", "/control", without(good, "Content-Type"), kPing, 415, -32000,
       "Content-Type must be application/json"},
      {"json-patch", "POST", "/control", with({{"Content-Type", "application/json-patch+json"}}),
       kPing, 415, -32000, "Content-Type must be application/json"},
      {"text/json", "POST", "/control", with({{"Content-Type", "text/json"}}), kPing, 415, -32000,
       "Content-Type must be application/json"},
      {"not JSON", "POST", "/control", good, "{", 400, -32700, "Parse error"},
      {"empty body", "POST", "/control", good, "", 400, -32700, "Parse error"},
      {"trailing text", "POST", "/control", good, "{} {}", 400, -32700, "Parse error"},
      {"a NUL and more text", "POST", "/control", good, kPing + std::string("\0{\"id\":8}", 9), 400,
       -32700, "Parse error"},
      {"a number out of range", "POST", "/control", good, R"({"id":1e400,"method":"ping"})", 400,
       -32700, "Parse error"},
      {"a NUL at the end", "POST", "/control", good, kPing + std::string(1, '\0'), 400, -32700,
       "Parse error"},
      {"a NUL inside a string", "POST", "/control", good, std::string("{\"method\":\"a\0b\"}", 16),
       400, -32700, "Parse error"},
      {"invalid UTF-8", "POST", "/control", good, "{\"a\":\"\xFF\"}", 400, -32700, "Parse error"},
      {"byte-order mark", "POST", "/control", good, "\xEF\xBB\xBF{}", 400, -32700, "Parse error"},
      {"too deep", "POST", "/control", good,
       "{\"a\":" + std::string(200, '[') + std::string(200, ']') + "}", 400, -32700, "Parse error"},
      {"empty batch", "POST", "/control", good, "[]", 400, -32600, "Batches are not supported"},
      {"batch", "POST", "/mcp", good, std::string("[") + kPing + "]", 400, -32600,
       "Batches are not supported"},
      {"a string", "POST", "/control", good, "\"ping\"", 400, -32600, "Invalid request"},
      {"a number", "POST", "/control", good, "7", 400, -32600, "Invalid request"},
      {"null", "POST", "/control", good, "null", 400, -32600, "Invalid request"},
  };
  // SCOPED_TRACE labels every failure in this iteration with the case's name.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto reply = send(c.method, c.target, c.headers, c.body);
    expect_refusal(reply, c.status, c.code, c.message);
    // A case with no extra header name checks the status and body only.
    if (!c.extra_name.empty()) {
      EXPECT_EQ(reply.header(c.extra_name), c.extra_value);
    }
  }
  // relays() lists what reached the hub. It must be empty after all of these cases, not just after
  // the last one.
  EXPECT_TRUE(hub->relays().empty());
  // The sessions map is read directly, holding the server's session_mutex for the rest of the
  // test.
  std::lock_guard lock(ctl->server->session_mutex);
  EXPECT_TRUE(ctl->server->sessions.empty());
}

// Inputs that look unusual but must pass every check. Each one is a plain ping to /control and
// must get 200, with "ping" as result.method.
TEST_F(ControlEndpoint, WhatPassesTheChecks) {
  const std::string p = std::to_string(port);
  // With the length the request has 100 fields, the most a header may have.
  std::vector<Header> hundred_fields = headers();
  // headers() supplies Host, Authorization and Content-Type. Together with 96 fillers and the
  // Content-Length that makes 3 + 96 + 1 = 100 fields. The 101-field case in
  // FramingThatCanBeReadTwoWaysIsRefused gets 431.
  for (int i = 0; i < 96; ++i) hundred_fields.emplace_back("X-Fill-" + std::to_string(i), "v");
  struct Case {
    std::string what;
    std::string method;
    std::vector<Header> headers;
  } cases[] = {
      {"Host in capitals", "POST", headers({{"Host", "LOCALHOST:" + p}})},
      {"localhost", "POST", headers({{"Host", "localhost:" + p}})},
      {"content type with parameters", "POST",
       headers({{"Content-Type", "Application/JSON; charset=utf-8"}})},
      {"content type with a blank", "POST", headers({{"Content-Type", "application/json "}})},
      {"method in lower case", "post", headers()},
      {"100 header fields", "POST", hundred_fields},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto reply = send(c.method, "/control", c.headers, kPing);
    // ASSERT stops the test at the first case that is not accepted, because indexing result in the
    // reply would be meaningless after that.
    ASSERT_EQ(reply.status, 200u) << reply.body;
    EXPECT_EQ(reply.json()["result"]["method"], "ping");
  }
}

// HEAD gets the same 405 and Allow as the other methods on /mcp, but the reply carries no body at
// all, not even the JSON-RPC error.
TEST_F(ControlEndpoint, HeadIsRefusedWithoutABody) {
  auto reply = send("HEAD", "/mcp", headers());
  EXPECT_EQ(reply.status, 405u);
  EXPECT_EQ(reply.header("Allow"), "POST, DELETE");
  EXPECT_TRUE(reply.body.empty());
}

TEST_F(ControlEndpoint, ReplyHeadersComeInTheirOrder) {
  // initialize() gives back the session id that later /mcp requests must send.
  const std::string session = initialize();
  auto reply = post("/mcp", kPing, {{"Mcp-Session-Id", session}});
  ASSERT_TRUE(reply.received);
  ASSERT_EQ(reply.status, 200u) << reply.body;
  auto names = reply.header_names();
  // Only the first names are pinned. Any fields after them may come in any order.
  ASSERT_GE(names.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(names.begin(), names.begin() + 4),
            (std::vector<std::string>{"Cache-Control", "X-Content-Type-Options", "Content-Type",
                                      "Mcp-Session-Id"}));
  EXPECT_EQ(reply.header("Cache-Control"), "no-store");
  EXPECT_EQ(reply.header("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(reply.header("Content-Type"), "application/json");

  // "[]" to /control is a refusal (400, batches), used to show that refusals begin with the same
  // three fields. They lack Mcp-Session-Id.
  auto refused = post("/control", "[]");
  ASSERT_TRUE(refused.received);
  names = refused.header_names();
  ASSERT_GE(names.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(names.begin(), names.begin() + 3),
            (std::vector<std::string>{"Cache-Control", "X-Content-Type-Options", "Content-Type"}));
}

TEST_F(ControlEndpoint, BodyLimitIsFourMebibytes) {
  // "{}" plus kControlBodyLimit - 2 blanks is exactly kControlBodyLimit bytes, the largest body
  // allowed. It carries no id, and it is answered with 202.
  std::string fits = "{}" + std::string(kControlBodyLimit - 2, ' ');
  auto accepted = post("/control", fits);
  EXPECT_EQ(accepted.status, 202u);

  // One byte more is refused before the token is looked at, and the connection ends.
  std::string over = fits + " ";
  // A raw connection sends only Host, with no token and no Content-Type, so the 413 shows that the
  // size is judged before either of them.
  TestConnection connection(port);
  auto reply = connection.exchange(
      raw_request("POST", "/control", {{"Host", "127.0.0.1:" + std::to_string(port)}}, over));
  expect_refusal(reply, 413, -32000, "Too large");
  // The server announces and carries out the close, so no further request can follow on this
  // connection.
  EXPECT_EQ(reply.header("Connection"), "close");
  EXPECT_TRUE(connection.closed_by_server());
}

// A chunked body is found too large only while it is read, so only with the token.
// The checks up to the token answer on the header alone: a body that never comes is not
// waited for, nothing of it is kept, and the connection closes after the answer.
TEST_F(ControlEndpoint, TheChecksUpToTheTokenAnswerBeforeTheBody) {
  // Pieces of raw request heads. No case sends any body bytes after its head.
  const std::string p = std::to_string(port);
  const std::string host = "Host: 127.0.0.1:" + p + "\r\n";
  // Announces a 1048576-byte body that never follows, so a reply can only come if the server
  // answers on the head alone.
  const std::string rest = "Content-Type: application/json\r\nContent-Length: 1048576\r\n\r\n";
  const std::string authorization = "Authorization: Bearer " + token + "\r\n";
  struct Case {
    std::string what;
    std::string head;
    unsigned status;
    std::string message;
  } cases[] = {
      {"a length over the limit",
       "POST /control HTTP/1.1\r\n" + host + "Content-Length: 4194305\r\n\r\n", 413, "Too large"},
      {"another host", "POST /control HTTP/1.1\r\nHost: evil.example\r\n" + authorization + rest,
       403, "Forbidden host"},
      {"an Origin", "POST /control HTTP/1.1\r\n" + host + authorization + "Origin: null\r\n" + rest,
       403, "Requests from web pages are refused"},
      {"another path", "POST /other HTTP/1.1\r\n" + host + authorization + rest, 404, "Not found"},
      {"no token", "POST /mcp HTTP/1.1\r\n" + host + rest, 401, kTokenNeeded},
      {"a wrong token", "POST /mcp HTTP/1.1\r\n" + host + "Authorization: Bearer x\r\n" + rest, 401,
       kTokenNeeded},
      {"a chunked body without the token",
       "POST /control HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n", 401,
       kTokenNeeded},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case gets its own connection with a 10-second limit, because the server closes each one
    // after its answer.
    TestConnection connection(port, std::chrono::seconds(10));
    auto reply = connection.exchange(c.head);
    // Every one of these refusals has the id null, since no body was read.
    expect_refusal(reply, c.status, -32000, c.message);
    EXPECT_EQ(reply.header("Connection"), "close");
    EXPECT_TRUE(connection.closed_by_server());
  }
  // None of the heads, including those with a valid token, leads to a relay.
  EXPECT_TRUE(hub->relays().empty());
}

TEST_F(ControlEndpoint, ChunkedBodyOverTheLimitIsRefusedWithoutBufferingIt) {
  TestConnection connection(port);
  // Sends the head with a valid token, so the server goes on to read the chunks and must count
  // their size as they come.
  std::string head = "POST /control HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                     "\r\nAuthorization: Bearer " + token +
                     "\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n";
  ASSERT_TRUE(connection.send(head));
  // "100000" in hex is 1048576, so each chunk is one mebibyte of blanks. Four of them reach the
  // limit, and the fifth goes past it.
  const std::string chunk = "100000\r\n" + std::string(0x100000, ' ') + "\r\n";
  // Sends up to 64 MiB, but the server answers once the fifth MiB began.
  for (int i = 0; i < 64 && connection.send(chunk); ++i) {
  }
  // The reply may already have arrived while the chunks were still being sent. The refusal is read
  // once the sending stops.
  auto reply = connection.read_reply();
  expect_refusal(reply, 413, -32000, "Too large");
}

TEST_F(ControlEndpoint, ExpectContinueGetsTheInterimReplyFirst) {
  TestConnection connection(port);
  auto request = raw_request("POST", "/control", headers({{"Expect", "100-continue"}}), kPing);
  // The index just past the blank line that ends the head. The body is held back until the interim
  // reply has come.
  auto split = request.find("\r\n\r\n") + 4;
  ASSERT_TRUE(connection.send(request.substr(0, split)));
  // 100 must come before any body byte is sent, and the final 200 only after the body arrives.
  EXPECT_EQ(connection.read_reply().status, 100u);
  ASSERT_TRUE(connection.send(request.substr(split)));
  EXPECT_EQ(connection.read_reply().status, 200u);
}

TEST_F(ControlEndpoint, ExpectContinueWithATooLargeBodyIsRefusedAtOnce) {
  TestConnection connection(port);
  // 1073741824 is 1024³ bytes. The announced length alone gets 413, with no 100 Continue first and
  // no token in the head.
  std::string head = "POST /control HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                     "\r\nExpect: 100-continue\r\nContent-Length: 1073741824\r\n\r\n";
  ASSERT_TRUE(connection.send(head));
  expect_refusal(connection.read_reply(), 413, -32000, "Too large");
}

// Five requests go over one connection, each with its own id. A 200 with the same id shows that
// each request was framed on its own.
TEST_F(ControlEndpoint, KeepAliveCarriesSeveralRequests) {
  TestConnection connection(port);
  for (int i = 0; i < 5; ++i) {
    std::string body = R"({"jsonrpc":"2.0","method":"ping","id":)" + std::to_string(i) + "}";
    auto reply = connection.exchange(raw_request("POST", "/control", headers(), body));
    ASSERT_EQ(reply.status, 200u);
    EXPECT_EQ(reply.json()["id"], i);
  }
}

TEST_F(ControlEndpoint, McpSessionLife) {
  // Without a session id the body is still parsed, so this refusal carries kPing's id 7.
  expect_refusal(post("/mcp", kPing), 400, -32000, "Mcp-Session-Id is required (initialize first)",
                 7);
  // An id that was never issued gets the same 404 text as one that has ended, so the two cannot be
  // told apart from the reply.
  expect_refusal(post("/mcp", kPing, {{"Mcp-Session-Id", std::string(32, '0')}}), 404, -32000,
                 "This session has ended; initialize again", 7);

  const std::string session = initialize();
  // A session id is 32 lower-case hex characters, the same form as the 32 zeros or 'a's used for
  // unknown ids.
  EXPECT_TRUE(std::regex_match(session, std::regex("[0-9a-f]{32}")));
  ASSERT_TRUE(hub->wait_relays(1));
  // The relay carries the session id as its session_key, so the hub can tell which session sent
  // each message.
  EXPECT_EQ(hub->relays().back().session_key, session);

  auto reply = post("/mcp", kPing, {{"Mcp-Session-Id", session}});
  EXPECT_EQ(reply.status, 200u);
  EXPECT_EQ(reply.header("Mcp-Session-Id"), session);
  EXPECT_EQ(reply.json()["result"]["session"], session);

  // A session id sent with initialize is ignored: a new one is made.
  auto again = post("/mcp", R"({"jsonrpc":"2.0","id":2,"method":"initialize"})",
                    {{"Mcp-Session-Id", session}});
  // value_or(session) makes a missing header count as the old id, so a reply without
  // Mcp-Session-Id also fails this check.
  EXPECT_NE(again.header("Mcp-Session-Id").value_or(session), session);

  auto deleted = send("DELETE", "/mcp", headers({{"Mcp-Session-Id", session}}));
  // DELETE ends the session with 204 and an empty body. A second DELETE of the same id then gets
  // the 404 refusal.
  EXPECT_EQ(deleted.status, 204u);
  EXPECT_TRUE(deleted.body.empty());
  expect_refusal(send("DELETE", "/mcp", headers({{"Mcp-Session-Id", session}})), 404, -32000,
                 "No such session");
  expect_refusal(post("/mcp", kPing, {{"Mcp-Session-Id", session}}), 404, -32000,
                 "This session has ended; initialize again", 7);
}

// What the page answers to initialize decides whether the new session is kept. A result keeps it.
// An error with an integer code ends it, but one whose code is -32600.0 passes through unchanged
// and keeps it. A null answer becomes -32603 "No answer" and keeps it, while no answer at all
// becomes -32603 "Internal error" and ends it. Every case still gets 200 and a session header.
TEST_F(ControlEndpoint, InitializeOutcomesAndTheSessionTheyLeave) {
  struct Case {
    std::string what;
    std::optional<std::string> answer;  // nothing: the page does not answer
    unsigned status;
    std::optional<std::int64_t> error_code;
    bool session_stays;
  } cases[] = {
      {"a result", R"({"jsonrpc":"2.0","id":1,"result":{}})", 200, std::nullopt, true},
      {"an error", R"({"jsonrpc":"2.0","id":1,"error":{"code":-32600,"message":"no"}})", 200,
       -32600, false},
      {"a fractional code", R"({"jsonrpc":"2.0","id":1,"error":{"code":-32600.0,"message":"no"}})",
       200, std::nullopt, true},
      {"null", "null", 200, -32603, true},
      {"no answer", std::nullopt, 200, -32603, false},
  };
  // Set once for all the cases, including the one where the page never replies.
  ctl->relay_wait = std::chrono::milliseconds(300);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The policy captures the case by reference. That is valid because cases outlives every
    // request made in the loop.
    hub->set_policy([&c](testing::FakeHub& page, const Relay& relay) {
      if (c.answer) page.reply(relay.id, *c.answer);
    });
    auto reply = post("/mcp", R"({"jsonrpc":"2.0","id":1,"method":"initialize"})");
    EXPECT_EQ(reply.status, c.status);
    auto session = reply.header("Mcp-Session-Id");
    ASSERT_TRUE(session);
    auto body = reply.json();
    if (c.error_code) {
      EXPECT_EQ(body["error"]["code"], *c.error_code) << reply.body;
      EXPECT_EQ(body["id"], 1);
    } else {
      // Only the "a result" and "a fractional code" cases reach this branch, and both have an
      // answer, so dereferencing it is valid.
      EXPECT_EQ(body, json::parse(*c.answer));
    }
    if (c.what == "null") {
      EXPECT_EQ(body["error"]["message"], "No answer");
    }
    if (c.what == "no answer") {
      EXPECT_EQ(body["error"]["message"], "Internal error");
    }
    // The guard lives for one iteration only, so the lock is released before the next case posts.
    std::lock_guard lock(ctl->server->session_mutex);
    EXPECT_EQ(ctl->server->sessions.contains(*session), c.session_stays);
  }
}

// The page answers "bye" with error -32002 and echoes everything else. An /mcp session ended this
// way is gone until a new initialize, while a /control key is only dropped and comes back with its
// next request.
TEST_F(ControlEndpoint, CodeMinus32002EndsTheSessionOnBothPaths) {
  hub->set_policy([](testing::FakeHub& page, const Relay& relay) {
    if (relay.message["method"] == "bye") {
      page.reply(relay.id, R"({"jsonrpc":"2.0","id":3,"error":{"code":-32002,"message":"gone"}})");
    } else {
      page.reply(relay.id, testing::FakeHub::echo(relay).dump());
    }
  });
  const char kBye[] = R"({"jsonrpc":"2.0","id":3,"method":"bye"})";
  const std::string session = initialize();
  auto ended = post("/mcp", kBye, {{"Mcp-Session-Id", session}});
  EXPECT_EQ(ended.status, 200u);
  EXPECT_EQ(ended.json()["error"]["code"], -32002);
  expect_refusal(post("/mcp", kPing, {{"Mcp-Session-Id", session}}), 404, -32000,
                 "This session has ended; initialize again", 7);

  // The reply is not checked. Only the key's removal from the map matters here.
  post("/control", kBye, {{"X-Orvane-Session", "tool"}});
  {
    std::lock_guard lock(ctl->server->session_mutex);
    EXPECT_FALSE(ctl->server->sessions.contains("control:tool"));
  }
  // No initialize is needed for a control key: the next request alone puts "control:tool" back.
  EXPECT_EQ(post("/control", kPing, {{"X-Orvane-Session", "tool"}}).status, 200u);
  std::lock_guard lock(ctl->server->session_mutex);
  EXPECT_TRUE(ctl->server->sessions.contains("control:tool"));
}

// The key comes from the header. Characters outside letters, digits, '_' and '-' are dropped ("my
// tool!" becomes "mytool"). An empty, absent or all-dropped value gives "control". A 100-character
// value is cut to 64. /control replies never carry Mcp-Session-Id.
TEST_F(ControlEndpoint, ControlKeysComeFromTheSessionHeader) {
  struct Case {
    std::optional<std::string> header;
    std::string key;
  } cases[] = {
      {"my tool!", "control:mytool"},
      {"!!!", "control:control"},
      {"", "control:control"},
      {std::nullopt, "control:control"},
      {std::string(100, 'x'), "control:" + std::string(64, 'x')},
      {"a_b-C9", "control:a_b-C9"},
  };
  for (const auto& c : cases) {
    std::vector<Header> extra;
    if (c.header) extra.emplace_back("X-Orvane-Session", *c.header);
    auto reply = post("/control", kPing, extra);
    ASSERT_EQ(reply.status, 200u);
    EXPECT_EQ(reply.json()["result"]["session"], c.key) << c.header.value_or("(none)");
    EXPECT_FALSE(reply.header("Mcp-Session-Id"));
  }
}

// A notification (no id) and a response (a result) get 202 with no body. An id of null with a
// method still counts as a request and gets 200.
TEST_F(ControlEndpoint, NotificationsAndResponsesGet202AfterTheRelay) {
  struct Case {
    std::string body;
    unsigned status;
  } cases[] = {
      {R"({"jsonrpc":"2.0","method":"notifications/initialized"})", 202},
      {R"({"jsonrpc":"2.0","id":5,"result":{}})", 202},
      {R"({"jsonrpc":"2.0","id":null,"method":"ping"})", 200},
  };
  for (const auto& c : cases) {
    // The count before each post, so exactly one new relay per message can be checked.
    auto before = hub->relays().size();
    auto reply = post("/control", c.body);
    EXPECT_EQ(reply.status, c.status) << c.body;
    if (c.status == 202) {
      EXPECT_TRUE(reply.body.empty());
    }
    // Every message reaches the hub before the reply is written.
    EXPECT_EQ(hub->relays().size(), before + 1);
  }
}

TEST_F(ControlEndpoint, TheHubGetsTheMessageWithSortedKeys) {
  // The keys are out of order at both levels, and params holds an array of objects.
  post("/control", R"({"method":"x","id":1,"params":{"b":1,"a":[{"d":0,"c":0}]},"jsonrpc":"2.0"})");
  ASSERT_TRUE(hub->wait_relays(1));
  // The hub receives the message rewritten with the keys sorted at every depth, including inside
  // the array, while the array's own order is kept.
  EXPECT_EQ(hub->relays().back().message_text,
            R"({"id":1,"jsonrpc":"2.0","method":"x","params":{"a":[{"c":0,"d":0}],"b":1}})");
}

TEST_F(ControlEndpoint, InitializeEvictsTheLeastRecentlyUsedEntry) {
  // 40 control keys: each initialize removes one entry and adds its own.
  for (int i = 0; i < 40; ++i) {
    // Forty distinct control keys, k0 to k39, each made by one ping.
    ASSERT_EQ(post("/control", kPing, {{"X-Orvane-Session", "k" + std::to_string(i)}}).status,
              200u);
  }
  // k0 is used again, so k1 is now the least recently used.
  post("/control", kPing, {{"X-Orvane-Session", "k0"}});
  // This initialize evicts k1, the least recently used, and adds its own session, so the map stays
  // at 40 entries.
  const std::string session = initialize();
  {
    std::lock_guard lock(ctl->server->session_mutex);
    EXPECT_EQ(ctl->server->sessions.size(), 40u);
    EXPECT_TRUE(ctl->server->sessions.contains("control:k0"));
    EXPECT_FALSE(ctl->server->sessions.contains("control:k1"));
    EXPECT_TRUE(ctl->server->sessions.contains(session));
  }
  // A second initialize must evict the next oldest, k2, again keeping 40 entries.
  initialize();
  std::lock_guard lock(ctl->server->session_mutex);
  EXPECT_EQ(ctl->server->sessions.size(), 40u);
  EXPECT_FALSE(ctl->server->sessions.contains("control:k2"));
}

// With 32 /mcp sessions, a 33rd initialize removes the one least recently used. The total stays at
// 32.
TEST_F(ControlEndpoint, AtThirtyTwoSessionsTheOldestMcpSessionGoes) {
  std::vector<std::string> sessions;
  for (int i = 0; i < 32; ++i) sessions.push_back(initialize());
  // Using the first keeps it; the second is then the oldest.
  EXPECT_EQ(post("/mcp", kPing, {{"Mcp-Session-Id", sessions[0]}}).status, 200u);
  initialize();
  EXPECT_EQ(post("/mcp", kPing, {{"Mcp-Session-Id", sessions[0]}}).status, 200u);
  expect_refusal(post("/mcp", kPing, {{"Mcp-Session-Id", sessions[1]}}), 404, -32000,
                 "This session has ended; initialize again", 7);
  std::lock_guard lock(ctl->server->session_mutex);
  EXPECT_EQ(ctl->server->sessions.size(), 32u);
}

TEST_F(ControlEndpoint, NewTokenLocksTheOldOneOutAndEndsEverySession) {
  const std::string session = initialize();
  post("/control", kPing);
  // The hub's call returns the fresh token as JSON text, which is parsed to a plain string.
  auto answer = hub->call("main", "ov_control_new_token");
  ASSERT_TRUE(answer.json);
  const std::string fresh = json::parse(*answer.json).get<std::string>();
  EXPECT_NE(fresh, token);
  // The old token is refused with 401 even with a session id that was valid a moment ago.
  expect_refusal(post("/mcp", kPing, {{"Mcp-Session-Id", session}}), 401, -32000, kTokenNeeded);
  // The fixture's token field feeds the Authorization of every later request, so this switches the
  // test to the fresh token.
  token = fresh;
  // With the new token the request passes the token check, which shows that the session itself has
  // ended too.
  expect_refusal(post("/mcp", kPing, {{"Mcp-Session-Id", session}}), 404, -32000,
                 "This session has ended; initialize again", 7);
  std::lock_guard lock(ctl->server->session_mutex);
  // Empty means the control key made by the ping at the start has ended as well, not only the /mcp
  // session.
  EXPECT_TRUE(ctl->server->sessions.empty());
}

// The drop call answers true only when an entry was removed. Dropping the same session twice gives
// true then false, and an id that never existed gives false.
TEST_F(ControlEndpoint, DropSessionEndsOneEntry) {
  const std::string session = initialize();
  post("/control", kPing, {{"X-Orvane-Session", "tool"}});
  struct Case {
    std::string id;
    std::string result;
  } cases[] = {
      {session, "true"},
      {session, "false"},
      {"control:tool", "true"},
      {"nobody", "false"},
  };
  for (const auto& c : cases) {
    auto answer = hub->call("main", "ov_control_drop_session", json{{"id", c.id}}.dump());
    // answer.json holds the answer as JSON text, so it is compared with the literal text "true" or
    // "false".
    EXPECT_EQ(answer.json, c.result) << c.id;
  }
  expect_refusal(post("/mcp", kPing, {{"Mcp-Session-Id", session}}), 404, -32000,
                 "This session has ended; initialize again", 7);
}

// Framing faults get a bare 400 with an empty body, not a JSON-RPC error, and nothing is relayed.
TEST_F(ControlEndpoint, MalformedRequestsDoNotReachTheHub) {
  struct Case {
    std::string what;
    std::string bytes;
    unsigned status;
  } cases[] = {
      {"no request line", "\r\n\r\n", 400},
      {"both lengths",
       "POST /control HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n"
       "Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TestConnection connection(port);
    auto reply = connection.exchange(c.bytes);
    ASSERT_TRUE(reply.received);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_TRUE(reply.body.empty());
  }
  EXPECT_TRUE(hub->relays().empty());
}

// Requests whose framing a server and a proxy in front of it could read in two ways: each is
// refused, and what its body holds, a whole second request, never runs.
TEST_F(ControlEndpoint, FramingThatCanBeReadTwoWaysIsRefused) {
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  // The three fields that pass the checks, given as raw text so each case can add a conflicting
  // line after them.
  const std::string fields =
      host + "Authorization: Bearer " + token + "\r\nContent-Type: application/json\r\n";
  // A complete valid request with the method "smuggled". If any case's body were read as a second
  // request, the hub would record it.
  const std::string smuggled =
      raw_request("POST", "/control", headers(), R"({"jsonrpc":"2.0","id":9,"method":"smuggled"})");
  // Frames a body as one chunk, with its size in lower-case hex (40 bytes gives "28"), followed by
  // the last chunk and the end.
  auto chunked = [](const std::string& body) {
    char size[16];
    std::snprintf(size, sizeof size, "%zx", body.size());
    return std::string(size) + "\r\n" + body + "\r\n0\r\n\r\n";
  };
  const std::string ping_chunked = chunked(kPing);
  const std::string ping_length =
      "Content-Length: " + std::to_string(std::strlen(kPing)) + "\r\n\r\n" + kPing;
  // 5000000 is over the four-mebibyte limit. The cases that add it still get 400, so the
  // conflicting fields are judged before the size.
  const std::string over_the_limit = "Content-Length: 5000000\r\n\r\n";
  // Like chunked, but puts the given trailer fields between the last chunk and the final blank
  // line.
  auto with_trailer = [](const std::string& body, const std::string& trailer) {
    char size[16];
    std::snprintf(size, sizeof size, "%zx", body.size());
    return std::string(size) + "\r\n" + body + "\r\n0\r\n" + trailer + "\r\n";
  };
  std::string many_fields;
  // 97 fields, plus the 3 in fields and the Content-Length, make 101, one more than the 100
  // accepted in WhatPassesTheChecks.
  for (int i = 0; i < 97; ++i) many_fields += "a:b\r\n";
  struct Case {
    std::string what;
    std::string bytes;
    // Most cases expect a bare 400. The trailer-only case gets 403 with a body, because Host,
    // token and type count only in the head.
    unsigned status = 400;
    bool empty = true;
  } cases[] = {
      {"two Authorization lines", "POST /control HTTP/1.1\r\n" + fields + "Authorization: Bearer " +
                                      token + "\r\n" + ping_length},
      {"a second Authorization of another token",
       "POST /control HTTP/1.1\r\n" + fields + "Authorization: Bearer x\r\n" + ping_length},
      {"a trailer after a chunked body", "POST /control HTTP/1.1\r\n" + fields +
                                             "Transfer-Encoding: chunked\r\n\r\n" +
                                             with_trailer(kPing, "X-After: 1\r\n") + smuggled},
      {"a Host in the trailer", "POST /control HTTP/1.1\r\n" + fields +
                                    "Transfer-Encoding: chunked\r\n\r\n" +
                                    with_trailer(kPing, "Host: evil.example\r\n") + smuggled},
      {"Host, token and type only in the trailer",
       "POST /control HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n" +
           with_trailer(kPing, fields) + smuggled,
       403, false},
      {"two Host lines and a length over the limit",
       "POST /control HTTP/1.1\r\n" + fields + host + over_the_limit},
      {"gzip and a length over the limit",
       "POST /control HTTP/1.1\r\n" + fields + "Transfer-Encoding: gzip\r\n" + over_the_limit},
      {"a chunk size that is no number", "POST /control HTTP/1.1\r\n" + fields +
                                             "Transfer-Encoding: chunked\r\n\r\nzz\r\n" + kPing +
                                             "\r\n0\r\n\r\n"},
      {"a chunk size past 64 bits", "POST /control HTTP/1.1\r\n" + fields +
                                        "Transfer-Encoding: chunked\r\n\r\n1ffffffffffffffff\r\n" +
                                        kPing + "\r\n0\r\n\r\n"},
      {"101 header fields", "POST /control HTTP/1.1\r\n" + fields + many_fields + ping_length, 431},
      {"chunked, identity", "POST /control HTTP/1.1\r\n" + fields +
                                "Transfer-Encoding: chunked, identity\r\n\r\n" + smuggled},
      {"identity",
       "POST /control HTTP/1.1\r\n" + fields + "Transfer-Encoding: identity\r\n\r\n" + smuggled},
      {"gzip, chunked", "POST /control HTTP/1.1\r\n" + fields +
                            "Transfer-Encoding: gzip, chunked\r\n\r\n" + ping_chunked + smuggled},
      {"chunked, chunked", "POST /control HTTP/1.1\r\n" + fields +
                               "Transfer-Encoding: chunked, chunked\r\n\r\n" + ping_chunked +
                               smuggled},
      {"chunked on two lines",
       "POST /control HTTP/1.1\r\n" + fields +
           "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n" + ping_chunked +
           smuggled},
      {"chunked then identity on two lines",
       "POST /control HTTP/1.1\r\n" + fields +
           "Transfer-Encoding: chunked\r\nTransfer-Encoding: identity\r\n\r\n" + smuggled},
      {"empty Transfer-Encoding",
       "POST /control HTTP/1.1\r\n" + fields + "Transfer-Encoding: \r\n\r\n" + smuggled},
      {"Transfer-Encoding in HTTP/1.0", "POST /control HTTP/1.0\r\n" + fields +
                                            "Transfer-Encoding: chunked\r\n\r\n" + ping_chunked +
                                            smuggled},
      {"chunked with a Content-Length",
       "POST /control HTTP/1.1\r\n" + fields +
           "Content-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n" + ping_chunked + smuggled},
      {"two Host lines", "POST /control HTTP/1.1\r\n" + fields + host + "Content-Length: " +
                             std::to_string(std::strlen(kPing)) + "\r\n\r\n" + kPing},
      {"a second Host of another site",
       "POST /control HTTP/1.1\r\n" + fields + "Host: evil.example\r\nContent-Length: " +
           std::to_string(std::strlen(kPing)) + "\r\n\r\n" + kPing},
      {"two lengths that differ", "POST /control HTTP/1.1\r\n" + fields +
                                      "Content-Length: 0\r\nContent-Length: " +
                                      std::to_string(smuggled.size()) + "\r\n\r\n" + smuggled},
      {"a blank before the colon", "POST /control HTTP/1.1\r\n" + fields +
                                       "Transfer-Encoding : chunked\r\n\r\n" + ping_chunked +
                                       smuggled},
      {"a folded Transfer-Encoding", "POST /control HTTP/1.1\r\n" + fields +
                                         "Transfer-Encoding: identity\r\n chunked\r\n\r\n" +
                                         ping_chunked + smuggled},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new connection per case, since the server closes each one after the refusal.
    TestConnection connection(port, std::chrono::seconds(10));
    auto reply = connection.exchange(c.bytes);
    ASSERT_TRUE(reply.received);
    EXPECT_EQ(reply.status, c.status);
    // Checks that the body is empty or not as the case expects. The refusals that carry a body are
    // JSON-RPC errors.
    EXPECT_EQ(reply.body.empty(), c.empty) << reply.body;
    EXPECT_TRUE(connection.closed_by_server());
  }
  // None of them, nor anything hidden in them, reached the hub.
  for (const auto& relay : hub->relays()) ADD_FAILURE() << "relayed: " << relay.message_text;
}

// Correctly framed chunked bodies are read in full, and the connection stays usable afterwards.
TEST_F(ControlEndpoint, ChunkedBodiesAreRead) {
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  const std::string fields =
      host + "Authorization: Bearer " + token + "\r\nContent-Type: application/json\r\n";
  const std::string body = kPing;
  struct Case {
    std::string what;
    std::string coding;
    // 28 is the whole 40-byte kPing. The split is 5 bytes and 0x23 = 35 bytes, which adds up to
    // the same 40.
    std::string chunks;
  } cases[] = {
      {"one chunk", "chunked", "28\r\n" + body + "\r\n0\r\n\r\n"},
      {"two chunks", "chunked",
       "5\r\n" + body.substr(0, 5) + "\r\n23\r\n" + body.substr(5) + "\r\n0\r\n\r\n"},
      {"the coding in capitals", "Chunked", "28\r\n" + body + "\r\n0\r\n\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TestConnection connection(port, std::chrono::seconds(10));
    auto reply = connection.exchange("POST /control HTTP/1.1\r\n" + fields +
                                     "Transfer-Encoding: " + c.coding + "\r\n\r\n" + c.chunks);
    ASSERT_EQ(reply.status, 200u) << reply.body;
    // The id 7 comes from kPing, so the chunks were put back together into the whole body.
    EXPECT_EQ(reply.json()["id"], 7);
    // The connection goes on to the next request.
    EXPECT_EQ(connection.exchange(raw_request("POST", "/control", headers(), kPing)).status, 200u);
  }
}

}  // namespace
}  // namespace ov
