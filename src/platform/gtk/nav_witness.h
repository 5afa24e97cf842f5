// What a shell window's own page tells the shell about itself, for the navigation policy.
//
// WebKit asks about a navigation without saying which frame asked for it, and about a frame's
// own navigation without saying it is a frame's. Two scripts in the top frame of the app's own
// documents fill the gap (nav_witness.js in the page's world, nav_sentry.js in an isolated
// world of the shell): they say, through a message handler that only the isolated world can
// reach, that the document is one of the app's pages (again when it comes back from the
// back-forward cache), whether the person's input goes to it, which addresses the page itself
// asked to go to (a link or form counts once its event has ended, and is taken back when the
// page cancelled it), and which navigations are the top frame's own (taken back when one does
// not leave the document). A third, frame_sentry.js, says in every frame below the top frame
// when it was sent a message or had the person's input. Their messages leave before the
// navigation they precede, so they are here when WebKit asks.
#pragma once

#include <webkit2/webkit2.h>

#include <chrono>
#include <deque>
#include <optional>
#include <string>
#include <string_view>

#include "platform/window_spec.h"

namespace ov::gui {

class NavigationWitness {
 public:
  // Where an address the page asked for lands.
  enum class Target { TopFrame, Frame, NewWindow };

  // Adds the two scripts and the message handler to a shell window's content manager.
  static void install(WebKitUserContentManager* manager, const std::string& app_origin);
  // The signal detail the handler's messages arrive under.
  static const char* message_signal();

  void on_message(JSCValue* message);
  // A new document in the top frame, or one back from the back-forward cache: nothing said
  // about the last one holds for it, and a document back from the cache says it again.
  void on_document_committed();

  // The top document is one of the app's own pages (by its effective origin).
  bool app_page() const { return app_page_; }
  // The person's last input went to the top document, and has not left it since.
  bool input_in_page() const { return input_; }
  // A frame below the top frame was sent a message or had the person's input lately, and may
  // still be running under the person's input in the page (frame_sentry.js). Kept over a new
  // top document: a frame of one back from the back-forward cache runs on where it stopped.
  bool frame_reached_lately() const;

  // What is known of a navigation to `url` before WebKit asks about it.
  struct Known {
    Target target = Target::TopFrame;
    // The page itself asked for it (a link it activated, a form it submitted, a window it
    // opened); otherwise it is only known to be the top frame's own, started by whoever may
    // script the page.
    bool by_page = false;
  };
  // Taken once. A top-frame navigation takes what the page asked for the top frame or one of
  // its frames, or what is known to be the top frame's; a new window takes any window the page
  // asked for.
  std::optional<Known> take(std::string_view url, bool new_window);

  // A navigation whose frame is known only later: what was known when it started.
  void remember(const NavigationRequest& request);
  std::optional<NavigationRequest> recall(std::string_view url);

 private:
  struct Asked {
    std::string url;
    bool form = false;
    Known known;
    std::chrono::steady_clock::time_point at;
    // A link or form whose event has not ended yet: the page's listeners may still cancel it,
    // and nothing they start meanwhile takes it.
    bool pending = false;
    // The number the isolated-world script gave it (0: none), so it can be taken back: a link
    // or form the page cancelled, a navigation of the top frame that did not leave the
    // document.
    double id = 0;
  };

  bool app_page_ = false;
  bool input_ = false;
  std::optional<std::chrono::steady_clock::time_point> frame_reached_at_;
  std::deque<Asked> asked_;
  std::deque<NavigationRequest> pending_;
};

}  // namespace ov::gui
