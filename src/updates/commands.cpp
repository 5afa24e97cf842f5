#include "updates/commands.h"

#include "updates/settings.h"

namespace ov {

CommandResult cmd_ov_updates_status(CommandCall& call) {
  auto& up = call.state<updates::Updates>("up");
  return Reply::json_text(updates::updates_status_json(up));
}

CommandResult cmd_ov_updates_set_auto(CommandCall& call) {
  auto& up = call.state<updates::Updates>("up");
  const bool on = call.bool_arg("on");
  updates::store_auto_choice(up, on);
  return Reply::json_text(updates::updates_status_json(up));
}

}  // namespace ov
