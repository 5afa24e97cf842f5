// These features arrive in later versions of the shell; until then their commands say so.
#include "updates/commands.h"

namespace ov {

namespace {
CommandResult not_built() { return fail("off: updating is not built into this version of the shell yet"); }
}  // namespace

CommandResult cmd_ov_updates_status(CommandCall&) { return not_built(); }
CommandResult cmd_ov_updates_set_auto(CommandCall&) { return not_built(); }
CommandResult cmd_ov_updates_check(CommandCall&) { return not_built(); }

}  // namespace ov
