// Every download asks the person where it goes; the chosen file is granted.
#include "files/downloads.h"

#include "files/dialogs.h"
#include "files/grants.h"
#include "files/path_text.h"

namespace ov {

// Finished events pass as they are. Otherwise the person is asked at once, starting from the
// proposed name and folder. A cancel or a non-local choice returns false, while a local choice is
// granted and becomes the event's destination.
bool ask_download_destination(App& app, Window& window, DownloadEvent& event) {
  if (event.kind == DownloadEvent::Kind::Finished) return true;
  DialogRequest request;
  request.parent = app.window(window.label());
  request.title = "Save";
  if (auto name = path_file_name(event.destination, PathStyle::Posix)) {
    request.suggested_name = lossy_utf8(*name);
  }
  auto folder = path_parent(event.destination, PathStyle::Posix);
  if (folder && !folder->empty()) request.start_folder = *folder;
  auto chosen = app.dialogs().save_file_now(request);
  if (!chosen) return false;
  auto paths = picked_file_paths({*chosen});
  if (paths.empty()) return false;
  grant_file(app.state().get<Grants>(), paths.front());
  event.destination = paths.front();
  return true;
}

}  // namespace ov
