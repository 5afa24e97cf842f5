/*
 * Tracks bracket depth in one pass, skipping string contents and the character after each
 * backslash, and fails once depth passes the limit; e.g. limit 2 refuses [[[1]]].
 */
#include "updates/json_nesting.h"

namespace ov::updates {

bool nesting_within(std::string_view text, int limit) {
  int depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return false;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return true;
}

}  // namespace ov::updates
