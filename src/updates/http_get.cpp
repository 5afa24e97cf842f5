/*
 * Builds the updater's GET function: a closure that captures the proxy environment and the
 * download cap, and for each request makes a fresh HTTP client with the updater's user agent, time
 * limits and https-only redirects, then returns status, reason and body. A request whose max_body
 * is the largest size_t is taken as a download, getting the two-hour limit and the memory cap
 * instead of its own limit.
 */
#include "updates/http_get.h"

#include <unistd.h>

#include <limits>

#ifndef OV_VERSION
#define OV_VERSION "0.4.0"
#endif

namespace ov::updates {
namespace {

// A feed answers at once; a download may take long, but never stalls for a minute.
constexpr std::chrono::seconds kFeedTimeLimit{60};
constexpr std::chrono::hours kDownloadTimeLimit{2};
constexpr std::chrono::seconds kStallLimit{60};

}  // namespace

// Pages times page size, e.g. 4,194,304 pages of 4096 bytes give 16 GiB; when sysconf fails or
// reports nothing, the largest uint64 is returned, which leaves downloads uncapped.
std::uint64_t physical_memory_bytes() {
  long pages = ::sysconf(_SC_PHYS_PAGES);
  long page_size = ::sysconf(_SC_PAGESIZE);
  if (pages <= 0 || page_size <= 0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page_size);
}

HttpGet updater_http_get(http::Environment environment, std::uint64_t download_limit) {
  return [environment = std::move(environment),
          download_limit](const HttpGetRequest& request) -> Result<HttpGetAnswer> {
    const bool is_download = request.max_body == std::numeric_limits<std::size_t>::max();
    http::ClientSettings settings;
    settings.user_agent = "Orvane-desktop-updater/" OV_VERSION;
    settings.time_limit = is_download ? std::chrono::milliseconds(kDownloadTimeLimit)
                                      : std::chrono::milliseconds(kFeedTimeLimit);
    settings.stall_limit = kStallLimit;
    settings.redirects = http::Redirects::HttpsOnly;
    settings.environment = environment;
    auto client = http::make_client(std::move(settings));

    http::Request get;
    get.url = request.url;
    get.headers = {{"Accept", request.accept}};
    get.body_limit = is_download ? download_limit : request.max_body;
    auto response = client->send(get);
    if (!response) return Error{response.error()};
    if (response->body_error) return fail(*response->body_error);
    HttpGetAnswer answer;
    answer.status = response->status();
    answer.reason = response->head.reason;
    // No room was asked for in front of the body, so the buffer is moved, not copied.
    answer.body = std::move(response->body);
    // Any bytes before body_offset are erased, so answer.body starts at the payload.
    if (response->body_offset > 0) {
      answer.body.erase(answer.body.begin(),
                        answer.body.begin() + static_cast<std::ptrdiff_t>(response->body_offset));
    }
    return answer;
  };
}

}  // namespace ov::updates
