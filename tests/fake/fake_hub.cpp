/*
 * Plays the application's main thread and the hub page for tests of the control server. The
 * constructor starts a thread that drains the FakeApp's posted work until the destructor sets
 * stopping_. It also hooks script evaluation in the window main, so each relay script is parsed,
 * logged and handed to the current policy. call() runs page commands on that thread through
 * on_main(), and reply() posts the page's ov_control_reply.
 */
#include "fake/fake_hub.h"

#include <stdexcept>

#include "main/command_table.h"

namespace ov::testing {

std::optional<Relay> parse_relay_script(const std::string& script) {
  static const std::string kHead = "window.__ovDesktopControl?window.__ovDesktopControl(";
  static const std::string kCaller = ",{id:";
  static const std::string kTail = "}):window.__ovShellIpc.invoke('ov_control_reply',{id:";
  // A relay script is kHead, the numeric relay id, a comma, the message JSON, kCaller, the session
  // key as a JSON string, kTail, and then a fallback reply for the same id; anything else yields
  // nothing.
  if (!script.starts_with(kHead)) return std::nullopt;
  Relay relay;
  std::size_t at = kHead.size();
  std::size_t comma = script.find(',', at);
  if (comma == std::string::npos) return std::nullopt;
  relay.id = std::stoull(script.substr(at, comma - at));
  std::size_t tail = script.rfind(kTail);
  // Searching backwards from the tail finds the last kCaller before it, so a message that itself
  // contains ",{id:" still parses.
  std::size_t caller = script.rfind(kCaller, tail);
  if (tail == std::string::npos || caller == std::string::npos || caller < comma) {
    return std::nullopt;
  }
  relay.message_text = script.substr(comma + 1, caller - comma - 1);
  relay.message = nlohmann::json::parse(relay.message_text);
  std::string key = script.substr(caller + kCaller.size(), tail - caller - kCaller.size());
  relay.session_key = nlohmann::json::parse(key).get<std::string>();
  std::string fallback = std::to_string(relay.id) + ",answer:null,missing:true})";
  // The script must end with exactly the fallback reply that names the same id.
  if (script.substr(tail + kTail.size()) != fallback) return std::nullopt;
  return relay;
}

nlohmann::json FakeHub::echo(const Relay& relay) {
  // A message without "id" or "method" gets null in that place of the answer.
  nlohmann::json id = relay.message.contains("id") ? relay.message["id"] : nlohmann::json(nullptr);
  nlohmann::json method = relay.message.value("method", nlohmann::json(nullptr));
  return {{"jsonrpc", "2.0"},
          {"id", id},
          {"result", {{"method", method}, {"session", relay.session_key}}}};
}

FakeHub::FakeHub(FakeApp& app) : app_(app) {
  policy_ = [](FakeHub& hub, const Relay& relay) { hub.reply(relay.id, echo(relay).dump()); };
  auto main = app_.fake("main");
  if (!main) throw std::logic_error("FakeHub needs the window main");
  main->on_eval = [this](const std::string& script) { seen(script); };
  // The loop checks stopping_ at least every 20 ms, so the destructor's join waits about that long
  // plus any work being drained.
  thread_ = std::thread([this] {
    for (;;) {
      {
        std::lock_guard lock(mutex_);
        if (stopping_) return;
      }
      if (app_.wait_posted(std::chrono::milliseconds(20))) app_.drain();
    }
  });
}

FakeHub::~FakeHub() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  thread_.join();
  // The hook is cleared only after the thread has joined, so no later evaluation calls into the
  // destroyed hub.
  if (auto main = app_.fake("main")) main->on_eval = nullptr;
}

void FakeHub::set_policy(Policy policy) {
  std::lock_guard lock(mutex_);
  policy_ = std::move(policy);
}

void FakeHub::on_main(const std::function<void()>& work) {
  std::mutex done_mutex;
  std::condition_variable done_wake;
  bool done = false;
  app_.post([&] {
    work();
    std::lock_guard lock(done_mutex);
    done = true;
    done_wake.notify_all();
  });
  std::unique_lock lock(done_mutex);
  if (!done_wake.wait_for(lock, std::chrono::seconds(30), [&] { return done; })) {
    throw std::runtime_error("the main thread did not run the work in time");
  }
}

CallAnswer FakeHub::call(const std::string& label, const std::string& name,
                         const std::string& args_json) {
  CallAnswer answer;
  on_main([&] {
    auto responder = std::make_shared<RecordingResponder>();
    answer = dispatch_and_wait(app_, json_call(name, args_json, app_.window(label), responder));
  });
  return answer;
}

void FakeHub::reply(std::uint64_t relay_id, const std::string& answer_json, bool missing) {
  // reply(7, "{}") posts the arguments {"id":7,"answer":{}}; with missing set they become
  // {"id":7,"answer":{},"missing":true}.
  std::string args = "{\"id\":" + std::to_string(relay_id) + ",\"answer\":" + answer_json +
                     (missing ? ",\"missing\":true}" : "}");
  app_.post([this, args] {
    auto responder = std::make_shared<RecordingResponder>();
    dispatch_command(app_, json_call("ov_control_reply", args, app_.window("main"), responder));
  });
}

void FakeHub::seen(const std::string& script) {
  auto relay = parse_relay_script(script);
  if (!relay) return;
  Policy policy;
  {
    std::lock_guard lock(mutex_);
    relays_.push_back(*relay);
    // The policy is copied under the lock and run outside it, so a policy may call set_policy,
    // relays or reply without deadlocking; waiters are woken before it runs.
    policy = policy_;
  }
  changed_.notify_all();
  if (policy) policy(*this, *relay);
}

std::vector<Relay> FakeHub::relays() const {
  std::lock_guard lock(mutex_);
  return relays_;
}

bool FakeHub::wait_relays(std::size_t count, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return relays_.size() >= count; });
}

}  // namespace ov::testing
