// Which proxy the environment names, read in a fixed order of variables.
#pragma once

#include <optional>
#include <string>

#include "platform/http/http.h"

namespace ov::http {

struct ProxyChoice {
  // The proxy for every request; nothing means direct.
  std::optional<std::string> proxy;
  // Comma-separated hosts reached directly; empty when none.
  std::string no_proxy;
};

// The first of ALL_PROXY, all_proxy, HTTPS_PROXY, https_proxy, HTTP_PROXY, http_proxy that is
// set to a value (an empty value counts as unset); NO_PROXY, or else no_proxy.
ProxyChoice proxy_from_environment(const Environment& environment);

}  // namespace ov::http
