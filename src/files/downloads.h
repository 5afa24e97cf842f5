// Downloads ask the person where to save; the chosen file is granted.
#pragma once

#include "platform/app.h"
#include "platform/window_spec.h"

namespace ov {

bool ask_download_destination(App& app, Window& window, DownloadEvent& event);

}  // namespace ov
