/*
 * Answers the update check command with an "off" error.
 */
#include "updates/commands.h"

namespace ov {

CommandResult cmd_ov_updates_check(CommandCall&) {
  return fail("off: checking for updates is not built into this version of the shell yet");
}

}  // namespace ov
