/*
 * Implements the page commands that start, stop, inspect and re-key the local control server, and
 * that deliver the hub page's answers to waiting relays. All but the reply command pass the hub
 * guard before acting; the reply command instead requires the "main" window label. They share the
 * Control state: server_mutex guards the running-server slot, token_mutex the token kept across
 * restarts, and pending_mutex the reply senders by relay id. Only start holds two of these at
 * once, taking server_mutex first; a server's session_mutex is taken only under server_mutex here.
 */
#include "control/commands.h"

#include <system_error>
#include <thread>

#include "control/control.h"
#include "control/endpoint.h"
#include "platform/fatal.h"
#include "windows/suite.h"

namespace ov {
namespace {

// The hub guard's error, or nothing.
std::optional<Error> hub_refusal(const Window& window, const Suite& suite) {
  // require_hub checks the suite flag first, so outside the suite every window gets the off error,
  // the main one included.
  if (auto refused = require_hub(window.label(), suite.suite)) return fail(*refused);
  return std::nullopt;
}

std::string json_text(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

CommandResult cmd_ov_control_start(CommandCall& call) {
  App& app = call.app();
  Window& window = call.window();
  Suite& suite = call.state<Suite>("suite");
  Control& ctl = call.state<Control>("ctl");
  if (auto refused = hub_refusal(window, suite)) return *refused;

  // Held until the end, so that two starts cannot both bind.
  std::lock_guard slot(ctl.server_mutex);
  // A start while a server runs only returns the running server's info.
  if (ctl.server) return Reply::json_text(control_server_info(*ctl.server));
  // Empty, and so opening nothing, until the token is known.
  auto token = std::make_shared<ControlToken>();
  auto http = start_control_http_server(token);
  if (!http) return fail("no free port near 47615");
  {
    std::lock_guard lock(ctl.token_mutex);
    // The token in Control outlives servers: a restart reuses it, and only a first start or
    // cmd_ov_control_new_token makes a new one.
    if (!ctl.token) ctl.token = new_control_token();
    token->set(*ctl.token);
  }
  auto server = std::make_shared<ControlServer>(std::move(http), std::move(token));
  try {
    // The thread holds its own reference, so the server stays alive after a stop empties the slot;
    // app is captured by reference and must outlive it.
    std::thread([&app, server] { serve_control_requests(app, server); }).detach();
  } catch (const std::system_error& e) {
    fatal(std::string("unable to start the control server's serving thread: ") + e.what());
  }
  std::string info = control_server_info(*server);
  ctl.server = std::move(server);
  return Reply::json_text(std::move(info));
}

CommandResult cmd_ov_control_stop(CommandCall& call) {
  Window& window = call.window();
  Suite& suite = call.state<Suite>("suite");
  Control& ctl = call.state<Control>("ctl");
  if (auto refused = hub_refusal(window, suite)) return *refused;
  std::shared_ptr<ControlServer> stopped;
  {
    std::lock_guard slot(ctl.server_mutex);
    // The slot is emptied and the HTTP server stopped under one lock, so a concurrent start finds
    // the slot empty only after the stop.
    stopped = std::move(ctl.server);
    ctl.server = nullptr;
    if (stopped) {
      stopped->http->stop();
      std::lock_guard lock(stopped->session_mutex);
      stopped->sessions.clear();
    }
  }
  // The last reference may be ours when the serving loop has ended already; letting go then
  // closes the listener, outside the slot lock.
  stopped.reset();
  return reply_null();
}

CommandResult cmd_ov_control_server(CommandCall& call) {
  Window& window = call.window();
  Suite& suite = call.state<Suite>("suite");
  Control& ctl = call.state<Control>("ctl");
  if (auto refused = hub_refusal(window, suite)) return *refused;
  std::lock_guard slot(ctl.server_mutex);
  if (ctl.server) return Reply::json_text(control_server_info(*ctl.server));
  return Reply::json_text(R"({"running":false})");
}

CommandResult cmd_ov_control_new_token(CommandCall& call) {
  Window& window = call.window();
  Suite& suite = call.state<Suite>("suite");
  Control& ctl = call.state<Control>("ctl");
  if (auto refused = hub_refusal(window, suite)) return *refused;
  // The token is recorded for later starts first; the two locks are taken one after the other,
  // never nested.
  std::string token = new_control_token();
  {
    std::lock_guard lock(ctl.token_mutex);
    ctl.token = token;
  }
  {
    std::lock_guard slot(ctl.server_mutex);
    if (ctl.server) {
      ctl.server->token->set(token);
      std::lock_guard lock(ctl.server->session_mutex);
      // Clearing the table makes every MCP client initialize again, and control: keys are
      // recreated on their next request.
      ctl.server->sessions.clear();
    }
  }
  return Reply::json_text(json_text(token));
}

CommandResult cmd_ov_control_drop_session(CommandCall& call) {
  Window& window = call.window();
  Suite& suite = call.state<Suite>("suite");
  Control& ctl = call.state<Control>("ctl");
  std::string id = call.string_arg("id");
  if (auto refused = hub_refusal(window, suite)) return *refused;
  bool dropped = false;
  {
    std::lock_guard slot(ctl.server_mutex);
    if (ctl.server) dropped = end_session(id, *ctl.server);
  }
  return Reply::json_text(dropped ? "true" : "false");
}

CommandResult cmd_ov_control_reply(CommandCall& call) {
  Window& window = call.window();
  Control& ctl = call.state<Control>("ctl");
  const std::uint64_t id = call.u64_arg("id");
  std::optional<JsonValue> answer = call.optional_arg("answer");
  const bool missing = call.optional_bool_arg("missing").value_or(false);
  if (window.label() != "main") return fail("not_allowed: only the hub");

  std::optional<nlohmann::json> delivered;
  // missing yields a JSON-RPC internal error for the relay; with neither flag nor answer, an empty
  // value is delivered, which the channel carries as a null answer.
  if (missing) {
    delivered = jsonrpc_error(nullptr, -32603, "Veltrim's hub is not listening");
  } else if (answer) {
    delivered = answer->to_json();
  }
  std::unique_ptr<ReplySender> sender;
  {
    std::lock_guard lock(ctl.pending_mutex);
    // Removing the entry under the lock lets only one reply reach a relay; an id with no entry is
    // ignored.
    auto entry = ctl.pending.find(id);
    if (entry != ctl.pending.end()) {
      // sender lives until the function returns; its destructor then closes the channel, which
      // leaves an already sent answer in place.
      sender = std::move(entry->second);
      ctl.pending.erase(entry);
      sender->send(std::move(delivered));
    }
  }
  return reply_null();
}

}  // namespace ov
