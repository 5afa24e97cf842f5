// Stub: replaced by the real implementation.
#include "protocol/site.h"
namespace ov {
SchemeResponse serve_app_file(const protocol::Site&, const SchemeRequest&) { return SchemeResponse{404, {}, {}}; }
void on_app_scheme_request(App&, SchemeRequest, SchemeResponder respond) { respond(SchemeResponse{404, {}, {}}); }
}  // namespace ov
