/*
 * Carries page calls over the app scheme. handle_invoke accepts only a POST from a shell window
 * showing the app's page, with the window's secret and, if an Origin is sent, the app origin. It
 * then decodes the command name, payload kind and header pairs from x-ov-* headers and reads the
 * body asynchronously, one chunk at a time. dispatch parses a JSON body and hands a PageCall to
 * the app's command handler. SchemeResponder turns the result into a scheme response on the main
 * thread. decode_command_name, add_call_header and dispatch_page_call also serve the message road
 * in invoke_messages.cpp.
 */
#include "platform/gtk/invoke_transport.h"

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/call_headers.h"
#include "platform/gtk/gobject_ref.h"
#include "platform/gtk/main_thread.h"
#include "platform/gtk/scheme.h"
#include "platform/gtk/secret.h"
#include "platform/gtk/shell_app.h"
#include "platform/gtk/shell_window.h"
#include "platform/json_value.h"
#include "platform/page_call.h"
#include "platform/text.h"

namespace ov::gui {
namespace {

// One mebibyte per read: a 2.5 MiB body takes three reads that return data and a fourth that
// returns 0.
constexpr gsize kReadChunk = gsize{1} << 20;

// Names arrive already lowercased by add_call_header, so these transport headers never reach a
// command in any letter case.
bool is_transport_header(const std::string& lower_name) {
  return lower_name == "x-ov-key" || lower_name == "x-ov-cmd" || lower_name == "x-ov-payload" ||
         lower_name == "x-ov-headers";
}

// A refusal is a 403 and carries no x-ov-result, unlike every answer sent through answer().
void refuse(WebKitURISchemeRequest* request) {
  static constexpr std::string_view kText = "refused";
  send_response(request, 403,
                {{"Content-Type", "text/plain; charset=utf-8"}, {"Cache-Control", "no-store"}},
                Bytes(kText.begin(), kText.end()));
}

void answer(WebKitURISchemeRequest* request, const char* kind, const char* content_type, Bytes body,
            const std::string& frame_head) {
  // x-ov-result names the kind (json, bytes, frame or error), and the body's content type goes
  // with it.
  std::vector<Header> headers{{"x-ov-result", kind},
                              {"Content-Type", content_type},
                              {"Cache-Control", "no-store"},
                              {"X-Content-Type-Options", "nosniff"}};
  if (!frame_head.empty()) headers.emplace_back("x-ov-frame-head", frame_head);
  send_response(request, 200, headers, std::move(body));
}

// A frame's head as a response header value: base64, which every header carries whole.
std::string header_text_of(const Bytes& head) {
  // An empty head yields an empty value, and answer() then adds no x-ov-frame-head; that is how a
  // bytes answer differs from a frame.
  if (head.empty()) return {};
  gchar* text = g_base64_encode(head.data(), head.size());
  std::string out = text;
  g_free(text);
  return out;
}

Bytes text_bytes(const std::string& text) { return Bytes(text.begin(), text.end()); }

// Answers one call of the scheme road exactly once, from any thread; one dropped unanswered
// answers "call dropped", so no page promise waits forever.
class SchemeResponder final : public Responder {
 public:
  // Takes over the request's reference; the main-thread task in deliver releases it.
  explicit SchemeResponder(GObjectRef<WebKitURISchemeRequest> request)
      : request_(request.release()) {}
  // After an answer, the answered_ flag makes this a no-op.
  ~SchemeResponder() override { reject("call dropped"); }

  void resolve(Reply reply) override {
    // The exchange both tests and sets the flag, so of racing resolve, reject and destructor calls
    // only the first delivers.
    if (answered_.exchange(true)) return;
    if (reply.kind == Reply::Kind::Json) {
      deliver("json", "application/json; charset=utf-8", text_bytes(reply.json));
      return;
    }
    // A frame's head travels in a header of its own, so the answer's body is the rest alone.
    auto bytes = reply_rest_bytes(reply);
    if (!bytes) {
      deliver("error", "text/plain; charset=utf-8",
              text_bytes("invoke failed: the answer's bytes could not be read (" + bytes.error() +
                         ")"));
      return;
    }
    // For example, a 12-byte head gives kind "frame" and a 16-character base64 x-ov-frame-head.
    const char* kind = reply.head.empty() ? "bytes" : "frame";
    deliver(kind, "application/octet-stream", std::move(*bytes), header_text_of(reply.head));
  }

