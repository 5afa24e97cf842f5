#include "protocol/site.h"

#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/app.h"
#include "platform/fatal.h"
#include "protocol/app_path.h"

namespace ov {

extern const std::string_view kAccountPage;

namespace {

constexpr std::string_view kAccountPath = "/.shell/account.html";
constexpr std::string_view kNotFound = "Not found";

bool is_token_char(unsigned char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

Bytes to_bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

}  // namespace

bool is_sendable_header(std::string_view name, std::string_view value) {
  if (name.empty()) return false;
  for (char c : name) {
    if (!is_token_char(static_cast<unsigned char>(c))) return false;
  }
  for (char ch : value) {
    auto c = static_cast<unsigned char>(ch);
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  }
  return true;
}

SchemeResponse serve_app_file(const protocol::Site& site, const SchemeRequest& request) {
  SchemeResponse response;
  response.status = 200;
  // Configured headers lead every answer. A pair the web view could not send is left out,
  // so one bad entry in shell.json never costs a page its answer.
  for (const auto& [name, value] : site.headers) {
    if (is_sendable_header(name, value)) response.headers.emplace_back(name, value);
  }

  // Only the path chooses the answer: a query still attached to it is cut off.
  std::string_view path = std::string_view(request.path).substr(0, request.path.find('?'));
  if (path.empty()) path = "/";

  // Compared before decoding, so only this exact spelling reaches the built-in page.
  if (path == kAccountPath) {
    response.headers.emplace_back("Content-Type", "text/html; charset=utf-8");
    response.body = to_bytes(kAccountPage);
    return response;
  }

  auto file = resolve_app_path(site.root, path);
  if (!file) {
    response.status = 404;
    response.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
    response.body = to_bytes(kNotFound);
    return response;
  }

  auto content = protocol::read_regular_file(*file);
  if (!content) {
    response.status = 500;
    return response;
  }

  response.headers.emplace_back("Content-Type", std::string(content_type_for(*file)));
  response.headers.emplace_back("X-Content-Type-Options", "nosniff");
  response.headers.emplace_back("Cache-Control", "no-cache");
  if (request.method != "HEAD") response.body = std::move(*content);
  return response;
}

void on_app_scheme_request(App& app, SchemeRequest request, SchemeResponder respond) {
  try {
    // The main thread is never held by a file read; every request gets a thread of its own.
    std::thread([&app, request = std::move(request), respond = std::move(respond)]() mutable {
      const auto& site = app.state().get<protocol::Site>();
      respond(serve_app_file(site, request));
    }).detach();
  } catch (const std::system_error& e) {
    fatal(std::string("unable to start a thread for an app scheme request: ") + e.what());
  }
}

}  // namespace ov
