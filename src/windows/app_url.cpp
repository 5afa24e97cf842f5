#include <algorithm>
#include <cctype>
#include <string>
#include <string_view>

#include "protocol/start_url.h"
#include "windows/app_window.h"

namespace ov {
namespace {

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// The host of a hierarchical URL (after "scheme://"), without user information and port.
std::string host_of(std::string_view rest) {
  if (rest.substr(0, 2) != "//") return {};
  rest.remove_prefix(2);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  if (!authority.empty() && authority.front() == '[') {
    return lower_ascii(authority.substr(0, authority.find(']') + 1));
  }
  return lower_ascii(authority.substr(0, authority.find(':')));
}

}  // namespace

bool is_app_url(const std::string& url) {
  auto colon = url.find(':');
  if (colon == std::string::npos || colon == 0) return false;
  std::string scheme = lower_ascii(std::string_view(url).substr(0, colon));
  if (scheme == "about" || scheme == "blob" || scheme == "data") return true;
  if (scheme == kAppScheme) return true;
  if (scheme == "http" || scheme == "https") {
    return host_of(std::string_view(url).substr(colon + 1)) ==
           std::string(kAppScheme) + ".localhost";
  }
  return false;
}

}  // namespace ov
