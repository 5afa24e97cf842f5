// Page commands of updates.
#pragma once

#include "platform/command_call.h"

namespace ov {

CommandResult cmd_ov_updates_status(CommandCall& call);
CommandResult cmd_ov_updates_set_auto(CommandCall& call);
CommandResult cmd_ov_updates_check(CommandCall& call);

}  // namespace ov
