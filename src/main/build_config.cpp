/*
 * Supplies the compile-time product values, each overridable by a build definition and otherwise
 * defaulted, and checks two of them before the window shell's context is built. generated_context
 * is the only caller of the private validators. It stops the program through fatal when the
 * version is not semantic or the identifier is not plain dotted labels. It then copies the values
 * and the embedded icon symbols into a BuildContext.
 */
#include "main/build_config.h"

#include <string>

#include "platform/fatal.h"

#ifndef OV_PRODUCT_NAME
#define OV_PRODUCT_NAME "Tessaly"
#endif
#ifndef OV_VERSION
#define OV_VERSION "0.4.0"
#endif
#ifndef OV_APP_ID
#define OV_APP_ID "com.orvane.desktop"
#endif
#ifndef OV_ACCOUNT_SITE
#define OV_ACCOUNT_SITE "https://orvane.com"
#endif
#ifndef OV_ACCOUNT_TOKEN_PREFIX
#define OV_ACCOUNT_TOKEN_PREFIX "ovu_"
#endif
#ifndef OV_ICON_SYMBOLS
#define OV_ICON_SYMBOLS
#endif

// The build embeds every icon-<size>.png as a symbol of its own; with no PNG the list is empty.
#define OV_DECLARE_ICONS(...) __VA_OPT__(extern const std::string_view __VA_ARGS__;)

namespace ov {

// Expands to a single extern declaration naming every icon symbol, or to nothing when the build
// lists none.
OV_DECLARE_ICONS(OV_ICON_SYMBOLS)

namespace {

bool is_alnum_or_hyphen(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

bool is_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Dot-separated, non-empty identifiers of [0-9A-Za-z-]; numeric ones without leading zeros
// where the rules ask for it.
bool are_identifiers(std::string_view s, bool numeric_without_leading_zero) {
  for (;;) {
    auto dot = s.find('.');
    std::string_view id = s.substr(0, dot);
    if (id.empty()) return false;
    for (char c : id) {
      if (!is_alnum_or_hyphen(c)) return false;
    }
    // Pre-release numeric identifiers reject leading zeros: "01" fails, while "0" and "0a" pass.
    if (numeric_without_leading_zero && is_digits(id) && id.size() > 1 && id[0] == '0') {
      return false;
    }
    if (dot == std::string_view::npos) return true;
    s.remove_prefix(dot + 1);
  }
}

// A core number is non-empty digits with no leading zero; "0" passes, "007" fails.
bool is_core_number(std::string_view s) {
  // Up to 18 digits always fits in 64 bits.
  return is_digits(s) && s.size() <= 18 && (s.size() == 1 || s[0] != '0');
}

// MAJOR.MINOR.PATCH[-pre-release][+build], as semantic versioning 2.0.0 writes it.
bool is_semantic_version(std::string_view v) {
  // Build metadata is cut off first because it may hold hyphens. The first hyphen left then starts
  // the pre-release, since the core has none. For "1.2.3-rc.1+b-7" the build part is "b-7", the
  // pre-release "rc.1" and the core "1.2.3".
  auto plus = v.find('+');
  if (plus != std::string_view::npos) {
    if (!are_identifiers(v.substr(plus + 1), false)) return false;
    v = v.substr(0, plus);
  }
  auto minus = v.find('-');
  if (minus != std::string_view::npos) {
    if (!are_identifiers(v.substr(minus + 1), true)) return false;
    v = v.substr(0, minus);
  }
  for (int part = 0; part < 3; ++part) {
    auto dot = v.find('.');
    if ((part < 2) == (dot == std::string_view::npos)) return false;
    if (!is_core_number(v.substr(0, dot))) return false;
    v = part < 2 ? v.substr(dot + 1) : std::string_view();
  }
  return true;
}

// The identifier becomes a folder name and a path component, so only plain labels pass.
bool is_reverse_domain(std::string_view id) {
  // Needs at least two non-empty labels and at most 100 bytes in all; underscores pass here,
  // unlike in version identifiers.
  if (id.empty() || id.size() > 100 || id.find('.') == std::string_view::npos) return false;
  for (;;) {
    auto dot = id.find('.');
    std::string_view label = id.substr(0, dot);
    if (label.empty()) return false;
    for (char c : label) {
      if (!is_alnum_or_hyphen(c) && c != '_') return false;
    }
    if (dot == std::string_view::npos) return true;
    id.remove_prefix(dot + 1);
  }
}

}  // namespace

std::string_view product_name() { return OV_PRODUCT_NAME; }

std::string_view shell_version() { return OV_VERSION; }

std::string_view app_identifier() { return OV_APP_ID; }

std::string_view account_site() { return OV_ACCOUNT_SITE; }

std::string_view account_token_prefix() { return OV_ACCOUNT_TOKEN_PREFIX; }

BuildContext generated_context() {
  if (!is_semantic_version(shell_version())) {
    fatal("the shell version '" + std::string(shell_version()) + "' is not a semantic version");
  }
  if (!is_reverse_domain(app_identifier())) {
    fatal("the application identifier '" + std::string(app_identifier()) +
          "' is not in reverse-domain form");
  }
  BuildContext context;
  context.product_name = std::string(product_name());
  context.version = std::string(shell_version());
  context.app_id = std::string(app_identifier());
  // Empty braces when the build embeds no icon, leaving the list empty.
  context.icon_pngs = {OV_ICON_SYMBOLS};
  return context;
}

}  // namespace ov
