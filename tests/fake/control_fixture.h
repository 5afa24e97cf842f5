// A suite-mode shell with the control state, a hub window played by FakeHub and an app window,
// for tests that run the real control server on loopback.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "control/control.h"
#include "fake/fake_app.h"
#include "fake/fake_hub.h"
#include "fake/http_client.h"
#include "windows/suite.h"

namespace ov::testing {

class ControlTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // ov_control_start from the hub; the test fails when it does not start.
  void start();
  // ov_control_stop, then waits until the server's last thread has let go of it.
  void stop_and_wait();

  // The headers of a request that passes every check, with `extra` added or replacing.
  std::vector<Header> headers(std::vector<Header> extra = {}) const;
  // One request on a connection of its own.
  HttpReply send(std::string_view method, std::string_view target,
                 const std::vector<Header>& request_headers,
                 std::optional<std::string_view> body = std::nullopt);
  HttpReply post(std::string_view target, std::string_view body, std::vector<Header> extra = {});
  // initialize on /mcp; returns the session id from the reply.
  std::string initialize();

  FakeApp app;
  std::shared_ptr<Suite> suite;
  std::shared_ptr<Control> ctl;
  std::optional<FakeHub> hub;
  std::uint16_t port = 0;
  std::string token;
};

// Headers without the named one (ASCII case ignored).
std::vector<Header> without(std::vector<Header> headers, std::string_view name);

}  // namespace ov::testing
