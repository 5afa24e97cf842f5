#include "platform/call_headers.h"

namespace ov {
namespace {

bool is_token_char(unsigned char c) {
  if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool same_name(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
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
  if (!utf8.empty()) {
    for (char edge : {utf8.front(), utf8.back()}) {
      if (edge == ' ' || edge == '\t') return false;
    }
  }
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

bool take_call_header(std::vector<std::pair<std::string, std::string>>& list, std::string name,
                      std::string value) {
  if (list.size() >= kMaxCallHeaders) return false;
  if (!is_call_header_name(name) || !is_call_header_value(value)) return false;
  for (const auto& entry : list) {
    if (same_name(entry.first, name)) return false;
  }
  list.emplace_back(std::move(name), std::move(value));
  return true;
}

}  // namespace ov
