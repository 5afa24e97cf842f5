// Making the sign-in state at start.
#pragma once

#include <memory>
#include <string>

#include "account/account.h"

namespace ov {

struct AccountSettings {
  // Build settings.
  std::string site;
  std::string app_id;
  std::string token_prefix;
  std::string version;
  // `name` of shell.json, else the product name.
  std::string display_name;
  bool enabled = true;
};

// The shared `Account` on the system's credential store and the website client, with the
// device label from the environment and the hostname file.
std::shared_ptr<Account> make_account(const AccountSettings& settings);

}  // namespace ov
