// The shell's web-process extension. In the top frame of a shell window's document of the app's
// own origin it leaves one native function for the invocation script: each call becomes a
// message from the window's web page to its web view, and raw bytes travel both ways as sealed
// memory files passed with the message, never as copies inside it. Every buffer the page gives
// or gets stays an ordinary, transferable one of the page's own (page_bytes.h).
//
// It runs in the web process, beside pages it does not trust. It keeps no secret of its own:
// the shell checks the window's secret, the sender's web view and every descriptor, and this
// side checks the answer's descriptor before it reads.
#include <gio/gunixfdlist.h>
#include <webkit2/webkit-web-extension.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/call_headers.h"
#include "platform/gtk/extension/page_bytes.h"
#include "platform/gtk/invoke_message.h"
#include "platform/gtk/invoke_protocol.h"
#include "platform/posix/sealed_memfd.h"

namespace {

namespace protocol = ov::gui::invoke_protocol;

struct Settings {
  std::string origin;  // the app's pages, "<scheme>://localhost"
  std::string mark;    // how the user agent of a shell window ends
};

// Set once when the web process loads the extension; lives as long as the process.
WebKitWebExtension* g_extension = nullptr;
const Settings* g_settings = nullptr;
// A script world of the extension's own, where the page's facts are read: no page script
// reaches into it, so none can change what it sees (the user agent of the page's view).
WebKitScriptWorld* g_own_world = nullptr;

// The document a native function was made for: the web page whose view it talks to.
struct Site {
  guint64 page_id;
};

// One call waiting for its answer; holds the invocation script's answer function.
struct PendingCall {
  explicit PendingCall(JSCValue* answer) : done(JSC_VALUE(g_object_ref(answer))) {}
  ~PendingCall() { g_object_unref(done); }
  JSCValue* done;
};

std::string owned_text(char* text) {
  std::string out = text ? text : "";
  g_free(text);
  return out;
}

// Text for a GVariant string, which must be UTF-8.
std::string valid_utf8(std::string text) {
  if (g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) return text;
  return owned_text(g_utf8_make_valid(text.data(), static_cast<gssize>(text.size())));
}

std::string text_of(JSCValue* value) { return valid_utf8(owned_text(jsc_value_to_string(value))); }

// The whole text of a string of the page, in UTF-8, NUL characters and all (jsc_value_to_string
// ends at the first); nothing when the engine cannot give it.
std::optional<std::string> whole_text_of(JSCValue* value) {
  if (!jsc_value_is_string(value)) return std::nullopt;
  GBytes* bytes = jsc_value_to_string_as_bytes(value);
  if (!bytes) return std::nullopt;
  gsize size = 0;
  const auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
  std::string out(data ? data : "", data ? size : 0);
  g_bytes_unref(bytes);
  return out;
}

// Evaluated before any script of the page has run, so nothing of the page answers.
std::string evaluate_text(JSCContext* context, const char* code) {
  JSCValue* value = jsc_context_evaluate(context, code, -1);
  std::string out;
  if (value && jsc_value_is_string(value)) out = text_of(value);
  if (value) g_object_unref(value);
  jsc_context_clear_exception(context);
  return out;
}

void call_back(JSCValue* done, const char* kind, JSCValue* value, JSCValue* rest = nullptr) {
  JSCValue* result =
      rest ? jsc_value_function_call(done, G_TYPE_STRING, kind, JSC_TYPE_VALUE, value,
                                     JSC_TYPE_VALUE, rest, G_TYPE_NONE)
           : jsc_value_function_call(done, G_TYPE_STRING, kind, JSC_TYPE_VALUE, value, G_TYPE_NONE);
  if (result) g_object_unref(result);
  jsc_context_clear_exception(jsc_value_get_context(done));
}

void call_back_text(JSCValue* done, const char* kind, const std::string& text) {
  JSCValue* value = jsc_value_new_string(jsc_value_get_context(done), text.c_str());
  call_back(done, kind, value);
  g_object_unref(value);
}

void fail_call(JSCValue* done, const std::string& why) {
  call_back_text(done, "error", "invoke failed: " + why);
}

// The answer's bytes as a new ArrayBuffer of the page's own, read from the memory file once;
// with a head, the head comes first as bytes of its own.
void deliver_bytes(JSCValue* done, const std::vector<ov::UniqueFd>& fds, guint64 size,
                   const std::uint8_t* head, gsize head_size, bool framed) {
  if (fds.size() != 1) return fail_call(done, "the answer's bytes are missing");
  if (auto fault = ov::sealed_memfd_fault(fds[0].get(), size)) {
    return fail_call(done, "the answer's bytes are " + *fault);
  }
  JSCContext* context = jsc_value_get_context(done);
  std::optional<ov::Result<JSCValue*>> head_bytes;
  if (framed) {
    head_bytes.emplace(ov::gui::script_bytes(context, head, head_size));
    if (!*head_bytes) return fail_call(done, head_bytes->error());
  }
  auto buffer = ov::gui::page_buffer_from_memfd(context, fds[0].get(), size);
  if (!buffer) {
    if (head_bytes) g_object_unref(**head_bytes);
    return fail_call(done, buffer.error());
  }
  if (head_bytes) {
    call_back(done, "frame", **head_bytes, *buffer);
    g_object_unref(**head_bytes);
  } else {
    call_back(done, "bytes", *buffer);
  }
  g_object_unref(*buffer);
}

void on_answer(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<PendingCall> call(static_cast<PendingCall*>(data));
  GError* error = nullptr;
  WebKitUserMessage* reply =
      webkit_web_page_send_message_to_view_finish(WEBKIT_WEB_PAGE(source), result, &error);
  if (!reply) {
    std::string why = error ? error->message : "no answer";
    if (error) g_error_free(error);
    return fail_call(call->done, why);
  }
  ov::gui::MessageHead head =
      ov::gui::read_message_head(reply, protocol::kAnswerMessage, protocol::kAnswerType);
  if (!head.params) {
    g_object_unref(reply);
    return fail_call(call->done, "the answer has the wrong shape");
  }
  const char* kind = nullptr;
  const char* text = nullptr;
  guint64 size = 0;
  GVariant* head_variant = nullptr;
  g_variant_get(head.params, "(&s&st@ay)", &kind, &text, &size, &head_variant);
  gsize head_size = 0;
  const auto* head_data = static_cast<const std::uint8_t*>(
      g_variant_get_fixed_array(head_variant, &head_size, sizeof(std::uint8_t)));
  std::string kind_text = kind;
  std::string answer_text = text;

  if (kind_text == "bytes" || kind_text == "frame") {
    const bool framed = kind_text == "frame";
    if (framed != (head_size > 0)) {
      fail_call(call->done, "the answer has the wrong shape");
    } else {
      deliver_bytes(call->done, head.fds, size, head_data, head_size, framed);
    }
  } else if (!head.fds.empty() || head_size > 0) {
    fail_call(call->done, "the answer has the wrong shape");
  } else if (kind_text == "json" || kind_text == "error") {
    call_back_text(call->done, kind_text.c_str(), answer_text);
  } else {
    fail_call(call->done, "the answer has the wrong shape");
  }
  g_variant_unref(head_variant);
  g_object_unref(reply);
}

// What became of the invocation script's header list: taken into the message; no list of the
// script's shape; or a header refused by the rule both roads share.
enum class HeaderList { Taken, NoList, Refused };

// The flat list of header names and values from the invocation script, [name, value, ...],
// each taken whole; every header must be one a request carries whole (call_headers.h).
HeaderList add_headers(JSCValue* list, GVariantBuilder* builder) {
  if (!jsc_value_is_array(list)) return HeaderList::NoList;
  JSCValue* length_value = jsc_value_object_get_property(list, "length");
  double length = jsc_value_to_double(length_value);
  g_object_unref(length_value);
  if (!(length >= 0 && length <= 2 * ov::kMaxCallHeaders)) return HeaderList::NoList;
  ov::CallHeaders taken;
  for (guint i = 0; i + 1 < static_cast<guint>(length); i += 2) {
    JSCValue* name = jsc_value_object_get_property_at_index(list, i);
    JSCValue* value = jsc_value_object_get_property_at_index(list, i + 1);
    std::optional<std::string> name_text = whole_text_of(name);
    std::optional<std::string> value_text = whole_text_of(value);
    g_object_unref(name);
    g_object_unref(value);
    if (!name_text || !value_text || !taken.take(std::move(*name_text), std::move(*value_text))) {
      return HeaderList::Refused;
    }
  }
  for (const auto& [name, value] : taken.list()) {
    g_variant_builder_add(builder, "(ss)", name.c_str(), value.c_str());
  }
  return HeaderList::Taken;
}

// The byte count of the invocation script's reader: a whole number a buffer can hold.
std::optional<std::uint64_t> byte_count_of(JSCValue* reader) {
  if (!jsc_value_is_object(reader)) return std::nullopt;
  JSCValue* size = jsc_value_object_get_property(reader, "size");
  const bool number = jsc_value_is_number(size);
  const double value = number ? jsc_value_to_double(size) : -1;
  g_object_unref(size);
  if (!(value >= 0 && value <= 9007199254740991.0) ||
      value != static_cast<double>(static_cast<std::uint64_t>(value))) {
    return std::nullopt;
  }
  return static_cast<std::uint64_t>(value);
}

// The native function: (secret, encoded name, JSON text or byte reader, headers, answer
// function). The invocation script makes every argument; the bytes are copied out before it
// returns, so the page may change its buffer at once.
void native_invoke(JSCValue* secret, JSCValue* name, JSCValue* payload, JSCValue* headers,
                   JSCValue* done, gpointer data) {
  if (!jsc_value_is_function(done)) return;
  auto* site = static_cast<Site*>(data);
  WebKitWebPage* page =
      g_extension ? webkit_web_extension_get_page(g_extension, site->page_id) : nullptr;
  if (!page) return fail_call(done, "the page has no window");

  GVariantBuilder header_list;
  g_variant_builder_init(&header_list, G_VARIANT_TYPE("a(ss)"));
  HeaderList headers_taken = add_headers(headers, &header_list);
  if (headers_taken != HeaderList::Taken) {
    g_variant_builder_clear(&header_list);
    if (headers_taken == HeaderList::Refused) {
      return call_back_text(done, "error", std::string(ov::kCallHeaderRefused));
    }
    return fail_call(done, "invalid headers");
  }

  std::string json;
  bool raw = false;
  guint64 size = 0;
  ov::UniqueFd body;
  if (jsc_value_is_string(payload)) {
    json = text_of(payload);
  } else {
    // Raw bytes come as the invocation script's reader, (size, read): never as the page's own
    // buffer, whose bytes asked for here would be pinned for good.
    std::optional<std::uint64_t> count = byte_count_of(payload);
    JSCValue* read = count ? jsc_value_object_get_property(payload, "read") : nullptr;
    if (!count || !read) {
      if (read) g_object_unref(read);
      g_variant_builder_clear(&header_list);
      return fail_call(done, "invalid payload");
    }
    auto sealed = ov::gui::memfd_from_reader(read, *count);
    g_object_unref(read);
    if (!sealed) {
      g_variant_builder_clear(&header_list);
      return fail_call(done, "the bytes could not be handed over (" + sealed.error() + ")");
    }
    body = std::move(*sealed);
    raw = true;
    size = *count;
  }

  std::string secret_text = text_of(secret);
  std::string name_text = text_of(name);
  GVariant* params = g_variant_new(protocol::kCallType, secret_text.c_str(), name_text.c_str(),
                                   json.c_str(), &header_list, raw, size);
  WebKitUserMessage* message;
  if (raw) {
    int fd = body.release();
    GUnixFDList* fds = g_unix_fd_list_new_from_array(&fd, 1);  // takes the descriptor
    message = webkit_user_message_new_with_fd_list(protocol::kCallMessage, params, fds);
    g_object_unref(fds);
  } else {
    message = webkit_user_message_new(protocol::kCallMessage, params);
  }
  webkit_web_page_send_message_to_view(page, message, nullptr, on_answer, new PendingCall(done));
}

void drop_site(gpointer data) { delete static_cast<Site*>(data); }

bool ends_with_mark(const std::string& agent) {
  const std::string& mark = g_settings->mark;
  return agent.size() >= mark.size() &&
         agent.compare(agent.size() - mark.size(), std::string::npos, mark) == 0;
}

// What the frame's document is: in a shell window's own view (the view has the mark), and of
// the app's effective origin (a sandboxed page has an opaque one). Read in the extension's own
// world: a page that opened this view may have dressed up the page's world before this
// document came (a window keeps its global object when its first document has the origin of
// the blank one it started with).
struct Document {
  bool in_shell_view = false;
  bool app_origin = false;
};

Document read_document(WebKitFrame* frame) {
  JSCContext* own = webkit_frame_get_js_context_for_script_world(frame, g_own_world);
  Document document{ends_with_mark(evaluate_text(own, "navigator.userAgent")),
                    evaluate_text(own, "self.origin") == g_settings->origin};
  g_object_unref(own);
  return document;
}

// The same documents the invocation script is added to: the app's own pages, by address.
bool is_app_address(const char* uri) {
  std::string prefix = g_settings->origin + "/";
  return uri && g_str_has_prefix(uri, prefix.c_str());
}

void define_global(JSCContext* context, const char* name, JSCValue* value,
                   JSCValuePropertyFlags flags) {
  JSCValue* global = jsc_context_get_global_object(context);
  jsc_value_object_define_property_data(global, name, flags, value);
  g_object_unref(global);
  // A page that defined the name first keeps it; the scripts read only that it is there.
  jsc_context_clear_exception(context);
}

void on_window_object_cleared(WebKitScriptWorld* world, WebKitWebPage* page, WebKitFrame* frame,
                              gpointer) {
  if (!g_settings || !webkit_frame_is_main_frame(frame)) return;
  Document document = read_document(frame);
  JSCContext* context = webkit_frame_get_js_context_for_script_world(frame, world);
  if (!document.in_shell_view) {
    // Any document of a view that is not a shell window (a popup), whatever its address: the
    // shell's scripts, which WebKit runs here too, stand down. Their address patterns match
    // more than the prefix below (orvane://u@localhost/ is a page of the app's origin, and
    // keeps the user information in its address). Fixed for as long as the document lives.
    JSCValue* mark = jsc_value_new_boolean(context, TRUE);
    define_global(context, protocol::kPopupGlobal, mark, JSCValuePropertyFlags(0));
    g_object_unref(mark);
  } else if (document.app_origin && is_app_address(webkit_frame_get_uri(frame))) {
    JSCValue* function = jsc_value_new_function(context, nullptr, G_CALLBACK(native_invoke),
                                                new Site{webkit_web_page_get_id(page)}, drop_site,
                                                G_TYPE_NONE, 5, JSC_TYPE_VALUE, JSC_TYPE_VALUE,
                                                JSC_TYPE_VALUE, JSC_TYPE_VALUE, JSC_TYPE_VALUE);
    define_global(context, protocol::kNativeGlobal, function, JSC_VALUE_PROPERTY_CONFIGURABLE);
    g_object_unref(function);
  }
  g_object_unref(context);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize_with_user_data(
    WebKitWebExtension* extension, GVariant* data) {
  if (!data || !g_variant_is_of_type(data, G_VARIANT_TYPE(protocol::kSettingsType))) return;
  const char* origin = nullptr;
  const char* mark = nullptr;
  g_variant_get(data, "(&s&s)", &origin, &mark);
  if (!*origin || !*mark) return;
  g_extension = extension;
  g_settings = new Settings{origin, mark};
  g_own_world = webkit_script_world_new();
  g_signal_connect(webkit_script_world_get_default(), "window-object-cleared",
                   G_CALLBACK(on_window_object_cleared), nullptr);
}
