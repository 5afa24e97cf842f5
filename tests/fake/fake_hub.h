// The main thread and the hub page for tests of the control server: a thread of its own runs
// the in-memory application's posted work, and every relay script evaluated in the window
// `main` goes to a policy that plays the page's control listener.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fake/dispatch.h"
#include "fake/fake_app.h"

namespace ov::testing {

struct Relay {
  std::uint64_t id = 0;
  std::string message_text;  // as written into the script
  nlohmann::json message;
  std::string session_key;
};

// The parts of a relay script; nothing when the script is not one.
std::optional<Relay> parse_relay_script(const std::string& script);

class FakeHub {
 public:
  // What the page does with a relay; runs on the main thread.
  using Policy = std::function<void(FakeHub& hub, const Relay& relay)>;

  // The window `main` must exist. The default policy answers every relay at once with
  // {"jsonrpc":"2.0","id":<id>,"result":{"method":<method>,"session":<key>}}.
  explicit FakeHub(FakeApp& app);
  ~FakeHub();

  void set_policy(Policy policy);
  // Runs work on the main thread and waits for it.
  void on_main(const std::function<void()>& work);
  // A page command from the window with this label, dispatched on the main thread.
  CallAnswer call(const std::string& label, const std::string& name,
                  const std::string& args_json = "{}");
  // The page's ov_control_reply from `main`, posted to the main thread (not awaited).
  void reply(std::uint64_t relay_id, const std::string& answer_json, bool missing = false);
  // The default answer to a message.
  static nlohmann::json echo(const Relay& relay);

  std::vector<Relay> relays() const;
  // Waits until at least `count` relays have reached the page.
  bool wait_relays(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(20));

 private:
  void seen(const std::string& script);

  FakeApp& app_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  Policy policy_;
  std::vector<Relay> relays_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace ov::testing
