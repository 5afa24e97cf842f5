// The HTTP server's table of connections when it is full, on loopback: which connection makes
// room, what becomes of the request of a connection closed for room, how long the queue can
// grow, and how connections of other users are kept from the own user's room and time. Here
// connections from 127.0.0.2 play those of another user.
#include "platform/http_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <future>
#include <memory>
#include <string>
#include <vector>

#include "fake/http_client.h"
#include "platform/posix/tcp_listener.h"

namespace ov {
namespace {

using testing::HttpReply;
using testing::raw_request;
using testing::TestConnection;

constexpr uid_t kOwnUser = 1000;
constexpr uid_t kOtherUser = 1001;
const char kOtherUsersAddress[] = "127.0.0.2";

// Connections from 127.0.0.2 belong to another user, all others to the own one.
std::optional<uid_t> owner_by_address(int fd) {
  sockaddr_in peer{};
  socklen_t length = sizeof peer;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0) return std::nullopt;
  return ntohl(peer.sin_addr.s_addr) == 0x7F000002 ? kOtherUser : kOwnUser;
}

class HttpServerTable : public ::testing::Test {
 protected:
  // A server of `connections` places, `others` of them for other users, where a request is
  // shielded when it has `X-Shield`.
  void start(std::size_t connections, std::size_t others = 64,
             std::function<std::optional<HttpResponse>(const HttpRequest&)> screen = nullptr) {
    auto listener = listen_on_loopback(0, 128);
    ASSERT_TRUE(listener);
    HttpServerLimits limits;
    limits.max_connections = connections;
    limits.max_other_connections = others;
    limits.peer_owner = owner_by_address;
    limits.own_uid = kOwnUser;
    limits.screen = std::move(screen);
    // Only room closes connections here.
    limits.header_timeout = std::chrono::minutes(2);
    limits.shielded = [](const HttpRequest& request) {
      for (const auto& [name, value] : request.headers) {
        if (name == "X-Shield") return true;
      }
      return false;
    };
    server = HttpServer::start(*listener, std::move(limits));
    ASSERT_TRUE(server);
  }

  // The next item of the queue, or the stop signal when nothing comes within the deadline.
  HttpQueueItem next_item() {
    auto item = std::async(std::launch::async, [this] { return server->next(); });
    if (item.wait_for(std::chrono::seconds(20)) != std::future_status::ready) server->stop();
    return item.get();
  }
  std::unique_ptr<HttpExchange> next_request() {
    HttpQueueItem item = next_item();
    auto* exchange = std::get_if<std::unique_ptr<HttpExchange>>(&item);
    return exchange ? std::move(*exchange) : nullptr;
  }

  std::string request(bool shielded, int id) const {
    std::vector<Header> headers = {{"Host", "127.0.0.1"}, {"X-Id", std::to_string(id)}};
    if (shielded) headers.emplace_back("X-Shield", "1");
    return raw_request("POST", "/", headers, "{}");
  }

  static std::string id_of(const HttpExchange& exchange) {
    for (const auto& [name, value] : exchange.request().headers) {
      if (name == "X-Id") return value;
    }
    return "";
  }

  std::uint16_t port() const { return server->port(); }

  std::unique_ptr<TestConnection> own_connection() {
    return std::make_unique<TestConnection>(port());
  }
  std::unique_ptr<TestConnection> other_users_connection() {
    return std::make_unique<TestConnection>(port(), std::chrono::seconds(20), kOtherUsersAddress);
  }
  // Whether the connection is still served: a request on it is handed out and answered.
  bool served(TestConnection& connection, int id) {
    if (!connection.send(request(false, id))) return false;
    auto exchange = next_request();
    if (!exchange || id_of(*exchange) != std::to_string(id)) return false;
    exchange->respond(answer(std::to_string(id)));
    return connection.read_reply().body == std::to_string(id);
  }

  static HttpResponse answer(std::string body) {
    HttpResponse response;
    response.body = std::move(body);
    return response;
  }

