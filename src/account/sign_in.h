// Device-code sign-in: the poll that waits for the person's approval on the website.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/app.h"

namespace ov {

// The body of one poll thread for one sign-in attempt. It ends when the attempt is stale,
// the code runs out, a token is stored, or the website refuses; it reports only by pushing
// an account status.
void poll_device_token(App& app, std::string device_code, std::uint64_t attempt,
                       std::uint64_t interval, std::uint64_t lifetime);

// Whether the website's approval address may be handed to the system opener: the site
// address itself, or it followed by '/', '?' or '#'.
bool is_on_site(const std::string& site, const std::string& address);

// Whether the text holds a C0 control character, DEL or a C1 control (in UTF-8).
bool has_control_characters(std::string_view text);

// An approval address the system opener may be given: on the site, and free of control
// characters (a line break would hand the opener a second address).
bool is_openable_approval_address(const std::string& site, const std::string& address);

// The device page for a user code: only ASCII letters, digits and '-' of the code are kept.
std::string device_page_url(const std::string& site, const std::string& code);

}  // namespace ov
