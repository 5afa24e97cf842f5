// Native file dialogs. The blocking forms may be called from any thread but the main thread;
// they show the dialog on the main thread and wait for the person.
#pragma once

#include <functional>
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

// An information message with no parent window: the platform's single OK button, or two
// buttons of its own.
struct MessageRequest {
  std::string title;
  std::string text;
  struct Choice {
    std::string accept;
    std::string cancel;
  };
  std::optional<Choice> choice;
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
  // Shows a message and returns at once (main thread only). `answered` runs once, on the main
  // thread, with true only when the accepting button was chosen.
  virtual void show_message(const MessageRequest& request,
                            std::function<void(bool accepted)> answered) = 0;
};

}  // namespace ov
