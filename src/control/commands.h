// Page commands of the local control server.
#pragma once

#include "platform/command_call.h"

namespace ov {

CommandResult cmd_ov_control_start(CommandCall& call);
CommandResult cmd_ov_control_stop(CommandCall& call);
CommandResult cmd_ov_control_server(CommandCall& call);
CommandResult cmd_ov_control_new_token(CommandCall& call);
CommandResult cmd_ov_control_drop_session(CommandCall& call);
CommandResult cmd_ov_control_reply(CommandCall& call);

}  // namespace ov
