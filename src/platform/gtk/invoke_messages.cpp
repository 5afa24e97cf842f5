// The message road of page-to-shell invocation (see invoke_transport.h and invoke_protocol.h).
#include <gio/gunixfdlist.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "platform/call_headers.h"
#include "platform/gtk/invoke_message.h"
#include "platform/gtk/invoke_protocol.h"
#include "platform/gtk/invoke_transport.h"
#include "platform/gtk/main_thread.h"
#include "platform/gtk/secret.h"
#include "platform/gtk/shell_app.h"
#include "platform/gtk/shell_window.h"
#include "platform/json_value.h"
#include "platform/posix/sealed_body.h"
#include "platform/posix/sealed_memfd.h"
#include "platform/text.h"

namespace ov::gui {
namespace {

namespace protocol = invoke_protocol;

std::string utf8_text(std::string text) {
  if (is_valid_utf8(text)) return text;
  return lossy_utf8(text);
}

// Answers one call of the message road exactly once, from any thread; one dropped unanswered
// answers "call dropped". The bytes of an answer go into a sealed memory file on the thread
// that answers (a task's worker: commands with byte answers run as tasks).
class MessageResponder final : public Responder {
 public:
  explicit MessageResponder(WebKitUserMessage* message)
      : message_(WEBKIT_USER_MESSAGE(g_object_ref(message))) {}
  ~MessageResponder() override { reject("call dropped"); }

  void resolve(Reply reply) override {
    if (answered_.exchange(true)) return;
    if (reply.kind == Reply::Kind::Json) {
      deliver("json", std::move(reply.json), 0, UniqueFd());
      return;
    }
    std::uint64_t size = reply.bytes.size();
    auto sealed = reply.kind == Reply::Kind::File
                      ? (reply.file && *reply.file ? sealed_memfd_from_file(reply.file->get(), size)
                                                   : Result<UniqueFd>(fail("no file")))
                      : sealed_memfd_from_bytes(reply.bytes.data(), reply.bytes.size());
    // A frame's head travels in the message, the rest in the memory file.
    Bytes head = std::move(reply.head);
    reply = Reply::null();  // the bytes are in the memory file now
    if (!sealed) {
      deliver("error",
              "invoke failed: the answer's bytes could not be handed over (" + sealed.error() + ")",
              0, UniqueFd());
      return;
    }
    const char* kind = head.empty() ? "bytes" : "frame";
    deliver(kind, "", size, std::move(*sealed), std::move(head));
  }

  void reject(std::string error_text) override {
    if (answered_.exchange(true)) return;
    deliver("error", std::move(error_text), 0, UniqueFd());
  }

 private:
  void deliver(const char* kind, std::string text, std::uint64_t size, UniqueFd fd,
               Bytes head = {}) {
    WebKitUserMessage* message = message_;  // released on the main thread only
    auto body = std::make_shared<UniqueFd>(std::move(fd));
    post_to_main(
        [message, kind, text = utf8_text(std::move(text)), size, body, head = std::move(head)] {
          GVariant* head_bytes =
              g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, head.data(), head.size(), 1);
          GVariant* params =
              g_variant_new("(sst@ay)", kind, text.c_str(), static_cast<guint64>(size), head_bytes);
          WebKitUserMessage* reply;
          if (*body) {
            int descriptor = body->release();
            GUnixFDList* fds = g_unix_fd_list_new_from_array(&descriptor, 1);  // takes it
            reply = webkit_user_message_new_with_fd_list(protocol::kAnswerMessage, params, fds);
            g_object_unref(fds);
          } else {
            reply = webkit_user_message_new(protocol::kAnswerMessage, params);
          }
          webkit_user_message_send_reply(message, reply);
          g_object_unref(message);
        });
  }

  WebKitUserMessage* message_;
  std::atomic<bool> answered_{false};
};

void refuse(MessageResponder& responder) { responder.reject("invoke refused"); }

}  // namespace

bool handle_invoke_message(ShellWindow& window, WebKitUserMessage* message) {
  // Its descriptors are owned from here on, so each is closed whatever happens next.
  MessageHead head = read_message_head(message, protocol::kCallMessage, protocol::kCallType);
  if (!head.named) return false;
  auto responder = std::make_shared<MessageResponder>(message);
  // Popups and windows without scripts have no secret and never invoke.
  if (!window.is_shell() || !head.params) {
    refuse(*responder);
    return true;
  }
  const char* secret = nullptr;
  const char* encoded_name = nullptr;
  const char* json = nullptr;
  GVariantIter* header_list = nullptr;
  gboolean raw = FALSE;
  guint64 size = 0;
  g_variant_get(head.params, "(&s&s&sa(ss)bt)", &secret, &encoded_name, &json, &header_list, &raw,
                &size);
  std::unique_ptr<GVariantIter, decltype(&g_variant_iter_free)> header_iter(header_list,
                                                                            g_variant_iter_free);
  if (!secrets_equal(secret, window.secret())) {
    refuse(*responder);
    return true;
  }
  // A raw payload is exactly one sealed memory file of the announced size; anything else
  // carries no descriptor.
  std::vector<UniqueFd>& fds = head.fds;
  bool descriptors_fit =
      raw ? fds.size() == 1 && !sealed_memfd_fault(fds[0].get(), size) : fds.empty() && size == 0;
  if (!descriptors_fit) {
    refuse(*responder);
    return true;
  }
  // The page's headers as the extension took them, checked again: the web process may not be
  // the invocation script's.
  CallHeaders given;
  const char* header_name = nullptr;
  const char* header_value = nullptr;
  while (g_variant_iter_next(header_iter.get(), "(&s&s)", &header_name, &header_value)) {
    if (!given.take(header_name, header_value)) {
      responder->reject(std::string(kCallHeaderRefused));
      return true;
    }
  }
  std::vector<Header> headers;
  for (auto& [header, value] : given.release()) {
    add_call_header(headers, std::move(header), std::move(value));
  }
  std::optional<std::string> name = decode_command_name(encoded_name);
  if (!name) {
    responder->reject("invalid command name");
    return true;
  }

  ShellApp& app = window.app();
  std::weak_ptr<ShellWindow> caller = window.weak_from_this();
  std::variant<JsonValue, RawBody> payload;
  if (raw) {
    // Mapped where it lies: the page's bytes reach the command without a copy.
    auto body = map_sealed_memfd(std::move(fds[0]), size);
    if (!body) {
      responder->reject("invoke failed: the call's bytes could not be read (" + body.error() + ")");
      return true;
    }
    payload = std::move(*body);
  } else {
    auto parsed = parse_json_strict(json);
    if (!parsed) {
      responder->reject("invalid JSON payload");
      return true;
    }
    payload = std::move(*parsed);
  }
  dispatch_page_call(app, caller, std::move(*name), std::move(payload), std::move(headers),
                     std::move(responder));
  return true;
}

}  // namespace ov::gui
