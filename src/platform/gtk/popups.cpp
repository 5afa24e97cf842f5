#include "platform/gtk/popups.h"

#include <algorithm>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/gtk/gobject_ref.h"
#include "platform/gtk/shell_app.h"
#include "platform/gtk/shell_window.h"
#include "platform/window_spec.h"

namespace ov::gui {
namespace {

constexpr const char* kOpenerKey = "ov-popup-opener";
constexpr const char* kForeignKey = "ov-popup-foreign";

struct PendingPopup {
  ShellApp* app;
  std::weak_ptr<ShellWindow> opener;
  NavigationRequest request;
  GObjectRef<WebKitWebView> view;
};

// Views WebKit has made for a page's new window that are not shown yet (main thread only).
std::vector<PendingPopup*>& pending_popups() {
  static std::vector<PendingPopup*> pending;
  return pending;
}

// A document of the app's own origin; about:blank and srcdoc documents take their creator's.
bool is_app_document(const ShellApp& app, std::string_view uri) {
  std::string origin = app.app_origin();
  auto within = [&origin](std::string_view text) {
    return text.substr(0, origin.size()) == origin &&
           (text.size() == origin.size() ||
            std::string_view("/?#").find(text[origin.size()]) != std::string_view::npos);
  };
  if (uri.substr(0, 6) == "about:") return true;
  if (uri.substr(0, 5) == "blob:") return within(uri.substr(5));
  return within(uri);
}

// Marks a popup once any of its frames has shown a document of another origin.
gboolean watch_popup_documents(WebKitWebView* view, WebKitPolicyDecision* decision,
                               WebKitPolicyDecisionType type, gpointer data) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  WebKitURIRequest* request =
      webkit_response_policy_decision_get_request(WEBKIT_RESPONSE_POLICY_DECISION(decision));
  const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
  if (!uri || !is_app_document(*static_cast<ShellApp*>(data), uri)) {
    g_object_set_data(G_OBJECT(view), kForeignKey, GINT_TO_POINTER(1));
  }
  return FALSE;
}

void drop_pending(gpointer data, GClosure*) {
  auto* pending = static_cast<PendingPopup*>(data);
  auto& all = pending_popups();
  all.erase(std::remove(all.begin(), all.end(), pending), all.end());
  delete pending;
}

void discard(PendingPopup* pending) {
  WebKitWebView* view = pending->view.get();
  // Frees `pending` and with it the reference that kept the view alive.
  g_signal_handlers_disconnect_by_data(view, pending);
}

// Destroying a view also drops its signal handlers, and with them `pending`: it is let go of
// first, and the view is kept alive by a reference of this call's own until it is destroyed.
void destroy_pending(PendingPopup* pending) {
  GObjectRef<WebKitWebView> view = pending->view;
  discard(pending);
  gtk_widget_destroy(GTK_WIDGET(view.get()));
}

NewWindowFeatures features_of(WebKitWebView* view) {
  NewWindowFeatures features;
  GdkRectangle geometry{0, 0, 0, 0};
  webkit_window_properties_get_geometry(webkit_web_view_get_window_properties(view), &geometry);
  // WebKit leaves a value it was not given at 0.
  if (geometry.x != 0 || geometry.y != 0) {
    features.position =
        LogicalPosition{static_cast<double>(geometry.x), static_cast<double>(geometry.y)};
  }
  if (geometry.width > 0 && geometry.height > 0) {
    features.size =
        LogicalSize{static_cast<double>(geometry.width), static_cast<double>(geometry.height)};
  }
  return features;
}

void on_ready_to_show(WebKitWebView* view, gpointer data) {
  auto* pending = static_cast<PendingPopup*>(data);
  ShellApp& app = *pending->app;
  std::shared_ptr<ShellWindow> opener = pending->opener.lock();
  WindowPtr popup;
  if (opener && opener->alive() && opener->hooks().new_window) {
    app.begin_adoption(opener.get(), view);
    popup = opener->hooks().new_window(*opener, pending->request, features_of(view));
    app.end_adoption();
  }
  auto* built = dynamic_cast<ShellWindow*>(popup.get());
  bool adopted = built && built->view() == view;
  if (adopted) {
    discard(pending);
  } else {
    destroy_pending(pending);
  }
}

// The page's script closed the window before it was shown.
void on_pending_close(WebKitWebView*, gpointer data) {
  destroy_pending(static_cast<PendingPopup*>(data));
}

GtkWidget* on_create(WebKitWebView* opener_view, WebKitNavigationAction* action, gpointer data) {
  auto& opener = *static_cast<ShellWindow*>(data);
  if (!opener.hooks().new_window) return nullptr;
  // A window that shows no page of the app (a blob:, data: or about: document, another site)
  // opens no window: what that document ran in it would stay when the window comes back to the
  // app's page, and could reach that page through window.opener.
  if (!opener.witness().app_page()) return nullptr;
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  std::string url = uri && *uri ? uri : "about:blank";
  // Only a window the page itself opened (by its link, form or window.open) is the page's:
  // one a frame of it opens is not.
  NavigationWitness& witness = opener.witness();
  NavigationRequest request{url, witness.app_page() && witness.take(url, true).has_value(),
                            static_cast<bool>(webkit_navigation_action_is_user_gesture(action))};
  // One of those that a frame asked for would show what the frame wrote as one of the app's
  // windows, and the window hook refuses it: refused here, the frame's open() gets no window.
  if (!request.from_app_page && is_written_document_url(url)) return nullptr;

  // WebKit gives the popup the opener's content manager whatever the view is made with: the
  // opener's scripts run in the popup's documents, and their messages reach the opener's
  // handlers. They stand down there (see web_view.h). Its own settings keep the user agent
  // without the shell's mark.
  GtkWidget* widget =
      GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", opener_view, nullptr));
  g_object_ref_sink(widget);
  WebKitWebView* view = WEBKIT_WEB_VIEW(widget);
  g_object_set_data(G_OBJECT(view), kOpenerKey, opener_view);
  g_signal_connect(view, "decide-policy", G_CALLBACK(watch_popup_documents), &opener.app());

  auto* pending = new PendingPopup{&opener.app(), opener.weak_from_this(), std::move(request),
                                   GObjectRef<WebKitWebView>::adopt(view)};
  pending_popups().push_back(pending);
  g_signal_connect_data(view, "ready-to-show", G_CALLBACK(on_ready_to_show), pending, drop_pending,
                        GConnectFlags(0));
  g_signal_connect(view, "close", G_CALLBACK(on_pending_close), pending);
  return widget;
}

}  // namespace

