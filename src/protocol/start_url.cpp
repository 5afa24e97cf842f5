// Stub: replaced by the real implementation.
#include "protocol/start_url.h"
namespace ov {
std::string start_url(std::string_view relative) { return std::string(kAppOrigin) + "/" + std::string(relative); }
}  // namespace ov
