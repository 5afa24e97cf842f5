// What a request thread does with one HTTP request to the control server: the checks, the
// session table, the relay to the hub page and the reply.
#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "control/control.h"
#include "platform/app.h"
#include "platform/http_server.h"

namespace ov {

inline constexpr std::size_t kMaxSessions = 32;
inline constexpr std::size_t kMaxSessionLabel = 64;

void handle_control_request(std::unique_ptr<HttpExchange> exchange, App& app,
                            ControlServer& server);

// {"error":{"code":..,"message":..},"id":..,"jsonrpc":"2.0"}
nlohmann::json jsonrpc_error(nlohmann::json id, std::int64_t code, std::string_view message);

// The value of the first header with this name (ASCII case ignored), or nothing.
std::optional<std::string> find_header(const std::vector<Header>& headers, std::string_view name);

// The first 64 characters of the text, keeping only ASCII letters, digits, "_" and "-".
std::string sanitize_session_label(std::string_view text);

// Removes the key from the session table; true when it was there.
bool end_session(const std::optional<std::string>& key, ControlServer& server);

}  // namespace ov
