/*
 * Holds the calls the shell makes to the account website and the reading of their answers.
 * Requests go out through a client built with the settings made here; `answer_json` turns a reply
 * body into one JSON value, and the `json_*` helpers pick typed members from it, giving nothing
 * instead of failing. `fetch_account_user` and `sign_out_on_site` send the token as a bearer
 * header and reduce each reply to a user or a yes/no.
 */
#include "account/site_client.h"

#include <utility>

namespace ov {

http::ClientSettings account_client_settings(const std::string& version) {
  http::ClientSettings settings;
  settings.user_agent = "Orvane-desktop/" + version;
  settings.time_limit = std::chrono::seconds(60);
  settings.expect_continue_wait = std::chrono::seconds(1);
  settings.redirects = http::Redirects::None;
  return settings;
}

JsonValue answer_json(const http::Response& response) {
  if (response.body_error) return JsonValue::null();
  // A body that is not strict JSON gives null, just as a cut-off body does, so callers see one
  // shape for both.
  return parse_json_strict(response.body_text()).value_or(JsonValue::null());
}

const JsonValue* json_member(const JsonValue& value, std::string_view key) {
  return value.is_object() ? value.find(key) : nullptr;
}

std::optional<std::string> json_text_member(const JsonValue& value, std::string_view key) {
  const JsonValue* member = json_member(value, key);
  if (!member || !member->is_string()) return std::nullopt;
  return member->as_string();
}

std::optional<std::uint64_t> json_non_negative_integer_member(const JsonValue& value,
                                                              std::string_view key) {
  const JsonValue* member = json_member(value, key);
  if (!member) return std::nullopt;
  // Only whole numbers count: 7 gives 7, -3 or 2.5 or "7" give nothing.
  if (member->kind() == JsonValue::Kind::Uint) return member->as_uint();
  if (member->kind() == JsonValue::Kind::Int && member->as_int() >= 0) {
    return static_cast<std::uint64_t>(member->as_int());
  }
  return std::nullopt;
}

std::string bearer_header_value(const std::string& token) { return "Bearer " + token; }

Result<http::Response> post_json(http::Client& client, const std::string& url,
                                 const nlohmann::json& body) {
  // Compact, and invalid UTF-8 in a value is replaced instead of throwing.
  const std::string text = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  http::Request request;
  request.method = "POST";
  request.url = url;
  request.headers = {{"Content-Type", "application/json; charset=utf-8"}};
  // The span points into `text`, which lives until `send` has returned.
  request.body = std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  request.body_limit = kJsonAnswerLimit;
  return client.send(request);
}

Result<AccountUser> fetch_account_user(const Account& account, const std::string& token) {
  auto client = account.http_agent();
  http::Request request;
  request.url = account.site + "/api/v1/me";
  request.headers = {{"Authorization", bearer_header_value(token)}};
  request.body_limit = kJsonAnswerLimit;
  auto answer = client->send(request);
  if (!answer) return fail(answer.error());
  if (answer->status() != 200) {
    // For example, a 404 answer becomes "404 Not Found".
    return fail(std::to_string(answer->status()) + " " +
                std::string(http::standard_reason_phrase(answer->status())));
  }
  JsonValue json = answer_json(*answer);
  AccountUser user;
  const JsonValue* data = json_member(json, "data");
  const JsonValue* who = data ? json_member(*data, "user") : nullptr;
  // A reply without a user object still succeeds, with an empty user.
  if (who && who->is_object()) {
    if (const JsonValue* email = who->find("email")) user.email = email->to_json();
    if (const JsonValue* name = who->find("name")) user.name = name->to_json();
  }
  return user;
}

bool sign_out_on_site(const Account& account, const std::string& token) {
  auto client = account.http_agent();
  http::Request request;
  request.method = "POST";
  request.url = account.site + "/api/v1/logout";
  request.headers = {{"Authorization", bearer_header_value(token)}};
  // The answer's body is not read.
  request.body_limit = 0;
  auto answer = client->send(request);
  if (!answer) return false;
  // A 401 counts as reached: the website no longer accepts the token, so nothing is left to end
  // there.
  return answer->status() < 300 || answer->status() == 401;
}

}  // namespace ov
