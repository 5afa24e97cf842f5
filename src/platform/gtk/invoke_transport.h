// Page-to-shell invocation. A shell window's top frame calls commands by one of two roads:
//
// Messages (when the web-process extension is loaded): each call is a message from the
// window's web page to its web view (see invoke_protocol.h); raw bytes both ways are sealed
// memory files passed with the messages. A message is refused, and nothing runs, when the web
// view is not a shell window's, the secret does not match, or its descriptors are not exactly
// the one sealed memory file of the announced size that a raw payload needs. Every descriptor a
// message brings is closed on every path.
//
// The app scheme (otherwise): the invocation object POSTs each call to kInvokePath (a path with
// a colon, which the app's file server never serves) with:
//   x-ov-key: the window's secret   x-ov-cmd: the command name, percent-encoded
//   x-ov-payload: json | bytes      the caller's own headers
// and the JSON text or the raw bytes as the body. A call is refused with 403, and nothing runs,
// when the requesting web view is not a shell window, the secret does not match, or an Origin
// header names another origin. Every other call is answered once with 200 and
//   x-ov-result: json | bytes | frame | error
// and the JSON text, the raw bytes or the error text as the body; a frame's body is the answer
// after its head, and the head comes base64-encoded in x-ov-frame-head.
#pragma once

#include <webkit2/webkit2.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/page_call.h"

namespace ov::gui {

class ShellApp;
class ShellWindow;

inline constexpr std::string_view kInvokePath = "/:ov/invoke";

// The scheme road: a request for kInvokePath.
void handle_invoke(ShellApp& app, WebKitURISchemeRequest* request);

// The message road: a message from the web page of `window`'s web view. False when it is not
// a call (its descriptors are closed all the same).
bool handle_invoke_message(ShellWindow& window, WebKitUserMessage* message);

// Shared by both roads.

// The command name as the invocation object encoded it (encodeURIComponent); nothing for a
// broken escape or text that is not UTF-8.
std::optional<std::string> decode_command_name(std::string_view encoded);

// The caller's own headers, names lower-cased, without the transport's.
void add_call_header(std::vector<Header>& headers, std::string name, std::string value);

// Hands a call to the command handler on the main thread; a window that has gone meanwhile
// gets nothing run (the responder answers "call dropped").
void dispatch_page_call(ShellApp& app, const std::weak_ptr<ShellWindow>& window, std::string name,
                        std::variant<JsonValue, RawBody> payload, std::vector<Header> headers,
                        std::shared_ptr<Responder> responder);

}  // namespace ov::gui
