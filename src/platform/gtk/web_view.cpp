#include "platform/gtk/web_view.h"

#include <string_view>

#include "platform/gtk/downloads.h"
#include "platform/gtk/invoke_protocol.h"
#include "platform/gtk/invoke_transport.h"
#include "platform/gtk/main_thread.h"
#include "platform/gtk/nav_witness.h"
#include "platform/gtk/popups.h"
#include "platform/gtk/shell_app.h"
#include "platform/gtk/shell_window.h"

namespace ov {
extern const std::string_view kInvokeScript;
}

namespace ov::gui {
namespace {

constexpr std::string_view kSecretSlot = "@@OV_SECRET@@";
constexpr std::string_view kOriginSlot = "@@OV_ORIGIN@@";
constexpr std::string_view kMarkerSlot = "@@OV_MARKER@@";
constexpr std::string_view kNativeSlot = "@@OV_NATIVE@@";
constexpr std::string_view kPopupSlot = "@@OV_POPUP@@";

// An init script that runs only in a shell window's own page, not in a page it opened (see
// web_view.h). The script is wrapped in a block, so its top-level declarations stay its own.
std::string guarded(const std::string& script) {
  std::string out = "if (window.top === window && !('";
  out += invoke_protocol::kPopupGlobal;
  out += "' in window) && navigator.userAgent.endsWith('";
  out += kShellMarker;
  out += "')) {\n";
  out += script;
  out += "\n}\n";
  return out;
}

// The page's own navigations of its window are told before WebKit asks about them, so a
// refused one is refused before it starts (see nav_sentry.js). A WebKit without the feature
// leaves the shell to judge them at their answer.
void tell_own_navigations(WebKitSettings* settings) {
  WebKitFeatureList* features = webkit_settings_get_all_features();
  for (gsize i = 0; i < webkit_feature_list_get_length(features); ++i) {
    WebKitFeature* feature = webkit_feature_list_get(features, i);
    if (g_strcmp0(webkit_feature_get_identifier(feature), "NavigationAPI") == 0) {
      webkit_settings_set_feature_enabled(settings, feature, TRUE);
    }
  }
  webkit_feature_list_unref(features);
}

void replace_all(std::string& text, std::string_view slot, const std::string& value) {
  for (std::size_t at = text.find(slot); at != std::string::npos;
       at = text.find(slot, at + value.size())) {
    text.replace(at, slot.size(), value);
  }
}

void add_top_frame_script(WebKitUserContentManager* manager, const std::string& source,
                          const char* const* allow_list) {
  WebKitUserScript* script =
      webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
  webkit_user_content_manager_add_script(manager, script);
  webkit_user_script_unref(script);
}

// Asks the window's navigation hook about a navigation of its top frame; true lets it go on.
bool top_frame_may_go(ShellWindow& window, const NavigationRequest& request) {
  const auto& hook = window.hooks().navigation;
  if (!hook) return true;
  auto keep = window.shared_from_this();
  return hook(request);
}

// Whether the window's own page asked, for a navigation of the top frame that it did not
// announce but the Navigation API told of: only a document that may script the page starts
// those, so the page asked unless the person's input went elsewhere; and while a popup of this
// window shows another origin's document, that document could be the one navigating (through
// its opener).
bool told_from_app_page(ShellWindow& window, bool user_gesture) {
  const NavigationWitness& witness = window.witness();
  if (!witness.app_page()) return false;
  if (user_gesture && !witness.input_in_page()) return false;
  return !has_foreign_popup(window.app(), window);
}

// Whether the window's own page asked, for a navigation that nothing ties to it: not announced,
// and not told of (an address WebKit does not fetch, or one that a document of another origin
// started, such as a frame whose sandbox allows it to navigate the top frame, which needs no
// input of the person for that). Only the person's input in the page's own document makes it
// the page's: WebKit's user-gesture flag, with the input seen there. And not while a frame of
// another origin may be running under that input: WebKit hands the gesture on to a frame the
// page sends a message (and to its timers), and gives one to a frame the person clicks, which
// can keep the focus and the input in the page.
bool unannounced_from_app_page(ShellWindow& window, bool user_gesture) {
  const NavigationWitness& witness = window.witness();
  return user_gesture && witness.input_in_page() && !witness.frame_reached_lately() &&
         told_from_app_page(window, true);
}

bool is_web_address(const char* uri) {
  const char* scheme = uri ? g_uri_peek_scheme(uri) : nullptr;
  return scheme && (g_str_equal(scheme, "http") || g_str_equal(scheme, "https"));
}

// A top-frame navigation judged at its answer or its failure, with what was known when it
// started (nothing known: it was not the page's own).
NavigationRequest judged(ShellWindow& window, const char* uri) {
  std::string url = uri ? uri : "";
  NavigationRequest request = window.witness().recall(url).value_or(NavigationRequest{url});
  request.url = std::move(url);
  if (request.from_app_page && has_foreign_popup(window.app(), window)) {
    request.from_app_page = false;
  }
  return request;
}

// Navigation policy. WebKit asks the same question for the top frame and for its frames, and
// does not say which frame asked. What the app's page itself asked for, it has announced, and
// the top frame's own navigations to fetchable addresses are told too, by whoever started them
// (NavigationWitness): such a navigation of the top frame is judged at once, before anything
// is sent, and a refused one leaves the page's loads running (WebKit stops them when it starts
// a navigation of the top frame). Any other navigation goes on until it is known to be the top
// frame's, at its answer or at its failure (an address WebKit cannot show, such as mailto:,
// fails there), where it is judged; a frame's own navigation is never the window's to judge.
// What such a navigation asks for is the page's only when it came from the person's input in
// the page.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer data) {
  auto& window = *static_cast<ShellWindow*>(data);
  if (!window.hooks().navigation) return FALSE;
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (!uri) return FALSE;
    bool gesture = webkit_navigation_action_is_user_gesture(action);
    NavigationWitness& witness = window.witness();
    auto known = witness.take(uri, false);
    if (!known) {
      witness.remember({uri, unannounced_from_app_page(window, gesture), gesture});
      return FALSE;
    }
    if (known->target == NavigationWitness::Target::Frame) return FALSE;
    bool from_app_page = known->by_page ? witness.app_page() : told_from_app_page(window, gesture);
    if (top_frame_may_go(window, {uri, from_app_page, gesture})) return FALSE;
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
    auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
    if (!webkit_response_policy_decision_is_main_frame_main_resource(response)) return FALSE;
    const char* uri =
        webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(response));
    NavigationRequest request = judged(window, uri);
    // Judged only now, the address has been fetched from its site in the window already: it is
    // not handed to the system's browser as well.
    if (is_web_address(uri)) request.from_app_page = false;
    if (!top_frame_may_go(window, request)) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    // What the page cannot show is saved, as browsers do (WebKit's default drops it).
    if (!webkit_response_policy_decision_is_mime_type_supported(response)) {
      if (uri && is_app_url(window.app(), uri)) {
        webkit_policy_decision_ignore(decision);
        // After this decision is done with: the hook may wait for the person.
        std::weak_ptr<ShellWindow> weak = window.shared_from_this();
        post_to_main([&app = window.app(), weak, url = std::string(uri)] {
          if (auto alive = weak.lock()) download_app_file(app, alive, url);
        });
      } else {
        webkit_policy_decision_download(decision);
      }
      return TRUE;
    }
    return FALSE;
  }
  // New-window actions go on to "create", where the new-window hook decides.
  return FALSE;
}

