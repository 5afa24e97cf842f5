// A guard for JSON read from outside: a document nested deeper than any real one is refused
// before a tree is built for it, since the tree would be built and freed recursively.
#pragma once

#include <string_view>

namespace ov::updates {

// True when no array or object in the text nests deeper than `limit`; strings are skipped.
bool nesting_within(std::string_view text, int limit);

}  // namespace ov::updates
