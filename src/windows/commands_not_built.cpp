// These features arrive in later versions of the shell; until then their commands say so.
#include "windows/commands.h"

namespace ov {

namespace {
CommandResult not_built() { return fail("off: suite windows is not built into this version of the shell yet"); }
}  // namespace

CommandResult cmd_ov_windows_open(CommandCall&) { return not_built(); }
CommandResult cmd_ov_windows_list(CommandCall&) { return not_built(); }
CommandResult cmd_ov_windows_focus(CommandCall&) { return not_built(); }
CommandResult cmd_ov_windows_focus_hub(CommandCall&) { return not_built(); }
CommandResult cmd_ov_close_window(CommandCall&) { return not_built(); }
CommandResult cmd_ov_set_fullscreen(CommandCall&) { return not_built(); }

}  // namespace ov
