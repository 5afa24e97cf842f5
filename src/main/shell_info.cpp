#include "main/shell_info.h"

#include <nlohmann/json.hpp>

#include "protocol/shell_config.h"

namespace ov {

CommandResult cmd_ov_info(CommandCall& call) {
  // Inputs in their declared order: application, calling window, state `cfg`.
  [[maybe_unused]] App& app = call.app();
  Window& window = call.window();
  const ShellConfig& cfg = call.state<ShellConfig>("cfg");

  // A dynamic object: nlohmann::json keeps its keys in ascending byte order.
  nlohmann::json info = {
      {"app", cfg.app},
      {"name", cfg.name},
      {"platform", "linux"},
      {"shell", OV_VERSION},
      {"suite", cfg.suite},
      {"version", cfg.version},
      {"windowId", window.label()},
  };
  return Reply::json_text(info.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

}  // namespace ov
