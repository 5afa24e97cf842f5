/*
 * Implements the HTTP side of the control server: the header checks made before a request is
 * handed off, and the full handling of an authorized request through relaying its JSON-RPC message
 * to the hub page. refusal_before_the_token runs steps 1 to 5 on the header alone, as the HTTP
 * server's screen and again on the serving thread. handle_request_with_the_token then runs steps 6
 * to 15 on a thread of its own: query, method, content type, body, session lookup or creation, the
 * relay, and the reply. Sessions live in the server's table under session_mutex, each lock held
 * briefly and never across the relay.
 */
#include "control/endpoint.h"

#include <algorithm>

#include "control/relay.h"
#include "platform/json_value.h"
#include "platform/text.h"

namespace ov {
namespace {

using nlohmann::json;

// Only ASCII letters change; every other byte, UTF-8 included, passes through unchanged.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

HttpResponse control_reply(unsigned status, const std::optional<json>& body,
                           std::vector<Header> extra = {}) {
  HttpResponse response;
  response.status = status;
  // Every reply carries no-store and nosniff; Content-Type is added only with a body, so a 204 has
  // neither, and extra headers come last.
  response.headers = {{"Cache-Control", "no-store"}, {"X-Content-Type-Options", "nosniff"}};
  if (body) {
    response.headers.emplace_back("Content-Type", "application/json");
    // Invalid UTF-8 in strings is replaced rather than throwing.
    response.body = body->dump(-1, ' ', false, json::error_handler_t::replace);
  }
  for (auto& header : extra) response.headers.push_back(std::move(header));
  return response;
}

void send_control_reply(HttpExchange& exchange, unsigned status, const std::optional<json>& body,
                        std::vector<Header> extra = {}) {
  exchange.respond(control_reply(status, body, std::move(extra)));
}

HttpResponse refusal(unsigned status, std::int64_t code, std::string_view message,
                     std::vector<Header> extra = {}) {
  // Refusals made before the message is parsed have no request id to echo, so it is null.
  return control_reply(status, jsonrpc_error(nullptr, code, message), std::move(extra));
}

void refuse(HttpExchange& exchange, unsigned status, const json& id, std::int64_t code,
            std::string_view message, std::vector<Header> extra = {}) {
  send_control_reply(exchange, status, jsonrpc_error(id, code, message), std::move(extra));
}

bool json_content_type(std::string_view header) {
  std::string type = ascii_lower(header);
  if (type == "application/json") return true;
  // "Application/JSON; charset=utf-8" passes; "application/jsonp" fails because the type must end
  // or be followed by ';' or a space.
  return type.size() >= 17 &&
         (type.starts_with("application/json;") || type.starts_with("application/json "));
}

enum class BodyKind { NotJson, Batch, NotObject, Object };

// The body as one whole JSON value, read by the shell's strict reader as every other input
// is: no byte-order mark, no NUL byte, valid UTF-8, nothing after the value, finite numbers
// and a bounded depth.
BodyKind parse_message(std::string_view body, json& out) {
  auto parsed = parse_json_strict(body);
  if (!parsed) return BodyKind::NotJson;
  // Arrays are reported as batches before the object test, so an array is never NotObject.
  if (parsed->is_array()) return BodyKind::Batch;
  if (!parsed->is_object()) return BodyKind::NotObject;
  out = parsed->to_json();
  return BodyKind::Object;
}

// The target up to its first "?", not decoded.
std::string_view path_of(std::string_view target) { return target.substr(0, target.find('?')); }

std::optional<std::string> oldest_session(
    const std::map<std::string, SessionClock::time_point>& table) {
  // The session with the earliest last-use time is chosen; an empty table gives nothing.
  auto oldest = std::min_element(table.begin(), table.end(),
                                 [](const auto& a, const auto& b) { return a.second < b.second; });
  if (oldest == table.end()) return std::nullopt;
  return oldest->first;
}

std::string session_label_or_default(const std::optional<std::string>& header) {
  // An absent header gives the default; a present but empty one stays empty and is defaulted by
  // the caller after sanitizing.
  return header ? *header : "control";
}

// An `error` member whose `code` is a JSON integer within the signed 64-bit range.
std::optional<std::int64_t> error_code_of(const json& answer) {
  if (!answer.is_object()) return std::nullopt;
  auto error = answer.find("error");
  if (error == answer.end() || !error->is_object()) return std::nullopt;
  auto code = error->find("code");
  if (code == error->end()) return std::nullopt;
  // A code read as unsigned above INT64_MAX is rejected; floating-point codes fail both integer
  // tests.
  if (code->is_number_unsigned()) {
    auto value = code->get<std::uint64_t>();
    if (value > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(value);
  }
  if (code->is_number_integer()) return code->get<std::int64_t>();
  return std::nullopt;
}

}  // namespace

json jsonrpc_error(json id, std::int64_t code, std::string_view message) {
  return json{{"jsonrpc", "2.0"},
              {"id", std::move(id)},
              {"error", json{{"code", code}, {"message", std::string(message)}}}};
}

std::optional<std::string> find_header(const std::vector<Header>& headers, std::string_view name) {
  for (const auto& [header_name, value] : headers) {
    if (equals_ignoring_ascii_case(header_name, name)) return value;
  }
  return std::nullopt;
}

std::string sanitize_session_label(std::string_view text) {
  std::string label;
  std::size_t characters = 0;
  for (char c : text) {
    // A character starts at every byte that is not a UTF-8 continuation byte.
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80 && ++characters > kMaxSessionLabel) break;
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
        c == '-') {
      label += c;
    }
  }
  return label;
}

