// The cloud request proxy: pages reach the website's sync API through the shell, which adds
// the token; the answer comes back as one frame.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/http/http.h"
#include "platform/page_call.h"

namespace ov {

// Every byte is TAB or lies in 0x20..0x7E (an empty value is usable).
bool is_usable_header_value(std::string_view value);

// The paths pages may reach: below /api/v1/sync/, or /api/v1/me with or without a query;
// nothing that could climb out of them (.., #, \, encoded dots, slashes and backslashes) and
// only visible ASCII.
bool is_allowed_cloud_path(std::string_view path);

// The JSON header block of a frame: content-type, retry-after, x-orvane-sha256 and
// x-orvane-version, when present with a usable value (the first of repeated headers).
std::string cloud_header_block(const http::ResponseHead& head);

// Writes status and header block into the first 6 + block bytes of `frame`.
void fill_frame_head(Bytes& frame, int status, std::string_view header_block);

}  // namespace ov
