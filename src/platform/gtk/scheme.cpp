/*
 * Serves the app's own URL scheme to WebKit. on_request, which register_app_scheme installs,
 * answers a 404 for any host but the app's and passes the invocation path to handle_invoke. It
 * hands every other request to the options' scheme handler along with a callback that may run on
 * any thread. PendingRequest sends at most one answer, always on the main thread, and sends a 500
 * when the handler never answers. send_response builds WebKit's response from a status, headers
 * and body bytes, dropping headers an HTTP answer cannot carry.
 */
#include "platform/gtk/scheme.h"

#include <atomic>
#include <memory>
#include <string_view>

#include "platform/gtk/invoke_transport.h"
#include "platform/gtk/main_thread.h"
#include "platform/gtk/shell_app.h"

namespace ov::gui {
namespace {

// Accepts only the characters HTTP allows in a header name: digits, ASCII letters and the listed
// punctuation. Space, colon and every byte of 128 or more are refused.
bool is_token_char(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  // Setting bit 0x20 folds an upper-case ASCII letter to lower case ('A' 0x41 becomes 'a' 0x61)
  // and leaves a lower-case one as it is. No other byte lands in a to z this way.
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool valid_header(const Header& header) {
  if (header.first.empty()) return false;
  for (unsigned char c : header.first) {
    if (!is_token_char(c)) return false;
  }
  for (unsigned char c : header.second) {
    // A value may hold any byte except control characters other than tab, and DEL. It therefore
    // cannot carry a CR or LF that would start a new header line.
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

bool same_name(std::string_view a, std::string_view b) {
  return a.size() == b.size() && g_ascii_strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// One request of the app's scheme handler: answered once, from any thread; a handler that
// drops it unanswered gets an empty 500 answer sent for it.
class PendingRequest {
 public:
  explicit PendingRequest(WebKitURISchemeRequest* request)
      : request_(WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request))) {}
  ~PendingRequest() { answer(SchemeResponse{500, {}, {}}); }

  void answer(SchemeResponse response) {
    // exchange lets the first caller win across threads. A second answer, or the destructor's 500
    // after a real answer, returns here without sending.
    if (answered_.exchange(true)) return;
    WebKitURISchemeRequest* request = request_;
    // Only the raw request goes into the task, because this object may be destroyed before the
    // task runs. The task then drops the reference the constructor took.
    post_to_main([request, response = std::move(response)]() mutable {
      send_response(request, response.status, response.headers, std::move(response.body));
      g_object_unref(request);
    });
  }

 private:
  WebKitURISchemeRequest* request_;  // touched and released on the main thread only
  std::atomic<bool> answered_{false};
};

std::string path_of(WebKitURISchemeRequest* request) {
  const char* path = webkit_uri_scheme_request_get_path(request);
  return path && *path ? path : "/";
}

// The app's origin is its scheme with the host localhost: a request for any other host of the
// scheme (orvane://elsewhere/) comes from another origin, which gets none of the app's files.
bool is_for_app_origin(const ShellApp& app, WebKitURISchemeRequest* request) {
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  std::string origin = app.app_origin();
  if (!uri || std::string_view(uri).substr(0, origin.size()) != origin) return false;
  // The prefix test comes first, so uri is at least as long as origin and this read reaches at
  // most its terminator. With origin "<scheme>://localhost", "<scheme>://localhost/a" passes on
  // '/', while "<scheme>://localhost.other/" fails on '.'.
  char next = uri[origin.size()];
  return next == '\0' || next == '/' || next == '?' || next == '#';
}

void send_not_found(WebKitURISchemeRequest* request) {
  send_response(request, 404, {{"Content-Type", "text/plain; charset=utf-8"}},
                Bytes{'N', 'o', 't', ' ', 'f', 'o', 'u', 'n', 'd'});
}

void on_request(WebKitURISchemeRequest* request, gpointer data) {
  auto& app = *static_cast<ShellApp*>(data);
  if (!is_for_app_origin(app, request)) {
    send_not_found(request);
    return;
  }
  std::string path = path_of(request);
  // Before anything else: the app's files can never be served under this path.
  if (path == kInvokePath) {
    handle_invoke(app, request);
    return;
  }
  if (!app.options().scheme_handler) {
    send_not_found(request);
    return;
  }
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  SchemeRequest scheme_request{method ? method : "GET", uri ? uri : "", path,
                               request_headers(request)};
  // Shared so that each copy of the callback holds the request. When the handler drops its last
  // copy without calling it, the destructor sends the 500.
  auto pending = std::make_shared<PendingRequest>(request);
  app.options().scheme_handler(app, std::move(scheme_request), [pending](SchemeResponse response) {
    pending->answer(std::move(response));
  });
}

}  // namespace

// Fails without registering unless make_web_context has run first. The app is the handler's data
// and has no destroy function, so it must outlive every request the context can send.
Status register_app_scheme(ShellApp& app) {
  const std::string& scheme = app.options().scheme;
  if (scheme.empty()) return fail("no app scheme given");
  WebKitWebContext* context = app.web_context();
  if (!context) return fail("no web context");
  webkit_web_context_register_uri_scheme(context, scheme.c_str(), on_request, &app, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  return ok_status();
}

std::vector<Header> request_headers(WebKitURISchemeRequest* request) {
  std::vector<Header> headers;
  SoupMessageHeaders* soup = webkit_uri_scheme_request_get_http_headers(request);
  if (!soup) return headers;
  soup_message_headers_foreach(
      soup,
      [](const char* name, const char* value, gpointer out) {
        static_cast<std::vector<Header>*>(out)->emplace_back(name, value);
      },
      &headers);
  return headers;
}

void send_response(WebKitURISchemeRequest* request, int status, const std::vector<Header>& headers,
                   Bytes body) {
  // The stream reads the body where it lies; the GBytes frees it when WebKit is done.
  auto* owned = new Bytes(std::move(body));
  gsize size = owned->size();
  GBytes* bytes = g_bytes_new_with_free_func(
      owned->data(), size, [](gpointer p) { delete static_cast<Bytes*>(p); }, owned);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);

  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
  g_object_unref(stream);
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), nullptr);
  SoupMessageHeaders* soup = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  const std::string* content_type = nullptr;
  for (const Header& header : headers) {
    if (!valid_header(header)) continue;
    soup_message_headers_append(soup, header.first.c_str(), header.second.c_str());
    // Only the first Content-Type header sets the MIME type; any later ones are still sent as
    // plain headers.
    if (!content_type && same_name(header.first, "Content-Type")) content_type = &header.second;
  }
  webkit_uri_scheme_response_set_http_headers(response, soup);  // takes the headers
  if (content_type) webkit_uri_scheme_response_set_content_type(response, content_type->c_str());
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

}  // namespace ov::gui
