// What the app scheme serves from: the app folder and the configured response headers.
#pragma once

#include <filesystem>
#include <string_view>
#include <vector>

#include "platform/page_call.h"
#include "platform/scheme.h"
#include "platform/state_registry.h"

namespace ov {
class App;

namespace protocol {
struct Site {
  std::filesystem::path root;
  std::vector<Header> headers;  // ascending byte order of names
};
}  // namespace protocol

template <>
struct StateName<protocol::Site> {
  static constexpr const char* value = "protocol::Site";
};

// True when the pair can go out as an HTTP header: the name a token, the value free of control
// characters other than tab. Configured headers that fail it are left out of every answer.
bool is_sendable_header(std::string_view name, std::string_view value);

// The answer to one request of the app scheme.
SchemeResponse serve_app_file(const protocol::Site& site, const SchemeRequest& request);

// The scheme handler given to the window shell: serves each request on a thread of its own.
void on_app_scheme_request(App& app, SchemeRequest request, SchemeResponder respond);

}  // namespace ov
