#include "updates/commands.h"

#include <nlohmann/json.hpp>

#include "updates/check.h"
#include "updates/http_get.h"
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

CommandResult cmd_ov_updates_check(CommandCall& call) {
  auto outcome = updates::run_update_check(call.app(), true, updates::updater_http_get());
  // Only a platform whose installer start returns (the in-memory one of the tests) gets here
  // without an outcome: the real one has ended the program.
  if (!outcome) return reply_null();
  if (!*outcome) return fail(outcome->error());
  return Reply::json_text(nlohmann::json(outcome->value()).dump());
}

}  // namespace ov
