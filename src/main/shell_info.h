// The command that reports the shell and its settings to a page.
#pragma once

#include "platform/command_call.h"

namespace ov {

CommandResult cmd_ov_info(CommandCall& call);

}  // namespace ov
