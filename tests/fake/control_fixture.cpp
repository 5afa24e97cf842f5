/*
 * Sets up a suite-mode app with the control state, two windows and a fake hub, and sends
 * authenticated HTTP requests to the control server the hub starts. SetUp registers the state and
 * builds the windows before the hub is made. start must run before any request helper, because
 * headers and send use the port and token read from the hub's answer. TearDown stops the server
 * and waits until the server is released before it drops the hub.
 */
#include "fake/control_fixture.h"

#include <thread>

#include "platform/text.h"

namespace ov::testing {

void ControlTest::SetUp() {
  suite = std::make_shared<Suite>();
  suite->suite = true;
  app.state().manage(suite);
  ctl = std::make_shared<Control>();
  ctl->relay_wait = std::chrono::seconds(10);
  app.state().manage(ctl);
  for (const char* label : {"main", "app-draw-1"}) {
    WindowSpec window_spec;
    window_spec.label = label;
    ASSERT_TRUE(app.build_window(std::move(window_spec)).ok());
  }
  hub.emplace(app);
}

void ControlTest::TearDown() {
  stop_and_wait();
  hub.reset();
}

void ControlTest::start() {
  auto answer = hub->call("main", "ov_control_start");
  ASSERT_TRUE(answer.json) << answer.error.value_or("no answer");
  auto info = nlohmann::json::parse(*answer.json);
  port = info["port"].get<std::uint16_t>();
  token = info["token"].get<std::string>();
}

void ControlTest::stop_and_wait() {
  std::weak_ptr<ControlServer> server;
  {
    std::lock_guard lock(ctl->server_mutex);
    // Only a weak reference is taken, so this wait does not keep the server alive. It is copied
    // under the server mutex before the stop call.
    server = ctl->server;
  }
  hub->call("main", "ov_control_stop");
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // The reference expires once every holder has let go of the server. ASSERT_LT fails the test and
  // returns after 60 seconds.
  while (!server.expired()) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the stopped server is still held";
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

std::vector<Header> ControlTest::headers(std::vector<Header> extra) const {
  std::vector<Header> list = {{"Host", "127.0.0.1:" + std::to_string(port)},
                              {"Authorization", "Bearer " + token},
                              {"Content-Type", "application/json"}};
  // Each extra header replaces any default with the same name, ignoring case. For example,
  // {"host", "x"} drops the default Host and appends host: x at the end.
  for (auto& [name, value] : extra) {
    list = without(std::move(list), name);
    list.emplace_back(name, value);
  }
  return list;
}

HttpReply ControlTest::send(std::string_view method, std::string_view target,
                            const std::vector<Header>& request_headers,
                            std::optional<std::string_view> body) {
  TestConnection connection(port);
  return connection.exchange(raw_request(method, target, request_headers, body), method == "HEAD");
}

HttpReply ControlTest::post(std::string_view target, std::string_view body,
                            std::vector<Header> extra) {
  return send("POST", target, headers(std::move(extra)), body);
}

std::string ControlTest::initialize() {
  auto reply = post("/mcp", R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{}})");
  EXPECT_EQ(reply.status, 200u);
  // Gives an empty string when the reply has no Mcp-Session-Id header.
  return reply.header("Mcp-Session-Id").value_or("");
}

std::vector<Header> without(std::vector<Header> headers, std::string_view name) {
  std::erase_if(headers,
                [&](const Header& h) { return equals_ignoring_ascii_case(h.first, name); });
  return headers;
}

}  // namespace ov::testing
