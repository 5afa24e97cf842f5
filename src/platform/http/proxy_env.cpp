/*
 * Picks the proxy and the no-proxy list from an injected environment reader, so the same lookup
 * works on any environment.
 */
#include "platform/http/proxy_env.h"

#include <array>

namespace ov::http {

ProxyChoice proxy_from_environment(const Environment& environment) {
  static constexpr std::array<const char*, 6> kProxyVariables{
      "ALL_PROXY", "all_proxy", "HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy"};
  ProxyChoice choice;
  for (const char* name : kProxyVariables) {
    auto value = environment(name);
    // An empty value is passed over, so an empty ALL_PROXY falls through to all_proxy.
    if (value && !value->empty()) {
      choice.proxy = *value;
      break;
    }
  }
  // NO_PROXY wins even when it is set but empty, unlike the proxy variables.
  if (auto value = environment("NO_PROXY")) {
    choice.no_proxy = *value;
  } else if (auto lower = environment("no_proxy")) {
    choice.no_proxy = *lower;
  }
  return choice;
}

}  // namespace ov::http
