// Page commands of sign-in and the cloud proxy.
#pragma once

#include "platform/command_call.h"

namespace ov {

CommandResult cmd_ov_account_status(CommandCall& call);
CommandResult cmd_ov_account_sign_in(CommandCall& call);
CommandResult cmd_ov_account_cancel(CommandCall& call);
CommandResult cmd_ov_account_sign_out(CommandCall& call);
CommandResult cmd_ov_account_open_device(CommandCall& call);
CommandResult cmd_ov_account_window(CommandCall& call);
CommandResult cmd_ov_cloud_request(CommandCall& call);

}  // namespace ov
