// The shell's page commands: names, how each runs, and dispatch.
#pragma once

#include <string_view>

#include "platform/command_call.h"

namespace ov {

enum class Runs { AtOnce, Task };

struct CommandEntry {
  std::string_view name;
  Runs runs;
  CommandResult (*body)(CommandCall& call);
};

// The entry with exactly this name (byte for byte), or nothing.
const CommandEntry* find_command(std::string_view name);

// The page-command handler: false when the name is not one of the shell's commands.
bool dispatch_command(App& app, PageCall call);

}  // namespace ov
