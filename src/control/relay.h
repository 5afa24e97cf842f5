// Handing a JSON-RPC message to the hub page and waiting for its answer.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "platform/app.h"

namespace ov {

struct RelayOutcome {
  enum class Kind { NoReply, Answer, Empty };
  Kind kind = Kind::NoReply;
  nlohmann::json answer;  // when kind is Answer
};

// Evaluates the message in the hub window (`main`) and waits for the page's ov_control_reply,
// up to Control's relay wait. Runs on a request thread.
RelayOutcome relay_to_hub(App& app, const nlohmann::json& message, const std::string& session_key);

// The script evaluated in the hub window for one relay.
std::string relay_script(std::uint64_t relay_id, const nlohmann::json& message,
                         const std::string& session_key);

}  // namespace ov
