// Reading a message between the shell and its web-process extension (invoke_protocol.h) as far
// as its name and parameters. Used on both sides, which read every message the same way: its
// descriptors are taken first, so each is closed whatever happens next, and its parameters count
// only when the message has the expected name and they have the expected type.
#pragma once

#include <gio/gio.h>

#include <vector>

#include "platform/gtk/fd_list.h"
#include "platform/posix/unique_fd.h"

namespace ov::gui {

struct MessageHead {
  std::vector<UniqueFd> fds;   // every descriptor the message carried, now owned here
  bool named = false;          // it has the expected name
  GVariant* params = nullptr;  // its parameters when named and of the expected type (the
                               // message keeps them)
};

// `message` is a WebKitUserMessage. A template, so that this header needs neither of WebKit's
// two headers: the shell includes webkit2.h and the extension webkit-web-extension.h, which may
// not be included together; the calls are found where the template is used.
template <typename Message>
MessageHead read_message_head(Message* message, const char* name, const char* type) {
  MessageHead head;
  head.fds = take_fds(webkit_user_message_get_fd_list(message));
  head.named = g_strcmp0(webkit_user_message_get_name(message), name) == 0;
  GVariant* params = webkit_user_message_get_parameters(message);
  if (head.named && params && g_variant_is_of_type(params, G_VARIANT_TYPE(type))) {
    head.params = params;
  }
  return head;
}

}  // namespace ov::gui
