#include "platform/call_headers.h"

#include "platform/text.h"

namespace ov {
namespace {

bool is_token_char(unsigned char c) {
  if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

}  // namespace

bool is_call_header_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    if (!is_token_char(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

bool is_call_header_value(std::string_view utf8) {
  // Characters up to U+00FF take one byte below 0x80, or 0xC2 or 0xC3 and one continuation
  // byte; every other byte sequence is another character, or no UTF-8 at all.
  for (std::size_t i = 0; i < utf8.size(); ++i) {
    auto c = static_cast<unsigned char>(utf8[i]);
    if (c == '\0' || c == '\r' || c == '\n') return false;
    if (c < 0x80) continue;
    if (c != 0xC2 && c != 0xC3) return false;
    if (++i == utf8.size()) return false;
    auto next = static_cast<unsigned char>(utf8[i]);
    if (next < 0x80 || next > 0xBF) return false;
  }
  return true;
}

bool CallHeaders::take(std::string name, std::string value) {
  if (list_.size() >= kMaxCallHeaders) return false;
  if (!is_call_header_name(name) || !is_call_header_value(value)) return false;
  std::string lower = name;
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (!lower_names_.insert(std::move(lower)).second) return false;
  list_.emplace_back(std::move(name), std::move(value));
  return true;
}

std::optional<CallHeaders::List> decode_call_header_pairs(std::string_view pairs) {
  CallHeaders headers;
  if (pairs.empty()) return headers.release();
  for (;;) {
    std::size_t comma = pairs.find(',');
    std::string_view pair = pairs.substr(0, comma);
    std::size_t colon = pair.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    // Checking the decoded name and value also refuses text that is not UTF-8.
    auto name = percent_decode(pair.substr(0, colon));
    auto value = percent_decode(pair.substr(colon + 1));
    if (!name || !value || !headers.take(std::move(*name), std::move(*value))) {
      return std::nullopt;
    }
    if (comma == std::string_view::npos) return headers.release();
    pairs.remove_prefix(comma + 1);
  }
}

}  // namespace ov
