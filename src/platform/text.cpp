/*
 * Checks and repairs UTF-8 one sequence at a time through utf8_sequence. That function checks the
 * lead byte and the allowed range of each continuation byte. The file also percent-decodes text
 * and compares it ignoring ASCII case.
 */
#include "platform/text.h"

#include <cstddef>

namespace ov {
namespace {

// Length of the valid UTF-8 sequence at `i`, or 0 with `bad` set to the length of the maximal
// invalid subpart to replace.
std::size_t utf8_sequence(std::string_view s, std::size_t i, std::size_t& bad) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char b = byte(i);
  bad = 1;
  if (b < 0x80) return 1;
  std::size_t len = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  if (b >= 0xC2 && b <= 0xDF) {
    len = 2;
  } else if (b >= 0xE0 && b <= 0xEF) {
    len = 3;
    // A narrowed range for the first continuation byte after E0, ED, F0 or F4 rejects overlong
    // forms, surrogates and values above U+10FFFF.
    if (b == 0xE0) lo = 0xA0;
    if (b == 0xED) hi = 0x9F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    len = 4;
    if (b == 0xF0) lo = 0x90;
    if (b == 0xF4) hi = 0x8F;
  } else {
    // Lead bytes 80–C1 and F5–FF are never valid; bad stays 1, so the byte is replaced on its own.
    return 0;
  }
  for (std::size_t j = 1; j < len; ++j) {
    if (i + j >= s.size()) {
      bad = j;
      return 0;
    }
    unsigned char c = byte(i + j);
    unsigned char min = j == 1 ? lo : 0x80;
    unsigned char max = j == 1 ? hi : 0xBF;
    if (c < min || c > max) {
      // The lead byte and the j-1 good continuation bytes form the maximal invalid subpart. With
      // E2 82 41, j=2 fails on 41, so bad=2: E2 82 become one replacement and 41 is read next.
      bad = j;
      return 0;
    }
  }
  return len;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

char lower_ascii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

bool is_valid_utf8(std::string_view text) {
  std::size_t bad = 0;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t len = utf8_sequence(text, i, bad);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

std::string lossy_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t bad = 0;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t len = utf8_sequence(text, i, bad);
    if (len == 0) {
      out += "\xEF\xBF\xBD";
      // Skips the whole invalid subpart, which is at least one byte, so the loop always advances.
      i += bad;
    } else {
      out.append(text.substr(i, len));
      i += len;
    }
  }
  return out;
}

std::optional<std::string> percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    // Fewer than three characters remain from the percent sign. In "a%4", i=1 and 3-1=2 < 3, so
    // decoding fails.
    if (text.size() - i < 3) return std::nullopt;
    int high = hex_value(text[i + 1]);
    int low = hex_value(text[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    // For "%2F": 2*16+15 = 47.
    out.push_back(static_cast<char>(high * 16 + low));
    // Together with the loop's ++i, this skips both hex digits.
    i += 2;
  }
  return out;
}

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Only A–Z are folded; all other bytes, including non-ASCII ones, must match exactly.
    if (lower_ascii(a[i]) != lower_ascii(b[i])) return false;
  }
  return true;
}

}  // namespace ov