// A top-frame load that failed before any answer was never judged; judge it now, so such a
// link still reaches the system opener: an address WebKit cannot show (mailto:, ssh:, a port
// it will not use) or one that could not be reached (an unknown host, a refused connection).
bool is_judged_failure(const GError* error) {
  if (error->domain == WEBKIT_POLICY_ERROR) {
    return error->code == WEBKIT_POLICY_ERROR_CANNOT_SHOW_URI ||
           error->code == WEBKIT_POLICY_ERROR_CANNOT_USE_RESTRICTED_PORT;
  }
  if (g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED)) return false;
  return error->domain == WEBKIT_NETWORK_ERROR || error->domain == G_IO_ERROR ||
         error->domain == G_RESOLVER_ERROR;
}

gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, char* uri, GError* error, gpointer data) {
  auto& window = *static_cast<ShellWindow*>(data);
  if (!window.hooks().navigation || !error || !is_judged_failure(error)) return FALSE;
  // Refused: the hook has handed the address on; no error page replaces the window's page.
  return top_frame_may_go(window, judged(window, uri)) ? FALSE : TRUE;
}

gboolean on_tls_failed(WebKitWebView*, char* uri, GTlsCertificate*, GTlsCertificateFlags,
                       gpointer data) {
  auto& window = *static_cast<ShellWindow*>(data);
  if (!window.hooks().navigation) return FALSE;
  return top_frame_may_go(window, judged(window, uri)) ? FALSE : TRUE;
}

