// The updater's GETs on the shell's HTTP client: the same proxy and certificate settings as
// the account website's client, redirects followed only to https addresses.
#pragma once

#include <cstdint>

#include "platform/http/http.h"
#include "updates/updater.h"

namespace ov::updates {

// The memory of this machine: no download larger than that can be held.
std::uint64_t physical_memory_bytes();

// `download_limit` caps bodies asked for without a limit of their own (the download).
HttpGet updater_http_get(http::Environment environment = http::process_environment(),
                         std::uint64_t download_limit = physical_memory_bytes());

}  // namespace ov::updates
