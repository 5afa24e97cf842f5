// The floor of the control server benchmark: the shell's HTTP server on a loopback port, every
// request answered at once with the JSON-RPC result of its own id, without any relay.
// Prints the port, then serves until its standard input closes.
#include <cstdio>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "platform/http_server.h"
#include "platform/posix/tcp_listener.h"

int main() {
  auto listener = ov::listen_on_loopback(0, 128);
  if (!listener) return 1;
  auto server = ov::HttpServer::start(*listener);
  if (!server) return 1;
  std::printf("%u\n", server->port());
  std::fflush(stdout);
  std::thread serving([&server] {
    for (;;) {
      auto item = server->next();
      auto* exchange = std::get_if<std::unique_ptr<ov::HttpExchange>>(&item);
      if (!exchange) return;
      auto message = nlohmann::json::parse((*exchange)->request().body, nullptr, false);
      nlohmann::json id = message.is_object() && message.contains("id") ? message["id"] : nullptr;
      ov::HttpResponse response;
      response.headers = {{"Cache-Control", "no-store"},
                          {"X-Content-Type-Options", "nosniff"},
                          {"Content-Type", "application/json"}};
      response.body =
          nlohmann::json{{"jsonrpc", "2.0"}, {"id", id}, {"result", nlohmann::json::object()}}
              .dump();
      (*exchange)->respond(std::move(response));
    }
  });
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  server->stop();
  serving.join();
  return 0;
}