// A new document in the top frame. When it is not one of the app's pages, the window's popups
// close at once: a document that may script them (a blob: document of the app's origin may)
// could leave code there that waits for the app's page to come back and then speaks for it
// through window.opener. The document may run before the popups' pages are closed in its web
// process, but the message that closes them leaves now, ahead of the shell's answer to any
// later navigation of the window, which every load waits for: nothing left in them meets a
// later page.
void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  if (event != WEBKIT_LOAD_COMMITTED) return;
  auto& window = *static_cast<ShellWindow*>(data);
  window.witness().on_document_committed();
  const char* uri = webkit_web_view_get_uri(view);
  if (window.is_shell() && !(uri && is_app_url(window.app(), uri))) {
    close_popups_of(window.app(), window);
  }
}

void on_navigation_message(WebKitUserContentManager*, WebKitJavascriptResult* result,
                           gpointer data) {
  if (!result) return;
  static_cast<ShellWindow*>(data)->witness().on_message(
      webkit_javascript_result_get_js_value(result));
}

void on_title(WebKitWebView* view, GParamSpec*, gpointer data) {
  auto& window = *static_cast<ShellWindow*>(data);
  const auto& hook = window.hooks().title_changed;
  if (!hook) return;
  auto keep = window.shared_from_this();
  const char* title = webkit_web_view_get_title(view);
  hook(window, title ? title : "");
}

// window.close() from the page closes the window the ordinary way.
void on_close(WebKitWebView*, gpointer data) { (void)static_cast<ShellWindow*>(data)->close(); }

// Page calls through the web-process extension.
gboolean on_user_message(WebKitWebView*, WebKitUserMessage* message, gpointer data) {
  auto& window = *static_cast<ShellWindow*>(data);
  auto keep = window.shared_from_this();
  return handle_invoke_message(window, message) ? TRUE : FALSE;
}

}  // namespace

std::string invocation_script(const std::string& secret, const std::string& origin) {
  std::string source(kInvokeScript);
  replace_all(source, kSecretSlot, secret);
  replace_all(source, kOriginSlot, origin);
  replace_all(source, kMarkerSlot, std::string(kShellMarker));
  replace_all(source, kNativeSlot, invoke_protocol::kNativeGlobal);
  replace_all(source, kPopupSlot, invoke_protocol::kPopupGlobal);
  return source;
}

WebKitWebView* make_web_view(ShellApp& app, const std::vector<std::string>& init_scripts,
                             const std::string& secret, WebKitWebView* related) {
  WebKitUserContentManager* manager = webkit_user_content_manager_new();
  if (!init_scripts.empty()) {
    // Only documents of the app's own origin get them: never a foreign page, data: or about:.
    std::string pattern = app.app_origin() + "/*";
    const char* allow_list[] = {pattern.c_str(), nullptr};
    add_top_frame_script(manager, invocation_script(secret, app.app_origin()), allow_list);
    for (const std::string& script : init_scripts) {
      add_top_frame_script(manager, guarded(script), allow_list);
    }
    NavigationWitness::install(manager, app.app_origin());
  }
  GtkWidget* widget =
      related ? GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related,
                                        "user-content-manager", manager, nullptr))
              : GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", app.web_context(),
                                        "user-content-manager", manager, nullptr));
  g_object_unref(manager);
  g_object_ref_sink(widget);
  WebKitWebView* view = WEBKIT_WEB_VIEW(widget);
  if (!init_scripts.empty()) {
    WebKitSettings* settings = webkit_web_view_get_settings(view);
    const char* agent = webkit_settings_get_user_agent(settings);
    std::string marked = std::string(agent ? agent : "") + std::string(kShellMarker);
    webkit_settings_set_user_agent(settings, marked.c_str());
    // App pages open their windows from any code, as they may on the other platforms.
    webkit_settings_set_javascript_can_open_windows_automatically(settings, TRUE);
    tell_own_navigations(settings);
  }
  return view;
}

void connect_view_hooks(ShellWindow& window) {
  WebKitWebView* view = window.view();
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), &window);
  g_signal_connect(view, "load-failed", G_CALLBACK(on_load_failed), &window);
  g_signal_connect(view, "load-failed-with-tls-errors", G_CALLBACK(on_tls_failed), &window);
  g_signal_connect(view, "notify::title", G_CALLBACK(on_title), &window);
  g_signal_connect(view, "close", G_CALLBACK(on_close), &window);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), &window);
  if (window.is_shell()) {
    g_signal_connect(webkit_web_view_get_user_content_manager(view),
                     NavigationWitness::message_signal(), G_CALLBACK(on_navigation_message),
                     &window);
  }
  g_signal_connect(view, "user-message-received", G_CALLBACK(on_user_message), &window);
}

}  // namespace ov::gui
