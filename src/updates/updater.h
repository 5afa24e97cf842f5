// The updater: reads the feed, picks this build's download, downloads it and checks its
// signature. The program gives it the feed address and public key at every check.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"
#include "updates/feed.h"
#include "updates/version.h"

namespace ov::updates {

// One GET as the updater makes it; the status is whatever the server answered.
struct HttpGetRequest {
  std::string url;
  std::string accept;
  // A longer body fails the request.
  std::size_t max_body = 0;
};
struct HttpGetAnswer {
  long status = 0;
  std::string reason;  // the server's reason phrase, when it sent one
  std::vector<std::uint8_t> body;
};
// Fails with the client's description when no answer came (name resolution, connection, TLS,
// time limit, a body over the limit or larger than memory allows).
using HttpGet = std::function<Result<HttpGetAnswer>(const HttpGetRequest&)>;

// This build as the feed sees it.
struct BuildTarget {
  Version current;
  std::string arch;         // "x86_64", "aarch64"
  std::string bundle_type;  // empty: none recorded
};
// The running program: the shell's version, the processor it was built for and the recorded
// bundle type; fails on a processor the updater does not know.
Result<BuildTarget> this_build();

struct Release {
  std::string version;  // without the leading "v"
  Download download;
};

// The largest feed answer that is read.
inline constexpr std::size_t kMaxFeedBytes = std::size_t{10} << 20;

class Updater {
 public:
  Updater(BuildTarget target, std::string public_key, std::string feed_url, HttpGet get);

  // Nothing when the feed offers no newer release.
  Result<std::optional<Release>> check() const;
  // The download's bytes once their signature has been checked.
  Result<std::vector<std::uint8_t>> download(const Release& release) const;

  // The feed address with its placeholders filled for this build.
  std::string feed_request_url() const;

 private:
  BuildTarget target_;
  std::string public_key_;
  std::string feed_url_;
  HttpGet get_;
};

}  // namespace ov::updates
