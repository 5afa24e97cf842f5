// Native file dialogs. The blocking forms may be called from any thread but the main thread;
// they show the dialog on the main thread and wait for the person.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/window.h"

namespace ov {

struct DialogFilter {
  std::string name;
  std::vector<std::string> extensions;  // without leading dots
};

struct DialogRequest {
  WindowPtr parent;
  std::optional<std::string> title;
  std::vector<DialogFilter> filters;
  std::optional<std::string> start_folder;
  std::optional<std::string> suggested_name;
};

class Dialogs {
 public:
  virtual ~Dialogs() = default;
  // Local paths chosen, or nothing when cancelled.
  virtual std::optional<std::vector<std::string>> pick_files(const DialogRequest& request,
                                                             bool multiple) = 0;
  virtual std::optional<std::string> save_file(const DialogRequest& request) = 0;
  virtual std::optional<std::string> pick_folder(const DialogRequest& request) = 0;
  // The save dialog shown and awaited on the calling (main) thread.
  virtual std::optional<std::string> save_file_now(const DialogRequest& request) = 0;
};

}  // namespace ov
