#include "account/account_state.h"

#include <sys/stat.h>

#include <fstream>
#include <iterator>

#include "account/site_client.h"
#include "platform/secret/secret_service.h"

namespace ov {
namespace {

constexpr std::streamsize kHostnameFileLimit = 4096;

// Only a regular file is read, so a fifo or device in its place cannot hold setup.
std::optional<std::string> read_hostname_file() {
  const char* path = "/etc/hostname";
  struct stat info {};
  if (stat(path, &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text(kHostnameFileLimit, '\0');
  in.read(text.data(), kHostnameFileLimit);
  text.resize(static_cast<std::size_t>(in.gcount()));
  return text;
}

}  // namespace

std::shared_ptr<Account> make_account(const AccountSettings& settings) {
  auto account = std::make_shared<Account>();
  account->site = settings.site;
  account->service = settings.app_id;
  account->client_name =
      device_label(settings.display_name, http::process_environment(), read_hostname_file);
  account->enabled = settings.enabled;
  account->token_prefix = settings.token_prefix;
  account->status = initial_account_status(settings.enabled);
  account->credentials = make_secret_service_store();
  // Every operation gets a new client; the proxy variables are read when it is made.
  account->http_agent = [client_settings = account_client_settings(settings.version)] {
    return http::make_client(client_settings);
  };
  return account;
}

}  // namespace ov
