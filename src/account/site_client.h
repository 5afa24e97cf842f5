// The account website's API as the shell uses it: requests, the reading of its JSON answers,
// the current user and the logout.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "account/account.h"
#include "platform/http/http.h"
#include "platform/json_value.h"
#include "platform/result.h"

namespace ov {

// The most bytes of a JSON answer that are read.
inline constexpr std::uint64_t kJsonAnswerLimit = 10 * 1024 * 1024;

// User agent "Orvane-desktop/<version>", a 60 s limit per call, a 1 s wait for "100
// Continue", no redirects followed (so the token never reaches another host), the proxy from
// the environment.
http::ClientSettings account_client_settings(const std::string& version);

// The answer's body as one JSON value; null when it is cut off, longer than the limit it was
// read with, or not JSON.
JsonValue answer_json(const http::Response& response);

// A member of an object; nothing for a missing member or a value that is no object.
const JsonValue* json_member(const JsonValue& value, std::string_view key);
std::optional<std::string> json_text_member(const JsonValue& value, std::string_view key);
std::optional<std::uint64_t> json_non_negative_integer_member(const JsonValue& value,
                                                              std::string_view key);

std::string bearer_header_value(const std::string& token);

// POSTs a JSON body (written compact, keys in ascending order) with the JSON reading limit.
Result<http::Response> post_json(http::Client& client, const std::string& url,
                                 const nlohmann::json& body);

// Who the token belongs to (GET /api/v1/me); the failure text is the client's, or the status
// and its standard reason phrase.
Result<AccountUser> fetch_account_user(const Account& account, const std::string& token);

// Ends the sign-in on the website (POST /api/v1/logout); whether the website was reached.
bool sign_out_on_site(const Account& account, const std::string& token);

}  // namespace ov
