// Native file dialogs (GtkFileChooserNative, which goes through the desktop portal when there
// is one) and message dialogs (GtkMessageDialog). GTK shows them on the main thread; the
// blocking forms post there and wait.
#pragma once

#include "platform/dialogs.h"

namespace ov::gui {

class NativeDialogs final : public Dialogs {
 public:
  std::optional<std::vector<std::string>> pick_files(const DialogRequest& request,
                                                     bool multiple) override;
  std::optional<std::string> save_file(const DialogRequest& request) override;
  std::optional<std::string> pick_folder(const DialogRequest& request) override;
  std::optional<std::string> save_file_now(const DialogRequest& request) override;
  void show_message(const MessageRequest& request,
                    std::function<void(bool accepted)> answered) override;
};

}  // namespace ov::gui
