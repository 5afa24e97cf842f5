/*
 * Builds the feed request address, reads the feed's JSON release document and picks this build's
 * download from it. parse_release_document first bounds the nesting of the raw text, then parses
 * it strictly, then hands the tree to read_document. Every check in read_document throws
 * DocumentError through invalid, and parse_release_document turns that into a failed Result, so no
 * half-read document is ever returned. pick_download then matches the keys from platform_keys
 * against the document's platforms, or uses the top-level download. is_rfc3339_date_time and
 * parsed_url validate the `pub_date` and `url` fields.
 */
#include "updates/feed.h"

#include <curl/curl.h>

#include <memory>

#include "platform/json_value.h"
#include "updates/json_nesting.h"

namespace ov::updates {
namespace {

// The search resumes after the inserted value, so a value that itself contains the pattern is not
// replaced again and the loop still ends.
void replace_all(std::string& text, std::string_view pattern, std::string_view value) {
  for (std::size_t at = text.find(pattern); at != std::string::npos;
       at = text.find(pattern, at + value.size())) {
    text.replace(at, pattern.size(), value);
  }
}

// Percent-encodes '+', bytes below 0x20 and 0x7F as two upper-case hex digits and keeps every
// other byte, non-ASCII included; e.g. "1.2.0+b1" becomes "1.2.0%2Bb1", since a bare '+' in a
// query can be read as a space.
std::string encode_version(std::string_view version) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : version) {
    auto byte = static_cast<unsigned char>(c);
    if (c == '+' || byte < 0x20 || byte == 0x7F) {
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 0xF];
    } else {
      out += c;
    }
  }
  return out;
}

// --- RFC 3339 -------------------------------------------------------------------------------

