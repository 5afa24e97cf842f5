// Page commands of suite windows.
#pragma once

#include "platform/command_call.h"

namespace ov {

// Each handler takes the page's call and answers with a reply or a failure reason.
CommandResult cmd_ov_windows_open(CommandCall& call);
CommandResult cmd_ov_windows_list(CommandCall& call);
CommandResult cmd_ov_windows_focus(CommandCall& call);
CommandResult cmd_ov_windows_focus_hub(CommandCall& call);
CommandResult cmd_ov_close_window(CommandCall& call);
CommandResult cmd_ov_set_fullscreen(CommandCall& call);
// Hands the calling window the launch files waiting for it.
CommandResult cmd_ov_launch_files(CommandCall& call);

}  // namespace ov
