/*
 * Hands a JSON-RPC message to the hub page and blocks the calling request thread until the page
 * answers, the relay wait runs out, or the entry is dropped. Each relay takes a fresh id and parks
 * a ReplySender for it in Control's pending table under pending_mutex. A script is then posted to
 * the main thread to be evaluated in the `main` window. The waiter always removes its own entry
 * afterwards, so the table does not keep relays that ended.
 */
#include "control/relay.h"

#include "control/control.h"
#include "platform/page_invoke.h"

namespace ov {
namespace {

// Prints with no indentation, and invalid UTF-8 is replaced instead of throwing, so any message
// can be spliced into the script.
std::string compact(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void drop_pending(Control& ctl, std::uint64_t relay_id) {
  // The sender is moved out so that it is destroyed after the lock is released, which is what
  // closes the channel.
  std::unique_ptr<ReplySender> sender;
  {
    std::lock_guard lock(ctl.pending_mutex);
    auto entry = ctl.pending.find(relay_id);
    if (entry == ctl.pending.end()) return;
    sender = std::move(entry->second);
    ctl.pending.erase(entry);
  }
}

}  // namespace

std::string relay_script(std::uint64_t relay_id, const nlohmann::json& message,
                         const std::string& session_key) {
  const std::string id = std::to_string(relay_id);
  // When the page has no control function, the script itself sends ov_control_reply with answer
  // null and missing true, so the waiter wakes without waiting out the relay wait.
  std::string script = "window.__ovDesktopControl?window.__ovDesktopControl(";
  script += id;
  script += ',';
  script += compact(message);
  script += ",{id:";
  // The key goes in as a JSON string literal, so quotes or backslashes in it stay inside the
  // string.
  script += compact(nlohmann::json(session_key));
  script += "}):";
  script += kPageInvokeExpression;
  script += "('ov_control_reply',{id:";
  script += id;
  script += ",answer:null,missing:true})";
  return script;
}

RelayOutcome relay_to_hub(App& app, const nlohmann::json& message, const std::string& session_key) {
  Control& ctl = app.state().get<Control>();
  // Ids start at 1, since the counter's old value is incremented.
  const std::uint64_t relay_id = ctl.relay_counter.fetch_add(1) + 1;
  auto channel = std::make_shared<ReplyChannel>();
  std::unique_ptr<ReplySender> replaced;
  {
    std::lock_guard lock(ctl.pending_mutex);
    auto& slot = ctl.pending[relay_id];
    // Any sender already in the slot is taken out and destroyed below, outside the lock.
    replaced = std::move(slot);
    slot = std::make_unique<ReplySender>(channel);
  }
  replaced.reset();

  // Windows live on the main thread: the hub is looked up and handed the script there. Without
  // a hub, or when it refuses the script, dropping the entry closes the channel: no reply.
  app.post([&app, &ctl, relay_id, script = relay_script(relay_id, message, session_key)]() mutable {
    WindowPtr hub = app.window("main");
    if (!hub || !hub->eval(std::move(script))) drop_pending(ctl, relay_id);
  });

  auto received = channel->wait_for(ctl.relay_wait);
  drop_pending(ctl, relay_id);
  RelayOutcome outcome;
  // NoReply covers both a timeout and a channel closed by drop_pending; an answer that came in
  // empty becomes Empty.
  if (!received) return outcome;
  if (!*received) {
    outcome.kind = RelayOutcome::Kind::Empty;
    return outcome;
  }
  outcome.kind = RelayOutcome::Kind::Answer;
  outcome.answer = std::move(**received);
  return outcome;
}

}  // namespace ov
