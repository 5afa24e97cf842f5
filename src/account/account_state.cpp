#include "account/account_state.h"

#include <unistd.h>

#include <cerrno>

#include "account/site_client.h"
#include "platform/regular_file.h"
#include "platform/secret/secret_service.h"

namespace ov {
namespace {

constexpr std::size_t kHostnameFileLimit = 4096;

// Only a regular file is read, so a fifo or device in its place cannot hold setup; its
// descriptor is close-on-exec like every other of the shell's.
std::optional<std::string> read_hostname_file() {
  RegularFileOpen opened = open_regular_file("/etc/hostname");
  if (!opened.ok()) return std::nullopt;
  std::string text(kHostnameFileLimit, '\0');
  std::size_t filled = 0;
  while (filled < text.size()) {
    const ssize_t n = ::read(opened.fd.get(), text.data() + filled, text.size() - filled);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  text.resize(filled);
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