bool take_digits(std::string_view& s, std::size_t count, int& out) {
  // Consumes exactly `count` decimal digits and stores their value, e.g. "0123abc" with count 2
  // gives 1 and leaves "23abc"; on failure `s` is untouched but `out` may hold a partial value.
  if (s.size() < count) return false;
  out = 0;
  for (std::size_t i = 0; i < count; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  s.remove_prefix(count);
  return true;
}

// Consumes one character if it is any of `accepted`, so "Tt" takes either case of the separator
// and "+-" either offset sign.
bool take_char(std::string_view& s, std::string_view accepted) {
  if (s.empty() || accepted.find(s.front()) == std::string_view::npos) return false;
  s.remove_prefix(1);
  return true;
}

// Gregorian rule: divisible by 4 but not by 100, or by 400, so 1900 gives February 28 days and
// 2000 gives 29; `month` must already be 1..12, which is checked before this is called.
int days_in_month(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

// --- Release document -----------------------------------------------------------------------

// A release document nests three levels; a deeply nested answer is refused before a tree is
// built for it (the tree would be freed recursively).
constexpr int kMaxNesting = 64;

// Carries the error text out of the nested readers; parse_release_document is where it is caught.
struct DocumentError {
  std::string text;
};

[[noreturn]] void invalid(std::string text) { throw DocumentError{std::move(text)}; }

// Every pair of member keys is compared, so the cost grows with the square of the member count;
// the first key found twice fails the whole document, e.g. two `url` members in one platform
// entry.
void refuse_duplicates(const JsonValue& object, std::string_view what) {
  const auto& members = object.members();
  for (std::size_t i = 0; i < members.size(); ++i) {
    for (std::size_t j = i + 1; j < members.size(); ++j) {
      if (members[i].first == members[j].first) {
        invalid(std::string(what) + " gives the key `" + members[i].first + "` twice");
      }
    }
  }
}

// An optional string member; null counts as absent.
std::optional<std::string> optional_string(const JsonValue& object, std::string_view key,
                                           std::string_view what) {
  const JsonValue* value = object.find(key);
  // A missing key and an explicit null both give nothing, so callers treat them alike; any other
  // non-string type fails the document instead of being ignored.
  if (!value || value->is_null()) return std::nullopt;
  if (!value->is_string()) {
    invalid("the `" + std::string(key) + "` field of " + std::string(what) + " is not a string");
  }
  return value->as_string();
}

// Returns the URL parser's written form, not the text as given, so the stored download address is
// the normalised one.
std::string valid_url(std::string text, std::string_view what) {
  auto url = parsed_url(text);
  if (!url) invalid("the `url` field of " + std::string(what) + " is not a valid URL");
  return std::move(*url);
}

// Both fields are required per entry; `what` names the key so the error points at the entry, e.g.
// "the platform `linux-x86_64`".
Download read_platform_entry(const std::string& key, const JsonValue& entry) {
  const std::string what = "the platform `" + key + "`";
  if (!entry.is_object()) invalid(what + " of the updater response is not an object");
  refuse_duplicates(entry, what);
  auto url = optional_string(entry, "url", what);
  if (!url) invalid("the `url` field was not set on " + what);
  auto signature = optional_string(entry, "signature", what);
  if (!signature) invalid("the `signature` field was not set on " + what);
  return Download{valid_url(std::move(*url), what), std::move(*signature)};
}

ReleaseDocument read_document(const JsonValue& root) {
  constexpr std::string_view kWhat = "the updater response";
  if (!root.is_object()) invalid("the updater response is not a JSON object");
  refuse_duplicates(root, kWhat);
  ReleaseDocument document;

  auto version = optional_string(root, "version", kWhat);
  auto name = optional_string(root, "name", kWhat);
  // `version` and `name` are alternatives: exactly one must be given, and `name` stands in when
  // `version` is absent.
  if (version && name) invalid("the updater response gives both `version` and `name`");
  if (!version) version = std::move(name);
  if (!version) invalid("the `version` field was not set on the updater response");
  // version_text is what is later compared with a signature's trusted-comment version; the parse
  // error below quotes the text as given, with any leading "v".
  document.version_text = std::string(without_leading_v(*version));
  auto parsed = parse_version(document.version_text);
  if (!parsed) invalid("the release version `" + *version + "` is not a semantic version");
  document.version = std::move(*parsed);

  document.notes = optional_string(root, "notes", kWhat);
  document.pub_date = optional_string(root, "pub_date", kWhat);
  // `pub_date` is optional, but when present it must be a full RFC 3339 date-time.
  if (document.pub_date && !is_rfc3339_date_time(*document.pub_date)) {
    invalid("the `pub_date` field of the updater response is not an RFC 3339 date-time");
  }

  // A non-null `platforms` decides the form: the function returns from inside this branch, so
  // top-level `url` and `signature` are then neither read nor checked.
  const JsonValue* platforms = root.find("platforms");
  if (platforms && !platforms->is_null()) {
    if (!platforms->is_object())
      invalid("the `platforms` field of the updater response is not an object");
    refuse_duplicates(*platforms, "the `platforms` field");
    // Made present before the loop, so an empty `platforms` object still counts as given and
    // pick_download reports no match instead of using a top-level download.
    document.platforms.emplace();
    for (const auto& [key, entry] : platforms->members()) {
      document.platforms->emplace_back(key, read_platform_entry(key, entry));
    }
    return document;
  }
  // Without `platforms`, both top-level fields are required.
  auto url = optional_string(root, "url", kWhat);
  if (!url) invalid("the `url` field was not set on the updater response");
  auto signature = optional_string(root, "signature", kWhat);
  if (!signature) invalid("the `signature` field was not set on the updater response");
  document.download = Download{valid_url(std::move(*url), kWhat), std::move(*signature)};
  return document;
}

}  // namespace

std::string fill_placeholders(std::string url, const PlaceholderValues& values) {
  // Matching order matters only for the braces' two spellings; the version alone is encoded, the
  // other values go in unchanged, e.g. a segment "{{arch}}-{{bundle_type}}" with x86_64 and
  // unknown becomes "x86_64-unknown".
  const std::pair<std::string_view, std::string> fills[] = {
      {"current_version", encode_version(values.current_version)},
      {"target", values.target},
      {"arch", values.arch},
      {"bundle_type", values.bundle_type},
  };
  for (const auto& [name, value] : fills) {
    replace_all(url, "%7B%7B" + std::string(name) + "%7D%7D", value);
  }
  for (const auto& [name, value] : fills) {
    replace_all(url, "{{" + std::string(name) + "}}", value);
  }
  return url;
}

// With arch x86_64 and bundle type deb this gives linux-x86_64-deb, then linux-x86_64; with an
// empty bundle type only linux-x86_64.
std::vector<std::string> platform_keys(std::string_view arch, std::string_view bundle_type) {
  std::vector<std::string> keys;
  const std::string base = "linux-" + std::string(arch);
  if (!bundle_type.empty()) keys.push_back(base + "-" + std::string(bundle_type));
  keys.push_back(base);
  return keys;
}

bool is_rfc3339_date_time(std::string_view s) {
  int year, month, day, hour, minute, second;
  // The fixed-width fields are read in order; any wrong width, non-digit or separator fails at
  // once.
  if (!take_digits(s, 4, year) || !take_char(s, "-") || !take_digits(s, 2, month) ||
      !take_char(s, "-") || !take_digits(s, 2, day) || !take_char(s, "Tt") ||
      !take_digits(s, 2, hour) || !take_char(s, ":") || !take_digits(s, 2, minute) ||
      !take_char(s, ":") || !take_digits(s, 2, second)) {
    return false;
  }
  // Day is checked against the real month length, so day 29 in February passes only in a leap year
  // and day 31 fails for a 30-day month.
  if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month)) return false;
  // Second 60 is a leap second.
  if (hour > 23 || minute > 59 || second > 60) return false;
  // A fractional part is optional but, once the dot is there, needs at least one digit; any number
  // of digits is allowed.
  if (take_char(s, ".")) {
    std::size_t digits = 0;
    while (digits < s.size() && s[digits] >= '0' && s[digits] <= '9') ++digits;
    if (digits == 0) return false;
    s.remove_prefix(digits);
  }
  // The zone is Z or z, or a signed hh:mm offset with hour at most 23 and minute at most 59, and
  // nothing may follow either form.
  if (take_char(s, "Zz")) return s.empty();
  int offset_hour, offset_minute;
  if (!take_char(s, "+-") || !take_digits(s, 2, offset_hour) || !take_char(s, ":") ||
      !take_digits(s, 2, offset_minute)) {
    return false;
  }
  return s.empty() && offset_hour <= 23 && offset_minute <= 59;
}

