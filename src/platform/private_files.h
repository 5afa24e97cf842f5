// The person's own folders and files: what the shell keeps for them (grants, places, settings,
// window geometry, the web engine's website data and caches) lists the files they opened and
// what they did, so nobody else on the machine may read it, whatever the umask says.
#pragma once

#include <filesystem>
#include <string_view>

namespace ov {

// Makes `folder` a folder of the user's that only they can enter: a missing one is made 0700,
// as are the missing folders above it; an existing real folder of the user's loses every right
// of its group and of others. A symbolic link, something that is no folder, or a folder of
// another user is left exactly as it is: never followed, never changed, and nothing fails.
// True when the folder is now a folder of the user's closed to everyone else.
bool make_private_folder(const std::filesystem::path& folder);

// Replaces the shell's own file `file` with `content`, atomically and with mode 0600, in its
// folder made private first. 0 on success, else the errno of the step that failed (the old
// content then stays whole).
int store_private_file(const std::filesystem::path& file, std::string_view content);

}  // namespace ov
