// The request of ov_windows_open, read from the page's `args` value.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/json_value.h"

namespace ov {

struct OpenArgs {
  std::string app;
  std::vector<std::string> paths;  // files handed to the new window, each already granted
  std::string search;              // empty, or a query beginning with '?'
};

// From {"app", "paths"?, "search"?} or [app, paths?, search?]; throws RecordError with the
// reason when the value has another shape.
OpenArgs read_open_args(const JsonValue& value);

// 1 to 32 bytes of a-z and 0-9, and not the hub's own id.
bool is_valid_app_id(std::string_view app);
// Empty, or at most 512 visible ASCII bytes beginning with '?', with no '#' and no '\'.
bool is_valid_search(std::string_view search);

}  // namespace ov