bool end_session(const std::optional<std::string>& key, ControlServer& server) {
  // An absent key, as from a missing header, ends nothing.
  if (!key) return false;
  std::lock_guard lock(server.session_mutex);
  return server.sessions.erase(*key) > 0;
}

bool bearer_token_passes(const std::vector<Header>& headers, const ControlToken& token) {
  const auto authorization = find_header(headers, "authorization");
  // The scheme word is matched case-sensitively with exactly one space; everything after those 7
  // bytes goes to the token comparison.
  return authorization && authorization->starts_with("Bearer ") &&
         token.matches(std::string_view(*authorization).substr(7));
}

std::optional<HttpResponse> refusal_before_the_token(const HttpRequest& request, std::uint16_t port,
                                                     const ControlToken& token) {
  const auto& headers = request.headers;

  // 1. The size: the declared length, or what the HTTP server found while reading the body.
  if (request.body_too_large) return refusal(413, -32000, "Too large", {{"Connection", "close"}});

  // 2. Only the loopback names with this server's port: a page of another site that reached
  // this port through a name of its own carries that name.
  const std::string port_text = std::to_string(port);
  // A missing Host becomes empty and fails; case is ignored, so "LOCALHOST:" with the bound port
  // passes.
  const std::string host = ascii_lower(find_header(headers, "host").value_or(""));
  if (host != "127.0.0.1:" + port_text && host != "localhost:" + port_text) {
    return refusal(403, -32000, "Forbidden host");
  }

  // 3. Browsers name the page that sent a request; local tools do not.
  if (find_header(headers, "origin")) {
    return refusal(403, -32000, "Requests from web pages are refused");
  }

  // 4. The target exactly as sent.
  const std::string_view path = path_of(request.target);
  // Matching is exact and case-sensitive: "/mcp/" and "/MCP" are not found, while "/mcp?x=1"
  // passes here and is refused at step 6.
  if (path != "/mcp" && path != "/control") return refusal(404, -32000, "Not found");

  // 5. The bearer token.
  if (!bearer_token_passes(headers, token)) {
    return refusal(401, -32000, "A valid token is needed (Authorization: Bearer \xE2\x80\xA6)",
                   {{"WWW-Authenticate", "Bearer realm=\"Orvane Veltrim\""}});
  }
  return std::nullopt;
}

bool refuse_before_the_token(HttpExchange& exchange, ControlServer& server) {
  auto refused = refusal_before_the_token(exchange.request(), server.port, *server.token);
  // When every check passes nothing is answered and the caller keeps the exchange.
  if (!refused) return false;
  exchange.respond(std::move(*refused));
  return true;
}

