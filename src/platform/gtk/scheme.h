// The app scheme: registration with the web view and the answers to its requests.
#pragma once

#include <webkit2/webkit2.h>

#include <vector>

#include "platform/page_call.h"
#include "platform/result.h"

namespace ov::gui {

class ShellApp;

// Registers the app's scheme on the default web context, as a secure scheme (pages keep a
// secure context). The invocation path is answered first; every other request goes to the
// app's scheme handler.
Status register_app_scheme(ShellApp& app);

// Answers a request (main thread). A Content-Type header also sets the answer's MIME type;
// headers no HTTP answer can carry are left out.
void send_response(WebKitURISchemeRequest* request, int status, const std::vector<Header>& headers,
                   Bytes body);

// The request's headers, in the order given.
std::vector<Header> request_headers(WebKitURISchemeRequest* request);

}  // namespace ov::gui
