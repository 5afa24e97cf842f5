#include "protocol/start_url.h"

#include <cctype>
#include <optional>
#include <vector>

#include "platform/fatal.h"
#include "platform/text.h"

namespace ov {
namespace {

// Resolves a reference against the base orvane://localhost/ the way the URL standard does for
// a non-special scheme with a host. Covers path, query and fragment references; a reference
// with a scheme or an authority of its own would leave the shell's origin and is refused.

bool is_c0_control_or_space(unsigned char c) { return c <= 0x20; }

bool in_c0_control_set(unsigned char c) { return c < 0x20 || c > 0x7E; }

bool in_fragment_set(unsigned char c) {
  return in_c0_control_set(c) || c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
}

bool in_query_set(unsigned char c) {
  return in_c0_control_set(c) || c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
}

bool in_path_set(unsigned char c) {
  return in_query_set(c) || c == '?' || c == '^' || c == '`' || c == '{' || c == '}';
}

void append_encoded(std::string& out, std::string_view text, bool (*must_escape)(unsigned char)) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if (must_escape(c)) {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0F]);
    } else {
      out.push_back(ch);
    }
  }
}

bool is_single_dot(std::string_view s) { return s == "." || equals_ignoring_ascii_case(s, "%2e"); }

bool is_double_dot(std::string_view s) {
  return s == ".." || equals_ignoring_ascii_case(s, ".%2e") ||
         equals_ignoring_ascii_case(s, "%2e.") || equals_ignoring_ascii_case(s, "%2e%2e");
}

// A scheme is letters, digits, "+", "-", "." after a first letter, ended by a colon that comes
// before any "/", "?" or "#".
bool has_scheme(std::string_view ref) {
  if (ref.empty() || !std::isalpha(static_cast<unsigned char>(ref[0]))) return false;
  for (char c : ref.substr(1)) {
    if (c == ':') return true;
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') {
      return false;
    }
  }
  return false;
}

std::optional<std::string> resolve(std::string_view input) {
  // Leading and trailing C0 controls and blanks go, and tabs and line breaks anywhere.
  while (!input.empty() && is_c0_control_or_space(input.front())) input.remove_prefix(1);
  while (!input.empty() && is_c0_control_or_space(input.back())) input.remove_suffix(1);
  std::string ref;
  for (char c : input) {
    if (c != '\t' && c != '\n' && c != '\r') ref.push_back(c);
  }
  if (has_scheme(ref) || ref.rfind("//", 0) == 0) return std::nullopt;

  std::string_view rest = ref;
  std::optional<std::string_view> query, fragment;
  if (auto hash = rest.find('#'); hash != std::string_view::npos) {
    fragment = rest.substr(hash + 1);
    rest = rest.substr(0, hash);
  }
  if (auto mark = rest.find('?'); mark != std::string_view::npos) {
    query = rest.substr(mark + 1);
    rest = rest.substr(0, mark);
  }

  // The base path is the one empty segment of "/"; a path-relative reference replaces it.
  std::vector<std::string> segments;
  if (rest.empty()) {
    segments.emplace_back();
  } else {
    if (rest.front() == '/') rest.remove_prefix(1);
    while (true) {
      std::size_t slash = rest.find('/');
      bool last = slash == std::string_view::npos;
      std::string_view segment = rest.substr(0, slash);
      if (is_double_dot(segment)) {
        if (!segments.empty()) segments.pop_back();
        if (last) segments.emplace_back();
      } else if (is_single_dot(segment)) {
        if (last) segments.emplace_back();
      } else {
        std::string encoded;
        append_encoded(encoded, segment, in_path_set);
        segments.push_back(std::move(encoded));
      }
      if (last) break;
      rest.remove_prefix(slash + 1);
    }
  }

  std::string url(kAppOrigin);
  for (const auto& segment : segments) {
    url.push_back('/');
    url += segment;
  }
  if (query) {
    url.push_back('?');
    append_encoded(url, *query, in_query_set);
  }
  if (fragment) {
    url.push_back('#');
    append_encoded(url, *fragment, in_fragment_set);
  }
  return url;
}

}  // namespace

std::string start_url(std::string_view relative) {
  auto url = resolve(relative);
  if (!url) fatal("start url");
  return *url;
}

}  // namespace ov
