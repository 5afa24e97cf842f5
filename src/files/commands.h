// Page commands of file access.
#pragma once

#include "platform/command_call.h"

namespace ov {

// Each takes the page's call and answers it; the dialog commands grant what the person picks, and
// the others check paths against the grants first.
CommandResult cmd_ov_stat(CommandCall& call);
CommandResult cmd_ov_list_dir(CommandCall& call);
CommandResult cmd_ov_read_file(CommandCall& call);
CommandResult cmd_ov_write_file(CommandCall& call);
CommandResult cmd_ov_open_dialog(CommandCall& call);
CommandResult cmd_ov_save_dialog(CommandCall& call);
CommandResult cmd_ov_open_folder_dialog(CommandCall& call);

}  // namespace ov
