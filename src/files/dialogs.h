// The open, save and folder dialogs of the page commands: their options record and the dialog
// description they build.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/dialogs.h"
#include "platform/json_value.h"

namespace ov {

struct Filter {
  std::string name;
  std::vector<std::string> extensions;  // as the page gave them, dots and all
};

struct DialogOpts {
  bool multiple = false;
  std::vector<Filter> filters;
  std::optional<std::string> title;
  std::optional<std::string> default_path;
};

// Object or array forms; throw RecordError with the reason.
Filter read_filter(const JsonValue& value);
DialogOpts read_dialog_opts(const JsonValue& value);

// Parent, cleaned filters and title.
DialogRequest build_file_dialog(WindowPtr window, const DialogOpts& opts);
// The local paths among picked entries, in order.
std::vector<std::string> picked_file_paths(const std::vector<std::string>& entries);

}  // namespace ov
