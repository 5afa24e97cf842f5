/*
 * Classifies an address by its scheme, the text before the first colon, ignoring ASCII case; a
 * missing or empty scheme never matches.
 */
#include "platform/window_spec.h"

#include "platform/text.h"

namespace ov {

bool is_written_document_url(std::string_view url) {
  auto colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  std::string_view scheme = url.substr(0, colon);
  return equals_ignoring_ascii_case(scheme, "about") ||
         equals_ignoring_ascii_case(scheme, "blob") || equals_ignoring_ascii_case(scheme, "data");
}

}  // namespace ov
