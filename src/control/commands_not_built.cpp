// These features arrive in later versions of the shell; until then their commands say so.
#include "control/commands.h"

namespace ov {

namespace {
CommandResult not_built() { return fail("off: the control server is not built into this version of the shell yet"); }
}  // namespace

CommandResult cmd_ov_control_start(CommandCall&) { return not_built(); }
CommandResult cmd_ov_control_stop(CommandCall&) { return not_built(); }
CommandResult cmd_ov_control_server(CommandCall&) { return not_built(); }
CommandResult cmd_ov_control_new_token(CommandCall&) { return not_built(); }
CommandResult cmd_ov_control_drop_session(CommandCall&) { return not_built(); }
CommandResult cmd_ov_control_reply(CommandCall&) { return not_built(); }

}  // namespace ov
