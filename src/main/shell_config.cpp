// Stub: replaced by the real implementation.
#include "main/shell_config.h"
namespace ov {
ShellConfig parse_shell_config(std::string_view) { return {}; }
ShellConfig load_shell_config(const std::filesystem::path&) { return {}; }
ShellFlags make_shell_flags(const ShellConfig&) { return {"window.__ovShellFlags=Object.freeze({account:true,suite:false});"}; }
}  // namespace ov