std::optional<std::string> parsed_url(std::string_view text) {
  // Parses with libcurl's URL API: setting the full URL rejects what curl cannot parse, and
  // getting it back yields curl's written form; the handle is freed by unique_ptr on every return.
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> handle(curl_url(), curl_url_cleanup);
  if (!handle) return std::nullopt;
  const std::string copy(text);
  // The copy is handed over as a C string, so an embedded NUL would silently cut the URL short;
  // such text is refused first.
  if (copy.find('\0') != std::string::npos) return std::nullopt;
  if (curl_url_set(handle.get(), CURLUPART_URL, copy.c_str(), 0) != CURLUE_OK) {
    return std::nullopt;
  }
  char* written = nullptr;
  if (curl_url_get(handle.get(), CURLUPART_URL, &written, 0) != CURLUE_OK || !written) {
    return std::nullopt;
  }
  std::string out(written);
  // The string curl allocates is copied out before it is released with curl_free.
  curl_free(written);
  return out;
}

Result<ReleaseDocument> parse_release_document(std::string_view body) {
  // The nesting guard runs on the raw text, before any tree exists; only then does the strict
  // parser build one.
  if (!nesting_within(body, kMaxNesting)) return fail("the updater response nests too deeply");
  auto root = parse_json_strict(body);
  if (!root) return fail("the updater response is not valid JSON");
  try {
    // Only DocumentError is turned into a failed Result here; any other exception passes through.
    return read_document(*root);
  } catch (const DocumentError& error) {
    return fail(error.text);
  }
}

// Keys are tried in the caller's order and, for each key, platforms in document order, so the
// first matching key wins even when a later key appears earlier in the document.
Result<Download> pick_download(const ReleaseDocument& document,
                               const std::vector<std::string>& keys) {
  if (!document.platforms) {
    if (document.download) return *document.download;
    return fail("the `url` field was not set on the updater response");
  }
  for (const auto& key : keys) {
    for (const auto& [name, download] : *document.platforms) {
      if (name == key) return download;
    }
  }
  // The error lists every key tried, e.g. `linux-x86_64-deb`, `linux-x86_64`.
  std::string list;
  for (const auto& key : keys) list += (list.empty() ? "`" : ", `") + key + "`";
  return fail("none of the fallback platforms " + list +
              " was found in the response's `platforms` object");
}

}  // namespace ov::updates
