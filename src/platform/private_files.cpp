#include "platform/private_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <iterator>
#include <string>
#include <vector>

#include "platform/atomic_file.h"
#include "platform/posix/unique_fd.h"

namespace ov {
namespace {

constexpr mode_t kGroupAndOthers = S_IRWXG | S_IRWXO;

// Sets the folder's mode through a descriptor of the folder itself, opened without following
// a link, so that what is changed is exactly what was checked: a real folder of the user's.
// `made` folders (just made by the shell) get 0700 whole; existing ones only lose the rights
// of the group and others, keeping whatever else the person set.
bool close_folder(const std::filesystem::path& folder, bool made) {
  UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return false;
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::geteuid()) {
    return false;
  }
  const mode_t current = info.st_mode & 07777;
  const mode_t wanted = made ? S_IRWXU : current & ~kGroupAndOthers;
  if (current == wanted) return true;
  return ::fchmod(fd.get(), wanted) == 0;
}

}  // namespace

bool make_private_folder(const std::filesystem::path& given) {
  // A trailing slash would make the kernel follow a link in the last component.
  std::string text = given.native();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  if (text.empty()) return false;
  const std::filesystem::path folder(text);
  // The folders that do not exist yet, the deepest first; a link, even a dangling one, exists.
  std::vector<std::filesystem::path> missing;
  for (std::filesystem::path step = folder; !step.empty();) {
    struct stat info {};
    if (::lstat(step.c_str(), &info) == 0 || errno != ENOENT) break;
    missing.push_back(step);
    std::filesystem::path up = step.parent_path();
    if (up == step) break;
    step = std::move(up);
  }
  bool leaf_made = false;
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), S_IRWXU) != 0) {
      if (errno == EEXIST) continue;  // made meanwhile by someone else: judged as it stands
      return false;
    }
    const bool leaf = std::next(it) == missing.rend();
    if (leaf) {
      leaf_made = true;
    } else {
      close_folder(*it, true);
    }
  }
  return close_folder(folder, leaf_made);
}

int store_private_file(const std::filesystem::path& file, std::string_view content) {
  const std::filesystem::path folder = file.parent_path();
  make_private_folder(folder);
  return replace_file_atomically(folder.native(), file.filename().native(), file.native(),
                                 reinterpret_cast<const std::uint8_t*>(content.data()),
                                 content.size(), ReplacedMode::owner_only);
}

}  // namespace ov
