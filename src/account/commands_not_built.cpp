// These features arrive in later versions of the shell; until then their commands say so.
#include "account/commands.h"

namespace ov {

namespace {
CommandResult not_built() { return fail("off: sign-in is not built into this version of the shell yet"); }
}  // namespace

CommandResult cmd_ov_account_status(CommandCall&) { return not_built(); }
CommandResult cmd_ov_account_sign_in(CommandCall&) { return not_built(); }
CommandResult cmd_ov_account_cancel(CommandCall&) { return not_built(); }
CommandResult cmd_ov_account_sign_out(CommandCall&) { return not_built(); }
CommandResult cmd_ov_account_open_device(CommandCall&) { return not_built(); }
CommandResult cmd_ov_account_window(CommandCall&) { return not_built(); }
CommandResult cmd_ov_cloud_request(CommandCall&) { return not_built(); }

}  // namespace ov
