// The update feed: its address with placeholders, the release document it answers with, and
// the platform keys that choose this build's download.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/result.h"
#include "updates/version.h"

namespace ov::updates {

struct PlaceholderValues {
  std::string current_version;  // the running version
  std::string target;           // "linux"
  std::string arch;             // "x86_64", "aarch64"
  std::string bundle_type;      // the package kind, or "unknown"
};

// Replaces {{current_version}}, {{target}}, {{arch}} and {{bundle_type}} in the feed address,
// first where the URL parser wrote the braces percent-encoded, then in their literal form.
// "+" and control characters of the version are percent-encoded.
std::string fill_placeholders(std::string url, const PlaceholderValues& values);

// The platform keys looked up in a release's `platforms`, in order: linux-<arch>-<bundle type>
// (left out when the build records no bundle type), then linux-<arch>.
std::vector<std::string> platform_keys(std::string_view arch, std::string_view bundle_type);

// RFC 3339 date-time: 1985-04-12T23:20:50.52Z, 1996-12-19T16:39:57-08:00.
bool is_rfc3339_date_time(std::string_view text);

// The address in the URL parser's written form, or nothing when it is not a valid URL.
std::optional<std::string> parsed_url(std::string_view text);

struct Download {
  std::string url;
  std::string signature;
};

struct ReleaseDocument {
  Version version;
  std::string version_text;  // without the leading "v"
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  // Platform key and its download, in document order; nothing when `platforms` is absent.
  std::optional<std::vector<std::pair<std::string, Download>>> platforms;
  // The one download of a document without `platforms`.
  std::optional<Download> download;
};

// Reads the feed's release document; the error is the text a check reports after "network: ".
Result<ReleaseDocument> parse_release_document(std::string_view body);

// The download for this build: the first platform key present in `platforms`, or the
// document's own `url` and `signature` when it has no `platforms`.
Result<Download> pick_download(const ReleaseDocument& document,
                               const std::vector<std::string>& keys);

}  // namespace ov::updates