void connect_new_window_hook(ShellWindow& opener) {
  g_signal_connect(opener.view(), "create", G_CALLBACK(on_create), &opener);
}

void close_popups_of(ShellApp& app, const ShellWindow& opener) {
  // Destroying a view closes its page in the web process at once: the message that does so
  // leaves before any answer the opener's page is still waiting for, such as the decision
  // that lets the window come back to the app's page.
  std::vector<PendingPopup*> waiting;
  for (PendingPopup* pending : pending_popups()) {
    if (g_object_get_data(G_OBJECT(pending->view.get()), kOpenerKey) == opener.view()) {
      waiting.push_back(pending);
    }
  }
  for (PendingPopup* pending : waiting) destroy_pending(pending);
  for (const WindowPtr& window : app.windows()) {
    auto* popup = dynamic_cast<ShellWindow*>(window.get());
    if (!popup || !popup->gtk_window()) continue;
    if (g_object_get_data(G_OBJECT(popup->view()), kOpenerKey) == opener.view()) {
      gtk_widget_destroy(GTK_WIDGET(popup->gtk_window()));
    }
  }
}

bool has_foreign_popup(const ShellApp& app, const ShellWindow& opener) {
  for (const WindowPtr& window : app.windows()) {
    auto* popup = dynamic_cast<const ShellWindow*>(window.get());
    if (!popup || !popup->alive()) continue;
    GObject* view = G_OBJECT(popup->view());
    if (g_object_get_data(view, kOpenerKey) == opener.view() &&
        g_object_get_data(view, kForeignKey)) {
      return true;
    }
  }
  return false;
}

}  // namespace ov::gui