  std::unique_ptr<HttpServer> server;
};

TEST_F(HttpServerTable, AShieldedRequestKeepsItsConnectionAndAnUnshieldedOneDoesNot) {
  start(2);
  TestConnection shielded(port());
  ASSERT_TRUE(shielded.send(request(true, 1)));
  auto shielded_request = next_request();
  ASSERT_TRUE(shielded_request);
  TestConnection unshielded(port());
  ASSERT_TRUE(unshielded.send(request(false, 2)));
  auto unshielded_request = next_request();
  ASSERT_TRUE(unshielded_request);

  // The table is full: the connection whose unshielded request is being answered makes room,
  // and the late answer to it goes nowhere.
  TestConnection idle(port());
  EXPECT_TRUE(unshielded.closed_by_server());
  EXPECT_TRUE(unshielded_request->abandoned());
  unshielded_request->respond(answer("late"));
  unshielded_request.reset();

  // Then the one that waits longest without a request, but never the shielded one.
  TestConnection newest(port());
  EXPECT_TRUE(idle.closed_by_server());
  EXPECT_FALSE(shielded_request->abandoned());
  shielded_request->respond(answer("kept"));
  HttpReply reply = shielded.read_reply();
  EXPECT_EQ(reply.status, 200u);
  EXPECT_EQ(reply.body, "kept");
  ASSERT_TRUE(newest.send(request(true, 3)));
  auto newest_request = next_request();
  ASSERT_TRUE(newest_request);
  newest_request->respond(answer("newest"));
  EXPECT_EQ(newest.read_reply().body, "newest");
}

// Nobody takes requests while connection after connection comes with one, many more than the
// table holds: the requests of the connections closed for room leave the queue with them.
TEST_F(HttpServerTable, TheQueueHoldsNoMoreRequestsThanTheTableHasConnections) {
  constexpr std::size_t kPlaces = 4;
  constexpr int kConnections = 60;
  start(kPlaces);
  std::vector<std::unique_ptr<TestConnection>> connections;
  for (int i = 0; i < kConnections; ++i) {
    connections.push_back(std::make_unique<TestConnection>(port()));
    ASSERT_TRUE(connections.back()->send(request(false, i)));
  }
  // The server answers this one itself once it took the connection, after all the others (it
  // takes them in order): no connection is closed for room after that.
  TestConnection last(port());
  ASSERT_TRUE(last.send("POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: x\r\n\r\n"));
  ASSERT_EQ(last.read_reply().status, 400u);

  server->stop();
  std::vector<std::unique_ptr<HttpExchange>> queued;
  while (auto exchange = next_request()) queued.push_back(std::move(exchange));
  EXPECT_LE(queued.size(), kPlaces - 1);
  // Each is of a connection still open, which gets its answer.
  for (auto& exchange : queued) {
    const std::string id = id_of(*exchange);
    EXPECT_FALSE(exchange->abandoned()) << id;
    exchange->respond(answer(id));
    EXPECT_EQ(connections.at(std::stoul(id))->read_reply().body, id);
  }
}

// The own user's connections fill the table: another user's newcomer is closed, not one of
// them, however long they have waited.
TEST_F(HttpServerTable, AnotherUsersNewcomerNeverClosesAnOwnConnection) {
  start(3);
  std::vector<std::unique_ptr<TestConnection>> own;
  for (int i = 0; i < 3; ++i) own.push_back(own_connection());
  // The server takes connections in order: this one is answered once the three are in.
  ASSERT_TRUE(served(*own.back(), 0));
  auto other = other_users_connection();
  EXPECT_TRUE(other->closed_by_server());
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(served(*own[i], i + 1)) << i;
}

// Room for the own user's newcomer is made by closing other users' connections first, even
// when the own ones have waited longer; only then the own user's, longest waiting first.
TEST_F(HttpServerTable, OtherUsersConnectionsGoFirstWhenRoomIsNeeded) {
  start(4);
  std::vector<std::unique_ptr<TestConnection>> own;
  own.push_back(own_connection());
  own.push_back(own_connection());
  auto first_other = other_users_connection();
  auto second_other = other_users_connection();
  own.push_back(own_connection());
  EXPECT_TRUE(first_other->closed_by_server());
  own.push_back(own_connection());
  EXPECT_TRUE(second_other->closed_by_server());
  own.push_back(own_connection());
  EXPECT_TRUE(own.front()->closed_by_server());
  for (std::size_t i = 1; i < own.size(); ++i) EXPECT_TRUE(served(*own[i], int(i))) << i;
}

// Other users hold at most their share of the table: past it, each of their newcomers takes
// the place of the one of theirs that has waited longest, and the own user keeps the rest.
TEST_F(HttpServerTable, OtherUsersHoldNoMoreThanTheirShare) {
  start(6, 2);
  std::vector<std::unique_ptr<TestConnection>> others;
  for (int i = 0; i < 5; ++i) others.push_back(other_users_connection());
  ASSERT_TRUE(served(*others.back(), 100));
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(others[i]->closed_by_server()) << i;
  EXPECT_TRUE(served(*others[3], 101));
  // Four places are left for the own user, none of them taken by another user.
  std::vector<std::unique_ptr<TestConnection>> own;
  for (int i = 0; i < 4; ++i) own.push_back(own_connection());
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(served(*own[i], i)) << i;
  EXPECT_TRUE(served(*others[4], 102));
}

// Another user's connections are served on a thread of their own: while one of them holds
// its thread (here the check of its header does not return), the own user is served.
TEST_F(HttpServerTable, AnotherUsersConnectionDoesNotHoldUpTheOwnUsersThread) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> holding;
  start(8, 4, [&](const HttpRequest& request) -> std::optional<HttpResponse> {
    for (const auto& [name, value] : request.headers) {
      if (name == "X-Hold") {
        holding.set_value();
        released.wait_for(std::chrono::seconds(30));
      }
    }
    return std::nullopt;
  });
  auto other = other_users_connection();
  ASSERT_TRUE(other->send(raw_request("POST", "/", {{"Host", "127.0.0.1"}, {"X-Hold", "1"}}, "")));
  ASSERT_EQ(holding.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
  auto own = own_connection();
  const bool own_served = served(*own, 1);
  release.set_value();
  EXPECT_TRUE(own_served);
  auto held = next_request();
  ASSERT_TRUE(held);
  held->respond(answer("later"));
  EXPECT_EQ(other->read_reply().body, "later");
}

// The checks of the header answer before anything of the body is read: a refused request's
// body is never waited for, and its connection closes since the body was left unread. A
// refused request without a body keeps its connection.
TEST_F(HttpServerTable, TheHeaderChecksAnswerBeforeTheBodyIsRead) {
  start(8, 4, [](const HttpRequest& request) -> std::optional<HttpResponse> {
    for (const auto& [name, value] : request.headers) {
      if (name == "X-Refuse") {
        HttpResponse refused;
        refused.status = 403;
        refused.body = request.body_too_large ? "too large" : "refused";
        return refused;
      }
    }
    return std::nullopt;
  });
  struct Case {
    std::string what;
    std::string length;
    std::string body;
  } cases[] = {
      {"a body within the limit", "1048576", "refused"},
      {"a body over the limit", "1073741824", "too large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TestConnection refused(port());
    // The body never comes.
    ASSERT_TRUE(refused.send(
        "POST / HTTP/1.1\r\nHost: x\r\nX-Refuse: 1\r\nContent-Length: " + c.length + "\r\n\r\n"));
    HttpReply reply = refused.read_reply();
    EXPECT_EQ(reply.status, 403u);
    EXPECT_EQ(reply.body, c.body);
    EXPECT_EQ(reply.header("Connection"), "close");
    EXPECT_TRUE(refused.closed_by_server());
  }
  TestConnection kept(port());
  HttpReply reply = kept.exchange(raw_request("GET", "/", {{"Host", "x"}, {"X-Refuse", "1"}}));
  EXPECT_EQ(reply.status, 403u);
  EXPECT_NE(reply.header("Connection"), "close");
  EXPECT_TRUE(served(kept, 7));
}

// A header of more fields than the limit is refused with an empty 431, and its connection
// closes; one of exactly the limit is read.
TEST_F(HttpServerTable, AHeaderOfTooManyFieldsIsRefused) {
  start(8);
  auto with_fields = [](int count) {
    std::string text = "POST / HTTP/1.1\r\nHost: x\r\nX-Id: 5\r\nContent-Length: 0\r\n";
    for (int i = 3; i < count; ++i) text += "a:b\r\n";
    return text + "\r\n";
  };
  TestConnection refused(port());
  HttpReply reply = refused.exchange(with_fields(101));
  EXPECT_EQ(reply.status, 431u);
  EXPECT_TRUE(reply.body.empty());
  EXPECT_TRUE(refused.closed_by_server());
  TestConnection read(port());
  ASSERT_TRUE(read.send(with_fields(100)));
  auto exchange = next_request();
  ASSERT_TRUE(exchange);
  EXPECT_EQ(exchange->request().headers.size(), 100u);
  exchange->respond(answer("read"));
  EXPECT_EQ(read.read_reply().body, "read");
}

}  // namespace
}  // namespace ov
