/*
 * Parses semantic version text into Version, prints it back, and orders two versions so that
 * updates are offered only for later ones. parse_version splits off build metadata at the first
 * '+' and the pre-release at the first '-'. It then reads exactly three dot-separated numbers from
 * what remains. compare_versions ranks the three numbers, then the pre-release identifiers with
 * compare_pre_release_id, then the build identifiers with compare_build_id, and compare_lists
 * walks both lists. The helpers in the unnamed namespace keep no state.
 */
#include "updates/version.h"

#include <charconv>

namespace ov::updates {
namespace {

bool is_digits(std::string_view s) {
  // An empty string is not a number, so "" never counts as a numeric identifier or a version part.
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool is_identifier_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// Dot-separated identifiers; numeric pre-release identifiers may not have leading zeros.
std::optional<std::vector<std::string>> parse_identifiers(std::string_view s, bool pre_release) {
  std::vector<std::string> out;
  for (;;) {
    auto dot = s.find('.');
    std::string_view id = s.substr(0, dot);
    // Catches empty identifiers from "a..b", from a trailing dot, or from nothing after the
    // separator, as in "1.0.0-" or "1.0.0+x.".
    if (id.empty()) return std::nullopt;
    for (char c : id) {
      if (!is_identifier_char(c)) return std::nullopt;
    }
    // "0" alone is allowed. "01" is rejected only in a pre-release, because build identifiers may
    // keep leading zeros.
    if (pre_release && is_digits(id) && id.size() > 1 && id[0] == '0') return std::nullopt;
    out.emplace_back(id);
    if (dot == std::string_view::npos) return out;
    s.remove_prefix(dot + 1);
  }
}

std::optional<std::uint64_t> parse_number(std::string_view s) {
  // Leading zeros are refused before conversion, so "01.2.3" fails. A value past 2^64-1 fails
  // through from_chars' range error, checked on the next test.
  if (!is_digits(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, error] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (error != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

// Two digit strings by value, of any length.
std::strong_ordering compare_numeric(std::string_view a, std::string_view b) {
  // Stripping leading zeros lets length decide first. "0012" becomes "12", which is shorter than
  // "100" and so ranks less without any conversion. "000" becomes empty and equals "0".
  auto significant = [](std::string_view s) {
    std::size_t zeros = s.find_first_not_of('0');
    return zeros == std::string_view::npos ? std::string_view() : s.substr(zeros);
  };
  std::string_view x = significant(a), y = significant(b);
  if (x.size() != y.size()) return x.size() <=> y.size();
  int c = x.compare(y);
  return c < 0   ? std::strong_ordering::less
         : c > 0 ? std::strong_ordering::greater
                 : std::strong_ordering::equal;
}

std::strong_ordering compare_bytes(std::string_view a, std::string_view b) {
  int c = a.compare(b);
  return c < 0   ? std::strong_ordering::less
         : c > 0 ? std::strong_ordering::greater
                 : std::strong_ordering::equal;
}

// Semantic versioning's precedence of pre-release identifiers.
std::strong_ordering compare_pre_release_id(std::string_view a, std::string_view b) {
  bool a_numeric = is_digits(a), b_numeric = is_digits(b);
  if (a_numeric && b_numeric) return compare_numeric(a, b);
  if (a_numeric != b_numeric) {
    return a_numeric ? std::strong_ordering::less : std::strong_ordering::greater;
  }
  return compare_bytes(a, b);
}

// Build metadata has no precedence of its own; as a tie-break, numbers compare by value and,
// at equal value, the one written with more leading zeros ranks higher.
std::strong_ordering compare_build_id(std::string_view a, std::string_view b) {
  bool a_numeric = is_digits(a), b_numeric = is_digits(b);
  if (a_numeric && b_numeric) {
    if (auto by_value = compare_numeric(a, b); by_value != 0) return by_value;
    // At equal value the longer spelling ranks higher: "007" against "7" compares 3 with 1, giving
    // greater.
    return a.size() <=> b.size();
  }
  if (a_numeric != b_numeric) {
    // As in pre-release precedence, a numeric identifier ranks below an alphanumeric one.
    return a_numeric ? std::strong_ordering::less : std::strong_ordering::greater;
  }
  return compare_bytes(a, b);
}

template <class Compare>
std::strong_ordering compare_lists(const std::vector<std::string>& a,
                                   const std::vector<std::string>& b, Compare compare) {
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
    if (auto c = compare(a[i], b[i]); c != 0) return c;
  }
  // When one list is a prefix of the other, the longer one ranks higher. So "rc" < "rc.1", and in
  // the build tie-break "1.0.0" < "1.0.0+5".
  return a.size() <=> b.size();
}

std::string joined(const std::vector<std::string>& ids) {
  std::string out;
  for (const auto& id : ids) {
    if (!out.empty()) out += '.';
    out += id;
  }
  return out;
}

}  // namespace

std::string Version::text() const {
  std::string out =
      std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  // An empty list prints no separator, so a plain release prints as "1.2.3".
  if (!pre_release.empty()) out += "-" + joined(pre_release);
  if (!build.empty()) out += "+" + joined(build);
  return out;
}

std::optional<Version> parse_version(std::string_view text) {
  Version version;
  // Build metadata is split off first because its identifiers may contain '-', which would
  // otherwise be taken for the pre-release separator. In "1.0.0+a-b" the '-' lies after the '+'.
  if (auto plus = text.find('+'); plus != std::string_view::npos) {
    auto build = parse_identifiers(text.substr(plus + 1), false);
    if (!build) return std::nullopt;
    version.build = std::move(*build);
    text = text.substr(0, plus);
  }
  // Only the first '-' splits, so later hyphens belong to the pre-release: "1.0.0-rc-1" gives the
  // single identifier "rc-1".
  if (auto minus = text.find('-'); minus != std::string_view::npos) {
    auto pre = parse_identifiers(text.substr(minus + 1), true);
    if (!pre) return std::nullopt;
    version.pre_release = std::move(*pre);
    text = text.substr(0, minus);
  }
  std::uint64_t* parts[] = {&version.major, &version.minor, &version.patch};
  for (int i = 0; i < 3; ++i) {
    auto dot = text.find('.');
    if ((i < 2) == (dot == std::string_view::npos)) return std::nullopt;
    auto number = parse_number(text.substr(0, dot));
    if (!number) return std::nullopt;
    *parts[i] = *number;
    text = i < 2 ? text.substr(dot + 1) : std::string_view();
  }
  return version;
}

std::string_view without_leading_v(std::string_view text) {
  std::size_t first = text.find_first_not_of('v');
  // A text made only of 'v' gives an empty view, which parse_version then rejects.
  return first == std::string_view::npos ? std::string_view() : text.substr(first);
}

std::strong_ordering compare_versions(const Version& a, const Version& b) {
  if (auto c = a.major <=> b.major; c != 0) return c;
  if (auto c = a.minor <=> b.minor; c != 0) return c;
  if (auto c = a.patch <=> b.patch; c != 0) return c;
  // A release ranks above its own pre-releases.
  if (a.pre_release.empty() != b.pre_release.empty()) {
    return a.pre_release.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  }
  if (auto c = compare_lists(a.pre_release, b.pre_release, compare_pre_release_id); c != 0) {
    return c;
  }
  // Build metadata is compared last, so is_newer counts "1.0.0+5" as newer than "1.0.0".
  return compare_lists(a.build, b.build, compare_build_id);
}

}  // namespace ov::updates
