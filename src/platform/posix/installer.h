// Starting a downloaded installer whose signature has been checked: its bytes become a
// private program file, and that very file runs detached from the shell.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "platform/result.h"

namespace ov {

struct StartedInstaller {
  pid_t pid = -1;
  std::filesystem::path file;
};

// Called once the installer's bytes are written and before it starts (tests use it to change
// the file under the shell's feet).
using InstallerWritten = std::function<void(const std::filesystem::path& file)>;

// Writes the bytes to a new file of mode 0700 in a new folder of mode 0700 under the first
// base folder that is safe and lets it run: $XDG_RUNTIME_DIR, else $TMPDIR, else /tmp. A base
// is safe when it is a real folder (not a link) owned by the user that nobody else can write,
// or a sticky folder owned by root such as /tmp; any other base is passed over like one that
// cannot be written. Everything is done through descriptors held open from the base folder
// down, and what starts is the written file itself, from its open descriptor: renaming or
// replacing anything on the way cannot change what runs. It starts with `args` in a session of
// its own, its input from /dev/null, default signal handling and an empty signal mask. A
// script installer reads itself through /dev/fd/N, which stays open for it.
// The error says why nothing could be started; then nothing is left behind.
Result<StartedInstaller> launch_installer(std::span<const std::uint8_t> bytes,
                                          const std::vector<std::string>& args,
                                          const InstallerWritten& written = {});

}  // namespace ov
