// The page-side command invocation function of this window shell, as an expression a script
// evaluated in a shell window's top frame can call: invoke(name, payload, options).
#pragma once

#include <string_view>

namespace ov {

inline constexpr std::string_view kPageInvokeExpression = "window.__ovShellIpc.invoke";

}  // namespace ov
