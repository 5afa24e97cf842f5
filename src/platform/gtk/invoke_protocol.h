// What the shell and its web-process extension say to each other about page calls. The
// extension gives the invocation object of a shell window's top frame a native function; each
// call through it becomes one message from the window's web page to its web view, answered once.
#pragma once

namespace ov::gui::invoke_protocol {

// Initialization data of the extension: (app origin, the user-agent mark of shell windows).
inline constexpr char kSettingsType[] = "(ss)";

// The page-side global under which the extension leaves its function for the invocation
// script, which takes it away before any script of the page runs.
inline constexpr char kNativeGlobal[] = "__ovShellExtension";

// Set by the extension, before any script, on every top-frame document of a web view that is
// not a shell window (a popup), whatever its address: the shell's scripts of the page's world
// stand down where it is. No page can remove it, nor hide it from the `in` operator; a page that sets it
// itself only turns the scripts off.
inline constexpr char kPopupGlobal[] = "__ovShellPopup";

// A call: (window secret, percent-encoded command name, JSON text of the arguments, request
// headers, whether the payload is raw bytes, the byte count). A raw call carries exactly one
// sealed memory file of that many bytes and an empty JSON text; any other carries none.
inline constexpr char kCallMessage[] = "ov-invoke";
inline constexpr char kCallType[] = "(sssa(ss)bt)";

// The answer: (kind "json", "bytes", "frame" or "error", JSON or error text, byte count, head).
// A bytes answer carries exactly one sealed memory file of that many bytes and no head; a frame
// answer is the same with the frame's head, which the page gets apart from the rest (a buffer
// of the rest's own); any other carries neither.
inline constexpr char kAnswerMessage[] = "ov-answer";
inline constexpr char kAnswerType[] = "(sstay)";

}  // namespace ov::gui::invoke_protocol
