// Starting a downloaded installer whose signature has been checked: its bytes become a
// private program file, and it runs detached from the shell.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "platform/result.h"

namespace ov {

struct StartedInstaller {
  pid_t pid = -1;
  std::filesystem::path file;
};

// Writes the bytes to a new file of mode 0700 in a new folder that only the user can write
// (under $XDG_RUNTIME_DIR, else $TMPDIR, else /tmp; the first that lets it run), and starts it
// with `args` in a session of its own, its input from /dev/null and default signal handling.
// The error says why nothing could be started; then nothing is left behind.
Result<StartedInstaller> launch_installer(std::span<const std::uint8_t> bytes,
                                          const std::vector<std::string>& args);

}  // namespace ov
