#include "main/shell_info.h"

namespace ov {

CommandResult cmd_ov_info(CommandCall&) { return fail("not yet"); }

}  // namespace ov
