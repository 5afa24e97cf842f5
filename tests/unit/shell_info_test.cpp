/*
 * Tests the ov_info command by dispatching it through the command table on a FakeApp that has a
 * window and a registered ShellConfig. The reply is a JSON object with keys in byte order, holding
 * the config's app, name, version and suite plus a fixed platform and shell and the calling
 * window's label. When state is missing, the test checks which error comes first.
 */
#include "main/shell_info.h"

#include <gtest/gtest.h>

#include "fake/fake_app.h"
#include "main/command_table.h"
#include "protocol/shell_config.h"

namespace ov {
namespace {

using testing::FakeApp;
using testing::RecordingResponder;

// Only the label is set, and it comes back as windowId in the reply.
WindowPtr open_window(FakeApp& app, const std::string& label) {
  WindowSpec window_spec;
  window_spec.label = label;
  return *app.build_window(std::move(window_spec));
}

// Each call must be accepted by dispatch and answered exactly once, whether by a reply or by an
// error.
std::shared_ptr<RecordingResponder> call_info(FakeApp& app, WindowPtr window,
                                              const std::string& args = "{}") {
  auto responder = std::make_shared<RecordingResponder>();
  EXPECT_TRUE(dispatch_command(app, testing::json_call("ov_info", args, window, responder)));
  EXPECT_EQ(responder->answers, 1);
  return responder;
}

// "windowId" comes after "version" because 'w' follows 'v'. Account is never reported, and empty
// shell_json text gives the default record's empty strings and false suite.
TEST(OvInfo, ReportsTheSettingsWithKeysInByteOrder) {
  struct Case {
    const char* shell_json;
    const char* label;
    const char* args;
    const char* reply;
  } cases[] = {
      {"", "main", "{}",
       R"({"app":"","name":"","platform":"linux","shell":"0.4.0","suite":false,"version":"",)"
       R"("windowId":"main"})"},
      {R"({"app":"draw","name":"Draw \"2\"","version":"9.9.9","suite":true,"account":false})",
       "app-draw-3", "{}",
       R"({"app":"draw","name":"Draw \"2\"","platform":"linux","shell":"0.4.0","suite":true,)"
       R"("version":"9.9.9","windowId":"app-draw-3"})"},
      // Undeclared arguments are ignored.
      {R"({"name":"Zeichn\u00e9"})", "account", R"({"extra":1,"path":"/x"})",
       "{\"app\":\"\",\"name\":\"Zeichn\xC3\xA9\",\"platform\":\"linux\",\"shell\":\"0.4.0\","
       "\"suite\":false,\"version\":\"\",\"windowId\":\"account\"}"},
  };
  for (const auto& c : cases) {
    FakeApp app;
    app.registry.manage(std::make_shared<ShellConfig>(parse_shell_config(c.shell_json)));
    auto responder = call_info(app, open_window(app, c.label), c.args);
    ASSERT_TRUE(responder->reply) << c.shell_json;
    EXPECT_EQ(responder->reply->kind, Reply::Kind::Json);
    EXPECT_EQ(responder->reply->json, c.reply);
  }
}

// Without a window, the window error comes back whether or not ShellConfig is managed. Only with a
// window does a missing ShellConfig produce the state error naming the field cfg.
TEST(OvInfo, TakesTheWindowBeforeTheSettings) {
  const std::string no_window = "current webview is not a window";
  const std::string no_cfg =
      "state not managed for field `cfg` on command `ov_info`. You must call `.manage()` before "
      "using this command";
  struct Case {
    bool window;
    bool cfg;
    std::string error;
  } cases[] = {
      {false, false, no_window},
      {false, true, no_window},
      {true, false, no_cfg},
  };
  for (const auto& c : cases) {
    FakeApp app;
    if (c.cfg) app.registry.manage(std::make_shared<ShellConfig>());
    auto responder = call_info(app, c.window ? open_window(app, "main") : nullptr);
    EXPECT_FALSE(responder->reply);
    EXPECT_EQ(responder->error.value_or(""), c.error);
  }
}

}  // namespace
}  // namespace ov
