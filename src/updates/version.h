// Semantic versions as releases are numbered, and the order in which updates are offered.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ov::updates {

struct Version {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre_release;
  std::vector<std::string> build;

  // The text form, "1.2.3-rc.1+build.5".
  std::string text() const;
};

// MAJOR.MINOR.PATCH[-pre-release][+build metadata] as semantic versioning 2.0.0 writes it:
// no leading zeros in the numbers and numeric pre-release identifiers, identifiers of
// [0-9A-Za-z-] and never empty. Nothing when the text is anything else.
std::optional<Version> parse_version(std::string_view text);

// The text without any leading "v" characters ("vv1.0.0" gives "1.0.0").
std::string_view without_leading_v(std::string_view text);

// Release order: major, minor and patch numerically; then pre-release as semantic versioning
// orders it (a release ranks above its pre-releases); then build metadata, identifier by
// identifier, as the last tie-break.
std::strong_ordering compare_versions(const Version& a, const Version& b);

// An update is offered only for a strictly greater version.
inline bool is_newer(const Version& candidate, const Version& running) {
  return compare_versions(candidate, running) == std::strong_ordering::greater;
}

}  // namespace ov::updates
