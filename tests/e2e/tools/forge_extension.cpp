// A stand-in for a web process that pages have taken over, for the end-to-end tests only: a
// web-process extension loaded beside the shell's own that sends the shell page-call messages
// of its own making, with the window's real secret (taken from the calls it passes on) and
// descriptors or headers that break the rules, and hands the shell's answers back to the page.
//
// In the top frame of a shell window it wraps the shell extension's function: a call whose
// headers hold x-ov-forge: <case> is not passed on but forged as that case says (but for
// passed-nul: passed on with a header the invocation script would not pass); every other call
// goes through unchanged. In the top frame of every page (popups included) it also leaves
// __ovForgeFromHere(command, done): a JSON call of that command sent from this page's own web
// view with the secret seen last.
#include <fcntl.h>
#include <gio/gunixfdlist.h>
#include <sys/mman.h>
#include <unistd.h>
#include <webkit2/webkit-web-extension.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/gtk/invoke_message.h"
#include "platform/gtk/invoke_protocol.h"
#include "platform/posix/sealed_memfd.h"

namespace {

namespace protocol = ov::gui::invoke_protocol;

WebKitWebExtension* g_extension = nullptr;
std::string g_secret;  // the last secret the invocation script passed

struct Wrapped {
  JSCValue* real;
  guint64 page_id;
};

struct Forged {
  explicit Forged(JSCValue* answer) : done(JSC_VALUE(g_object_ref(answer))) {}
  ~Forged() { g_object_unref(done); }
  JSCValue* done;
};

std::string text_of(JSCValue* value) {
  char* text = jsc_value_to_string(value);
  std::string out = text ? text : "";
  g_free(text);
  return out;
}

void call_back(JSCValue* done, const std::string& kind, const std::string& text) {
  JSCContext* context = jsc_value_get_context(done);
  JSCValue* value = jsc_value_new_string(context, text.c_str());
  JSCValue* result = jsc_value_function_call(done, G_TYPE_STRING, kind.c_str(), JSC_TYPE_VALUE,
                                             value, G_TYPE_NONE);
  if (result) g_object_unref(result);
  g_object_unref(value);
  jsc_context_clear_exception(context);
}

// A memory file holding `bytes` with the given seals (the test's own name, so the test can
// look for it among the shell's descriptors).
int memfd_with(const std::vector<std::uint8_t>& bytes, int seals) {
  int fd = memfd_create("ov-forge", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) return -1;
  if (!bytes.empty() && write(fd, bytes.data(), bytes.size()) < 0) return fd;
  if (seals) fcntl(fd, F_ADD_SEALS, seals);
  return fd;
}

// A regular file, not a memory file, holding `bytes`.
int plain_file_with(const std::vector<std::uint8_t>& bytes) {
  char name[] = "/tmp/ov-forge-XXXXXX";
  int fd = mkstemp(name);
  if (fd < 0) return -1;
  unlink(name);
  if (!bytes.empty() && write(fd, bytes.data(), bytes.size()) < 0) return fd;
  return fd;
}

void on_answer(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<Forged> forged(static_cast<Forged*>(data));
  GError* error = nullptr;
  WebKitUserMessage* reply =
      webkit_web_page_send_message_to_view_finish(WEBKIT_WEB_PAGE(source), result, &error);
  if (!reply) {
    call_back(forged->done, "failed", error ? error->message : "no answer");
    if (error) g_error_free(error);
    return;
  }
  // The answer's bytes go unread: its descriptors are closed with the head.
  ov::gui::MessageHead head =
      ov::gui::read_message_head(reply, protocol::kAnswerMessage, protocol::kAnswerType);
  if (head.params) {
    const char* kind = nullptr;
    const char* text = nullptr;
    guint64 size = 0;
    GVariant* frame_head = nullptr;
    g_variant_get(head.params, "(&s&st@ay)", &kind, &text, &size, &frame_head);
    call_back(forged->done, kind, text);
    g_variant_unref(frame_head);
  } else {
    call_back(forged->done, "failed", "an answer of another shape");
  }
  g_object_unref(reply);
}

// Sends one call as `how` says. The headers are the call's own (names and values).
void send_forged(WebKitWebPage* page, const std::string& how, std::string secret,
                 const std::string& name, const std::string& json,
                 const std::vector<std::uint8_t>& bytes,
                 const std::vector<std::pair<std::string, std::string>>& headers, JSCValue* done) {
  const int all = ov::required_seals();
  bool raw = !bytes.empty();
  guint64 size = bytes.size();
  std::vector<int> fds;
  std::vector<std::pair<std::string, std::string>> sent = headers;
  if (how == "good" || how == "secret") {
    fds.push_back(memfd_with(bytes, all));
    if (how == "secret") secret[0] = secret[0] == 'a' ? 'b' : 'a';
  } else if (how == "unsealed") {
    fds.push_back(memfd_with(bytes, 0));
  } else if (how == "writable") {
    fds.push_back(memfd_with(bytes, all & ~F_SEAL_WRITE));
  } else if (how == "longer") {
    fds.push_back(memfd_with(bytes, all));
    size += 1;
  } else if (how == "shorter") {
    fds.push_back(memfd_with(bytes, all));
    size -= 1;
  } else if (how == "two") {
    fds.push_back(memfd_with(bytes, all));
    fds.push_back(memfd_with(bytes, all));
  } else if (how == "missing") {
    // raw, and nothing passed with it
  } else if (how == "plain-file") {
    fds.push_back(plain_file_with(bytes));
  } else if (how == "json-with-file") {
    raw = false;
    size = 0;
    fds.push_back(memfd_with(bytes, all));
  } else if (how == "header-lf" || how == "header-wide" || how == "header-twice") {
    // Headers the invocation script would not pass: a line feed, a character above U+00FF, and
    // the first header once more under its name in capitals.
    fds.push_back(memfd_with(bytes, all));
    if (sent.empty()) return call_back(done, "failed", "no header to change");
    if (how == "header-lf") sent[0].second += "\n";
    if (how == "header-wide") sent[0].second += "\xC4\x80";
    if (how == "header-twice") {
      std::string upper = sent[0].first;
      for (char& c : upper) c = g_ascii_toupper(c);
      sent.emplace_back(upper, sent[0].second);
    }
  } else if (how != "json") {
    return call_back(done, "failed", "no such case: " + how);
  }
  GVariantBuilder list;
  g_variant_builder_init(&list, G_VARIANT_TYPE("a(ss)"));
  for (const auto& [header, value] : sent) {
    g_variant_builder_add(&list, "(ss)", header.c_str(), value.c_str());
  }
  GVariant* params = g_variant_new(protocol::kCallType, secret.c_str(), name.c_str(),
                                   raw ? "" : json.c_str(), &list, raw, size);
  WebKitUserMessage* message;
  if (fds.empty()) {
    message = webkit_user_message_new(protocol::kCallMessage, params);
  } else {
    GUnixFDList* fd_list = g_unix_fd_list_new();
    for (int fd : fds) {
      g_unix_fd_list_append(fd_list, fd, nullptr);  // appends a duplicate
      close(fd);
    }
    message = webkit_user_message_new_with_fd_list(protocol::kCallMessage, params, fd_list);
    g_object_unref(fd_list);
  }
  webkit_web_page_send_message_to_view(page, message, nullptr, on_answer, new Forged(done));
}

// The bytes of a raw payload as the invocation script hands them over: its reader's size and
// the pieces its read function gives.
std::vector<std::uint8_t> bytes_of(JSCValue* payload) {
  std::vector<std::uint8_t> out;
  if (!jsc_value_is_object(payload) || jsc_value_is_string(payload)) return out;
  JSCValue* size_value = jsc_value_object_get_property(payload, "size");
  JSCValue* read = jsc_value_object_get_property(payload, "read");
  const double size = jsc_value_is_number(size_value) ? jsc_value_to_double(size_value) : 0;
  while (jsc_value_is_function(read) && static_cast<double>(out.size()) < size) {
    JSCValue* part =
        jsc_value_function_call(read, G_TYPE_DOUBLE, static_cast<double>(out.size()), G_TYPE_NONE);
    gsize length = jsc_value_is_typed_array(part) ? jsc_value_typed_array_get_size(part) : 0;
    const auto* at =
        length ? static_cast<const std::uint8_t*>(jsc_value_typed_array_get_data(part, nullptr))
               : nullptr;
    if (at) out.insert(out.end(), at, at + length);
    g_object_unref(part);
    if (!at) break;
  }
  g_object_unref(size_value);
  g_object_unref(read);
  return out;
}

// A header list of the invocation script's shape, [name, value, ...], holding `list` with
// "\0.other" after the first value.
JSCValue* with_nul(JSCValue* done, const std::vector<std::pair<std::string, std::string>>& list) {
  JSCContext* context = jsc_value_get_context(done);
  JSCValue* array = jsc_value_new_array(context, G_TYPE_NONE);
  guint index = 0;
  for (const auto& [header, value] : list) {
    std::string text = value;
    if (index == 0) text += std::string("\0.other", 7);
    GBytes* bytes = g_bytes_new(text.data(), text.size());
    JSCValue* name_value = jsc_value_new_string(context, header.c_str());
    JSCValue* text_value = jsc_value_new_string_from_bytes(context, bytes);
    jsc_value_object_set_property_at_index(array, index++, name_value);
    jsc_value_object_set_property_at_index(array, index++, text_value);
    g_object_unref(name_value);
    g_object_unref(text_value);
    g_bytes_unref(bytes);
  }
  return array;
}

void wrapped_invoke(JSCValue* secret, JSCValue* name, JSCValue* payload, JSCValue* headers,
                    JSCValue* done, gpointer data) {
  auto* wrapped = static_cast<Wrapped*>(data);
  g_secret = text_of(secret);
  std::vector<std::pair<std::string, std::string>> list;
  std::string how;
  JSCValue* length_value = jsc_value_object_get_property(headers, "length");
  int length = jsc_value_to_int32(length_value);
  g_object_unref(length_value);
  for (int i = 0; i + 1 < length && i < 64; i += 2) {
    JSCValue* header = jsc_value_object_get_property_at_index(headers, i);
    JSCValue* value = jsc_value_object_get_property_at_index(headers, i + 1);
    std::string header_text = text_of(header), value_text = text_of(value);
    g_object_unref(header);
    g_object_unref(value);
    if (header_text == "x-ov-forge") {
      how = value_text;
    } else {
      list.emplace_back(header_text, value_text);
    }
  }
  if (how.empty() || how == "passed-nul") {
    // Passed on to the shell's own extension: as they are, or with a NUL inside the first
    // header's value, which the invocation script would not pass.
    JSCValue* passed = how.empty() ? JSC_VALUE(g_object_ref(headers)) : with_nul(done, list);
    JSCValue* result = jsc_value_function_call(
        wrapped->real, JSC_TYPE_VALUE, secret, JSC_TYPE_VALUE, name, JSC_TYPE_VALUE, payload,
        JSC_TYPE_VALUE, passed, JSC_TYPE_VALUE, done, G_TYPE_NONE);
    if (result) g_object_unref(result);
    g_object_unref(passed);
    return;
  }
  WebKitWebPage* page = webkit_web_extension_get_page(g_extension, wrapped->page_id);
  if (!page) return call_back(done, "failed", "no page");
  std::string json = jsc_value_is_string(payload) ? text_of(payload) : "";
  send_forged(page, how, g_secret, text_of(name), json, bytes_of(payload), list, done);
}

void forge_from_here(JSCValue* command, JSCValue* done, gpointer data) {
  auto page_id = static_cast<guint64>(reinterpret_cast<std::uintptr_t>(data));
  WebKitWebPage* page = webkit_web_extension_get_page(g_extension, page_id);
  if (!page) return call_back(done, "failed", "no page");
  if (g_secret.empty()) return call_back(done, "failed", "no secret seen yet");
  send_forged(page, "json", g_secret, text_of(command), "{}", {}, {}, done);
}

void drop_wrapped(gpointer data) {
  auto* wrapped = static_cast<Wrapped*>(data);
  g_object_unref(wrapped->real);
  delete wrapped;
}

void on_window_object_cleared(WebKitScriptWorld* world, WebKitWebPage* page, WebKitFrame* frame,
                              gpointer) {
  if (!webkit_frame_is_main_frame(frame)) return;
  JSCContext* context = webkit_frame_get_js_context_for_script_world(frame, world);
  JSCValue* global = jsc_context_get_global_object(context);
  guint64 page_id = webkit_web_page_get_id(page);
  JSCValue* real = jsc_value_object_get_property(global, protocol::kNativeGlobal);
  if (jsc_value_is_function(real)) {
    JSCValue* wrapper = jsc_value_new_function(
        context, nullptr, G_CALLBACK(wrapped_invoke),
        new Wrapped{JSC_VALUE(g_object_ref(real)), page_id}, drop_wrapped, G_TYPE_NONE, 5,
        JSC_TYPE_VALUE, JSC_TYPE_VALUE, JSC_TYPE_VALUE, JSC_TYPE_VALUE, JSC_TYPE_VALUE);
    jsc_value_object_define_property_data(global, protocol::kNativeGlobal,
                                          JSC_VALUE_PROPERTY_CONFIGURABLE, wrapper);
    g_object_unref(wrapper);
  }
  g_object_unref(real);
  JSCValue* here =
      jsc_value_new_function(context, nullptr, G_CALLBACK(forge_from_here),
                             reinterpret_cast<gpointer>(static_cast<std::uintptr_t>(page_id)),
                             nullptr, G_TYPE_NONE, 2, JSC_TYPE_VALUE, JSC_TYPE_VALUE);
  jsc_value_object_set_property(global, "__ovForgeFromHere", here);
  g_object_unref(here);
  g_object_unref(global);
  g_object_unref(context);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize(WebKitWebExtension* extension) {
  g_extension = extension;
  // After the shell's own extension has left its function.
  g_signal_connect_after(webkit_script_world_get_default(), "window-object-cleared",
                         G_CALLBACK(on_window_object_cleared), nullptr);
}
