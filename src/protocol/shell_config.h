// shell.json: the shell's settings beside the app folder, and the page flags derived from them.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "platform/state_registry.h"

namespace ov {

struct UpdateConfig {
  std::string endpoint;
  std::string pubkey;
  bool automatic = false;  // key `auto`
};

struct ShellConfig {
  std::string app;
  std::string name;
  std::string version;
  std::map<std::string, std::string> headers;  // std::map: ascending byte order of names
  bool suite = false;
  std::optional<bool> account;
  std::optional<UpdateConfig> updates;

  bool sign_in_enabled() const { return account.value_or(true); }
};

// The page flags script that app windows and the sign-in window run before their page.
struct ShellFlags {
  std::string script;
};

template <>
struct StateName<ShellConfig> {
  static constexpr const char* value = "ShellConfig";
};
template <>
struct StateName<ShellFlags> {
  static constexpr const char* value = "ShellFlags";
};

// Parses shell.json text; any fault anywhere gives the default record.
ShellConfig parse_shell_config(std::string_view text);
// Reads shell.json from the parent of the app folder; never fails.
ShellConfig load_shell_config(const std::filesystem::path& app_folder);
ShellFlags make_shell_flags(const ShellConfig& config);

}  // namespace ov
