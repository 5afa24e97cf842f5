// The web-process extension that carries page calls (see invoke_transport.h): found in the
// folder `web-extensions` beside the program, in the build tree and in an installed layout
// alike. When it cannot be used, page calls take the app scheme's road and standard error
// says why, once.
#pragma once

namespace ov::gui {

class ShellApp;

// Before the first web view is made.
void load_invoke_extension(ShellApp& app);

}  // namespace ov::gui