void handle_request_with_the_token(std::unique_ptr<HttpExchange> exchange, App& app,
                                   ControlServer& server) {
  const HttpRequest& request = exchange->request();
  const auto& headers = request.headers;
  const json null_id = nullptr;
  const bool mcp = path_of(request.target) == "/mcp";
  // DELETE is advertised only for /mcp, matching the method handling below.
  const char* allow = mcp ? "POST, DELETE" : "POST";

  // 6.
  if (request.target.find('?') != std::string::npos) {
    return refuse(*exchange, 400, null_id, -32000, "No query strings");
  }

  // 7. The method.
  const std::string method = ascii_upper(request.method);
  // Methods are compared after upper-casing, so "post" is taken as POST.
  if (method == "GET") {
    return refuse(*exchange, 405, null_id, -32000, "No event stream here: POST JSON-RPC messages",
                  {{"Allow", allow}});
  }
  // DELETE on /control falls through to the POST-only refusal.
  if (method == "DELETE" && mcp) {
    if (end_session(find_header(headers, "mcp-session-id"), server)) {
      return send_control_reply(*exchange, 204, std::nullopt);
    }
    return refuse(*exchange, 404, null_id, -32000, "No such session");
  }
  if (method != "POST") {
    return refuse(*exchange, 405, null_id, -32000, "POST only", {{"Allow", allow}});
  }

  // 8.
  if (!json_content_type(find_header(headers, "content-type").value_or(""))) {
    return refuse(*exchange, 415, null_id, -32000, "Content-Type must be application/json");
  }

  // 9.
  json message;
  switch (parse_message(request.body, message)) {
    case BodyKind::NotJson:
      return refuse(*exchange, 400, null_id, -32700, "Parse error");
    case BodyKind::Batch:
      return refuse(*exchange, 400, null_id, -32600, "Batches are not supported");
    case BodyKind::NotObject:
      return refuse(*exchange, 400, null_id, -32600, "Invalid request");
    case BodyKind::Object:
      break;
  }

  // 10.
  const json id = message.contains("id") ? message["id"] : json(nullptr);
  const auto method_member = message.find("method");
  const bool is_initialize = mcp && method_member != message.end() && method_member->is_string() &&
                             method_member->get_ref<const std::string&>() == "initialize";

  // 11. The session.
  std::string key;
  // Only an MCP initialize creates a session, evicting the least recently used one first when the
  // table holds kMaxSessions or more.
  if (is_initialize) {
    key = new_session_id();
    std::lock_guard lock(server.session_mutex);
    if (server.sessions.size() >= kMaxSessions) {
      if (auto oldest = oldest_session(server.sessions)) server.sessions.erase(*oldest);
    }
    server.sessions[key] = SessionClock::now();
  } else if (mcp) {
    // Other MCP messages must name a session still in the table; a missing header and an unknown
    // id get different statuses.
    auto session = find_header(headers, "mcp-session-id");
    if (!session) {
      return refuse(*exchange, 400, id, -32000, "Mcp-Session-Id is required (initialize first)");
    }
    key = *session;
    bool known;
    {
      std::lock_guard lock(server.session_mutex);
      known = server.sessions.contains(key);
    }
    if (!known) {
      return refuse(*exchange, 404, id, -32000, "This session has ended; initialize again");
    }
  } else {
    // Control-path requests share one session per sanitized label, created on first use;
    // try_emplace keeps an existing entry, whose time the touch below renews.
    std::string label =
        sanitize_session_label(session_label_or_default(find_header(headers, "x-orvane-session")));
    if (label.empty()) label = "control";
    key = "control:" + label;
    std::lock_guard lock(server.session_mutex);
    server.sessions.try_emplace(key, SessionClock::now());
  }

  // 12. Touch, unless a command or another request ended the session meanwhile.
  {
    std::lock_guard lock(server.session_mutex);
    auto entry = server.sessions.find(key);
    // find rather than indexing, so a session ended in between is not recreated.
    if (entry != server.sessions.end()) entry->second = SessionClock::now();
  }

  // 13.
  RelayOutcome outcome = relay_to_hub(app, message, key);
  std::optional<json> answer;
  switch (outcome.kind) {
    case RelayOutcome::Kind::NoReply:
      answer = jsonrpc_error(id, -32603, "Internal error");
      break;
    case RelayOutcome::Kind::Answer:
      answer = std::move(outcome.answer);
      break;
    case RelayOutcome::Kind::Empty:
      break;
  }

  // 14. A failed initialize leaves no session; -32002 ends any.
  if (answer) {
    // For initialize, any integer error code ends the fresh session; -32002 ends the session
    // whatever the method. An answer without such a code leaves it.
    if (auto code = error_code_of(*answer); code && (is_initialize || *code == -32002)) {
      end_session(key, server);
    }
  }

  // 15.
  std::vector<Header> extra;
  // The session id is sent back even when step 14 just ended it.
  if (mcp) extra.emplace_back("Mcp-Session-Id", key);
  // Only a message with both id and method gets 200 and a body, an error made up when the hub gave
  // none; any other message gets 202 with no body, even when the hub answered.
  if (message.contains("id") && method_member != message.end()) {
    if (!answer) answer = jsonrpc_error(id, -32603, "No answer");
    return send_control_reply(*exchange, 200, answer, std::move(extra));
  }
  send_control_reply(*exchange, 202, std::nullopt, std::move(extra));
}

}  // namespace ov
