#include <optional>
#include <string>
#include <string_view>

#include "platform/text.h"
#include "platform/window_spec.h"
#include "protocol/start_url.h"
#include "windows/app_window.h"

namespace ov {
namespace {

constexpr std::string_view kAppHost = "localhost";

// The authority of a hierarchical URL (what follows "scheme://" up to the path, query or
// fragment), or nothing when the URL has none.
std::optional<std::string_view> authority_of(std::string_view rest) {
  if (rest.substr(0, 2) != "//") return std::nullopt;
  rest.remove_prefix(2);
  return rest.substr(0, rest.find_first_of("/?#"));
}

}  // namespace

bool is_app_url(const std::string& url) {
  if (is_written_document_url(url)) return true;
  auto colon = url.find(':');
  if (colon == std::string::npos || colon == 0) return false;
  std::string_view scheme = std::string_view(url).substr(0, colon);
  if (!equals_ignoring_ascii_case(scheme, kAppScheme)) return false;
  // The app's origin exactly: no user information, no port, and the host as the web view keeps
  // it (a host of this scheme is not case-folded, so LOCALHOST is another origin).
  return authority_of(std::string_view(url).substr(colon + 1)) == kAppHost;
}

}  // namespace ov
