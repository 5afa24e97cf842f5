// Stub: replaced by the real implementation.
#include "files/downloads.h"
namespace ov {
bool ask_download_destination(App&, Window&, DownloadEvent& event) { return event.kind == DownloadEvent::Kind::Finished; }
}  // namespace ov
