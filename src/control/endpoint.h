// What becomes of one HTTP request to the control server: the checks, the session table, the
// relay to the hub page and the reply. The checks up to the bearer token run on the header
// alone, on the HTTP server's thread, before anything of the body is read, and again on the
// serving thread once the body is in; the rest of a request with the token runs on a thread of
// its own.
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

// The checks up to the bearer token, which never wait and need only the header (the size is
// the declared length, or what the HTTP server found while reading): the answer of the first
// that refuses the request, or nothing.
std::optional<HttpResponse> refusal_before_the_token(const HttpRequest& request, std::uint16_t port,
                                                     const ControlToken& token);
// The same checks of a request read whole: answers it and returns true when one refuses it.
bool refuse_before_the_token(HttpExchange& exchange, ControlServer& server);
// The steps after the bearer token passed, to the reply.
void handle_request_with_the_token(std::unique_ptr<HttpExchange> exchange, App& app,
                                   ControlServer& server);

// Whether the headers carry "Authorization: Bearer " and the token.
bool bearer_token_passes(const std::vector<Header>& headers, const ControlToken& token);

// {"error":{"code":..,"message":..},"id":..,"jsonrpc":"2.0"}
nlohmann::json jsonrpc_error(nlohmann::json id, std::int64_t code, std::string_view message);

// The value of the first header with this name (ASCII case ignored), or nothing.
std::optional<std::string> find_header(const std::vector<Header>& headers, std::string_view name);

// The first 64 characters of the text, keeping only ASCII letters, digits, "_" and "-".
std::string sanitize_session_label(std::string_view text);

// Removes the key from the session table; true when it was there.
bool end_session(const std::optional<std::string>& key, ControlServer& server);

}  // namespace ov