  void reject(std::string error_text) override {
    if (answered_.exchange(true)) return;
    deliver("error", "text/plain; charset=utf-8", text_bytes(error_text));
  }

 private:
  void deliver(const char* kind, const char* content_type, Bytes body,
               std::string frame_head = {}) {
    // The task holds the pointer by itself, because the responder may be destroyed before the task
    // runs.
    WebKitURISchemeRequest* request = request_;  // released on the main thread only
    post_to_main([request, kind, content_type, body = std::move(body),
                  frame_head = std::move(frame_head)]() mutable {
      answer(request, kind, content_type, std::move(body), frame_head);
      g_object_unref(request);
    });
  }

  WebKitURISchemeRequest* request_;
  std::atomic<bool> answered_{false};
};

// The state of one request's body read, handed from callback to callback as a raw pointer. filled
// counts the bytes read so far; body may be longer by the unused tail of the last chunk.
struct BodyRead {
  ShellApp* app;
  std::weak_ptr<ShellWindow> window;
  GObjectRef<WebKitURISchemeRequest> request;
  GObjectRef<GInputStream> stream;
  std::string name;
  bool raw = false;
  std::vector<Header> headers;
  Bytes body;
  gsize filled = 0;
};

void dispatch(std::unique_ptr<BodyRead> read) {
  // The responder is made first, so a bad JSON body is answered through it as an error.
  auto responder = std::make_shared<SchemeResponder>(std::move(read->request));
  std::variant<JsonValue, RawBody> payload;
  if (read->raw) {
    payload = std::move(read->body);
  } else {
    std::string_view text(reinterpret_cast<const char*>(read->body.data()), read->body.size());
    auto parsed = parse_json_strict(text);
    if (!parsed) {
      responder->reject("invalid JSON payload");
      return;
    }
    payload = std::move(*parsed);
  }
  dispatch_page_call(*read->app, read->window, std::move(read->name), std::move(payload),
                     std::move(read->headers), std::move(responder));
}

void read_more(std::unique_ptr<BodyRead> read);

void on_read(GObject* source, GAsyncResult* result, gpointer data) {
  // Takes back the ownership that read_more handed to GIO; each callback either passes it on or
  // drops it.
  std::unique_ptr<BodyRead> read(static_cast<BodyRead*>(data));
  GError* error = nullptr;
  gssize n = g_input_stream_read_finish(G_INPUT_STREAM(source), result, &error);
  if (n < 0) {
    g_error_free(error);
    read->body.clear();
    // The temporary answers the error at once; its destructor's "call dropped" is then skipped by
    // the answered_ flag.
    SchemeResponder(std::move(read->request)).reject("the call's body could not be read");
    return;
  }
  // End of stream. The unused tail is cut: after reads of 1 MiB and 0.5 MiB, the body has grown to
  // 2 MiB and is trimmed to 1.5 MiB.
  if (n == 0) {
    read->body.resize(read->filled);
    dispatch(std::move(read));
    return;
  }
  read->filled += static_cast<gsize>(n);
  read_more(std::move(read));
}

// Reads the body a chunk per main-loop turn, so a large one does not stall the windows.
void read_more(std::unique_ptr<BodyRead> read) {
  // The vector may move when it grows, so the write position is taken only after the resize.
  read->body.resize(read->filled + kReadChunk);
  GInputStream* stream = read->stream.get();
  guint8* at = read->body.data() + read->filled;
  // release() hands the BodyRead to on_read; until that callback runs, nothing else owns it.
  g_input_stream_read_async(stream, at, kReadChunk, G_PRIORITY_DEFAULT, nullptr, on_read,
                            read.release());
}

}  // namespace

std::optional<std::string> decode_command_name(std::string_view encoded) {
  std::optional<std::string> name = percent_decode(encoded);
  // A name that does not percent-decode, or decodes to invalid UTF-8, makes callers answer
  // "invalid command name".
  if (!name || !is_valid_utf8(*name)) return std::nullopt;
  return name;
}

void add_call_header(std::vector<Header>& headers, std::string name, std::string value) {
  // Lowercased in place, so every stored name is lowercase and is checked against the lowercase
  // transport names.
  for (char& c : name) c = g_ascii_tolower(c);
  if (is_transport_header(name)) return;
  headers.emplace_back(std::move(name), std::move(value));
}

void dispatch_page_call(ShellApp& app, const std::weak_ptr<ShellWindow>& window, std::string name,
                        std::variant<JsonValue, RawBody> payload, std::vector<Header> headers,
                        std::shared_ptr<Responder> responder) {
  std::shared_ptr<ShellWindow> caller = window.lock();
  if (!caller || !caller->alive()) return;  // the responder answers "call dropped"
  PageCall call;
  // Copied, not moved, because the name is still needed for the not-found message below.
  call.name = name;
  call.payload = std::move(payload);
  call.headers = std::move(headers);
  call.window = caller;
  call.responder = responder;
  const auto& handler = app.options().command_handler;
  // A missing handler counts as not taking the call.
  bool taken = handler && handler(app, std::move(call));
  if (!taken) responder->reject("Command " + name + " not found");
}

void handle_invoke(ShellApp& app, WebKitURISchemeRequest* request) {
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  std::shared_ptr<ShellWindow> window =
      app.find_by_view(webkit_uri_scheme_request_get_web_view(request));
  // Popups and windows without scripts have no secret and never invoke. Any document of the
  // app's origin in the window may send this request; only while the window shows the app's
  // own page is it that page's (or a frame of it): a blob: document there may hold the secret,
  // taken from a page it opened before that page's scripts ran.
  if (!method || g_strcmp0(method, "POST") != 0 || !window || !window->is_shell() ||
      !window->witness().app_page()) {
    refuse(request);
    return;
  }
  SoupMessageHeaders* soup = webkit_uri_scheme_request_get_http_headers(request);
  const char* key = soup ? soup_message_headers_get_one(soup, "x-ov-key") : nullptr;
  if (!key || !secrets_equal(key, window->secret())) {
    refuse(request);
    return;
  }
  // A request without an Origin header passes; only a present Origin other than the app's is
  // refused.
  const char* origin = soup_message_headers_get_one(soup, "Origin");
  if (origin && app.app_origin() != origin) {
    refuse(request);
    return;
  }

  // From here on the request has passed the checks, so failures are answered as errors rather than
  // refused with a 403.
  auto read = std::make_unique<BodyRead>();
  read->app = &app;
  read->window = window;
  read->request = GObjectRef<WebKitURISchemeRequest>::retain(request);
  const char* command = soup_message_headers_get_one(soup, "x-ov-cmd");
  const char* kind = soup_message_headers_get_one(soup, "x-ov-payload");
  std::optional<std::string> name = command ? decode_command_name(command) : std::nullopt;
  if (!name) {
    SchemeResponder(std::move(read->request)).reject("invalid command name");
    return;
  }
  // g_strcmp0 compares a missing header as null, which matches neither kind.
  if (g_strcmp0(kind, "json") != 0 && g_strcmp0(kind, "bytes") != 0) {
    SchemeResponder(std::move(read->request)).reject("invalid payload kind");
    return;
  }
  read->name = std::move(*name);
  read->raw = g_strcmp0(kind, "bytes") == 0;
  const char* pairs = soup_message_headers_get_one(soup, "x-ov-headers");
  // A missing header decodes like an empty list of pairs.
  std::optional<std::vector<Header>> given = decode_call_header_pairs(pairs ? pairs : "");
  if (!given) {
    SchemeResponder(std::move(read->request)).reject(std::string(kCallHeaderRefused));
    return;
  }
  for (auto& [header, value] : *given) {
    add_call_header(read->headers, std::move(header), std::move(value));
  }
  // adopt() takes over the reference this call returns instead of adding one.
  read->stream = GObjectRef<GInputStream>::adopt(webkit_uri_scheme_request_get_http_body(request));
  // With no body stream, the call is dispatched with an empty body.
  if (!read->stream) {
    dispatch(std::move(read));
    return;
  }
  read_more(std::move(read));
}

}  // namespace ov::gui
