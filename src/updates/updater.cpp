/*
 * Puts together the update check and the download for this build. this_build reports the compiled
 * processor, version and bundle type; Updater keeps them with the public key, the feed address and
 * a GET function. check fetches and parses the feed, ends with no release when the version is not
 * newer, and otherwise picks the download; download fetches that file and returns its bytes only
 * after verify_minisign accepts them for the release's version.
 */
#include "updates/updater.h"

#include <limits>

#include "platform/http/http.h"
#include "updates/minisign.h"

#ifndef OV_VERSION
#define OV_VERSION "0.4.0"
#endif
#ifndef OV_BUNDLE_TYPE
#define OV_BUNDLE_TYPE ""
#endif

namespace ov::updates {
namespace {

constexpr std::string_view kTarget = "linux";

// Empty for any other processor, which this_build turns into an error.
constexpr std::string_view build_arch() {
#if defined(__x86_64__)
  return "x86_64";
#elif defined(__aarch64__)
  return "aarch64";
#else
  return "";
#endif
}

bool is_success(long status) { return status >= 200 && status <= 299; }

}  // namespace

Result<BuildTarget> this_build() {
  if (build_arch().empty()) return fail("the updater does not support this processor");
  auto current = parse_version(OV_VERSION);
  if (!current) return fail("the shell's own version is not a semantic version");
  return BuildTarget{std::move(*current), std::string(build_arch()), OV_BUNDLE_TYPE};
}

Updater::Updater(BuildTarget target, std::string public_key, std::string feed_url, HttpGet get)
    : target_(std::move(target)),
      public_key_(std::move(public_key)),
      feed_url_(std::move(feed_url)),
      get_(std::move(get)) {}

std::string Updater::feed_request_url() const {
  // An empty bundle type goes into the address as "unknown", while check passes the empty value to
  // platform_keys, so only linux-<arch> is looked up.
  PlaceholderValues values{target_.current.text(), std::string(kTarget), target_.arch,
                           target_.bundle_type.empty() ? "unknown" : target_.bundle_type};
  return fill_placeholders(feed_url_, values);
}

Result<std::optional<Release>> Updater::check() const {
  auto answer = get_(HttpGetRequest{feed_request_url(), "application/json", kMaxFeedBytes});
  if (!answer) return Error{answer.error()};
  // 204 means no update and yields an empty optional, not an error; every other status outside 2xx
  // fails with one fixed message.
  if (answer->status == 204) return std::optional<Release>();
  if (!is_success(answer->status)) {
    return fail("Could not fetch a valid release JSON from the remote");
  }
  const auto& body = answer->body;
  auto document = parse_release_document(
      std::string_view(reinterpret_cast<const char*>(body.data()), body.size()));
  if (!document) return Error{document.error()};
  // When the feed's version is not newer, the check ends before any platform lookup, so a missing
  // entry for this build is then no error.
  if (!is_newer(document->version, target_.current)) return std::optional<Release>();
  auto download = pick_download(*document, platform_keys(target_.arch, target_.bundle_type));
  if (!download) return Error{download.error()};
  return std::optional<Release>(Release{document->version_text, std::move(*download)});
}

Result<std::vector<std::uint8_t>> Updater::download(const Release& release) const {
  // The largest size_t marks this as a download for the GET function, which then applies its own
  // cap.
  auto answer = get_(HttpGetRequest{release.download.url, "application/octet-stream",
                                    std::numeric_limits<std::size_t>::max()});
  if (!answer) return Error{answer.error()};
  if (!is_success(answer->status)) {
    // Prefers the standard phrase for the status and falls back to the server's, giving e.g.
    // "Download request failed with status: 503" plus the phrase, or the bare number when both are
    // empty.
    std::string_view reason = http::standard_reason_phrase(static_cast<int>(answer->status));
    if (reason.empty()) reason = answer->reason;
    std::string text = "Download request failed with status: " + std::to_string(answer->status);
    if (!reason.empty()) text += " " + std::string(reason);
    return fail(text);
  }
  // Nothing of the download is used before its signature holds.
  auto verified =
      verify_minisign(answer->body, public_key_, release.download.signature, release.version);
  if (!verified) return Error{verified.error()};
  return std::move(answer->body);
}

}  // namespace ov::updates
