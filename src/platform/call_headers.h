// The headers a page passes with a call (x-ov-path and the like). Each road of page calls
// carries them whole: the web-process extension's message as strings, the app scheme's request
// as one percent-encoded JSON list (a request's own headers would drop blanks at a value's
// ends). Both take the same values, so a header means the same whichever road it took: the
// invocation script refuses anything else before a call goes out, and the extension and the
// shell check the same again, as the web process may not be the script's.
//
// Needs nothing but the standard library and platform/text: the web-process extension is built
// with them too.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

namespace ov {

// The one text with which every road refuses a header; the invocation script says the same.
inline constexpr std::string_view kCallHeaderRefused =
    "invalid header: names are HTTP tokens, each given once; values hold no NUL, CR, LF or "
    "character above U+00FF";

// The most headers one call may carry.
inline constexpr std::size_t kMaxCallHeaders = 2048;

// A header name: a non-empty HTTP token.
bool is_call_header_name(std::string_view name);

// A header value in UTF-8: valid, without NUL, CR, LF or a character above U+00FF.
bool is_call_header_value(std::string_view utf8);

// The headers of one call, taken one by one as a road delivers them.
class CallHeaders {
 public:
  using List = std::vector<std::pair<std::string, std::string>>;

  // Appends the header when its name and value are both usable, no header of that name
  // (compared without regard to ASCII case) is there already and the list has room; false
  // otherwise. The time it takes grows with the header's own length only.
  bool take(std::string name, std::string value);

  const List& list() const { return list_; }
  List release() { return std::move(list_); }

 private:
  List list_;
  std::unordered_set<std::string> lower_names_;
};

// The caller's headers as the app scheme's road carries them: "name:value" pairs, each part
// percent-encoded (encodeURIComponent), joined by commas. Nothing when a part cannot be decoded
// or a pair is not taken by CallHeaders::take.
std::optional<CallHeaders::List> decode_call_header_pairs(std::string_view pairs);

}  // namespace ov
