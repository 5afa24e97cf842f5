// Descriptors that arrive with a message between the shell and its web-process extension. Used on
// both sides, so it needs nothing but GIO.
#pragma once

#include <gio/gunixfdlist.h>

#include <cstddef>
#include <vector>

#include "platform/posix/unique_fd.h"

namespace ov::gui {

// Every descriptor of the list (none when there is no list), now owned by the caller and closed
// whatever happens next; the list is left empty.
inline std::vector<UniqueFd> take_fds(GUnixFDList* list) {
  std::vector<UniqueFd> out;
  if (!list) return out;
  gint count = 0;
  gint* fds = g_unix_fd_list_steal_fds(list, &count);
  out.reserve(static_cast<std::size_t>(count));
  for (gint i = 0; i < count; ++i) out.emplace_back(fds[i]);
  g_free(fds);
  return out;
}

}  // namespace ov::gui
