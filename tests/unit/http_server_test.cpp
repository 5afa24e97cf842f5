// The HTTP server's table of connections when it is full, on loopback: which connection makes
// room, what becomes of the request of a connection closed for room, and how long the queue
// can grow.
#include "platform/http_server.h"

#include <gtest/gtest.h>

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

class HttpServerTable : public ::testing::Test {
 protected:
  // A server of `connections` places, where a request is shielded when it has `X-Shield`.
  void start(std::size_t connections) {
    auto listener = listen_on_loopback(0, 128);
    ASSERT_TRUE(listener);
    HttpServerLimits limits;
    limits.max_connections = connections;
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

}  // namespace
}  // namespace ov
