// These features arrive in later versions of the shell; until then their commands say so.
#include "files/commands.h"

namespace ov {

namespace {
CommandResult not_built() { return fail("off: file access is not built into this version of the shell yet"); }
}  // namespace

CommandResult cmd_ov_stat(CommandCall&) { return not_built(); }
CommandResult cmd_ov_list_dir(CommandCall&) { return not_built(); }
CommandResult cmd_ov_read_file(CommandCall&) { return not_built(); }
CommandResult cmd_ov_write_file(CommandCall&) { return not_built(); }
CommandResult cmd_ov_open_dialog(CommandCall&) { return not_built(); }
CommandResult cmd_ov_save_dialog(CommandCall&) { return not_built(); }
CommandResult cmd_ov_open_folder_dialog(CommandCall&) { return not_built(); }
CommandResult cmd_ov_launch_files(CommandCall&) { return not_built(); }

}  // namespace ov
