#include "platform/gtk/nav_witness.h"

#include <cstddef>
#include <utility>

#include "platform/gtk/invoke_protocol.h"
#include "platform/gtk/web_view.h"

namespace ov {
extern const std::string_view kNavWitnessScript;
extern const std::string_view kNavSentryScript;
extern const std::string_view kFrameSentryScript;
}  // namespace ov

namespace ov::gui {
namespace {

constexpr const char* kWorld = "ov-shell-navigation";
constexpr const char* kHandler = "ovShellNavigation";
constexpr std::string_view kEvent = "ov-shell-navigation";

// The page's own requests stay good for a while (the navigation follows at once); a few are
// kept, so a page that asks for much and follows little cannot grow them.
constexpr auto kAskedLifetime = std::chrono::seconds(10);
constexpr std::size_t kMaxAsked = 32;
constexpr std::size_t kMaxPending = 64;
constexpr std::size_t kMaxUrl = std::size_t{64} << 10;

// A gesture WebKit hands on without an event in the frame lasts at most 10 s (through fetches;
// 1 s through timers); a frame says it was reached at most once a second.
constexpr auto kFrameRepeat = std::chrono::seconds(1);
constexpr auto kFrameHold = std::chrono::seconds(12);

void replace_all(std::string& text, std::string_view slot, std::string_view value) {
  for (std::size_t at = text.find(slot); at != std::string::npos;
       at = text.find(slot, at + value.size())) {
    text.replace(at, slot.size(), value);
  }
}

std::string filled(std::string source, const std::string& app_origin) {
  replace_all(source, "@@OV_NAV_EVENT@@", kEvent);
  replace_all(source, "@@OV_NAV_HANDLER@@", kHandler);
  replace_all(source, "@@OV_ORIGIN@@", app_origin);
  replace_all(source, "@@OV_MARKER@@", kShellMarker);
  replace_all(source, "@@OV_POPUP@@", invoke_protocol::kPopupGlobal);
  replace_all(source, "@@OV_FRAME_REPEAT_MS@@",
              std::to_string(std::chrono::milliseconds(kFrameRepeat).count()));
  return source;
}

// A script for the top frame of the app's own documents, in the page's world or the shell's.
void add_page_script(WebKitUserContentManager* manager, std::string_view source, const char* world,
                     const std::string& app_origin) {
  std::string text = filled(std::string(source), app_origin);
  std::string pattern = app_origin + "/*";
  const char* allow_list[] = {pattern.c_str(), nullptr};
  WebKitUserScript* script =
      world ? webkit_user_script_new_for_world(text.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, world,
                                               allow_list, nullptr)
            : webkit_user_script_new(text.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                     WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list,
                                     nullptr);
  webkit_user_content_manager_add_script(manager, script);
  webkit_user_script_unref(script);
}

// The shell's script for every frame below the top frame, whatever its document.
void add_frame_script(WebKitUserContentManager* manager, const std::string& app_origin) {
  std::string text = filled(std::string(kFrameSentryScript), app_origin);
  WebKitUserScript* script = webkit_user_script_new_for_world(
      text.c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kWorld, nullptr, nullptr);
  webkit_user_content_manager_add_script(manager, script);
  webkit_user_script_unref(script);
}

std::optional<std::string> string_member(JSCValue* object, const char* name) {
  JSCValue* value = jsc_value_object_get_property(object, name);
  std::optional<std::string> out;
  if (value && jsc_value_is_string(value)) {
    char* text = jsc_value_to_string(value);
    if (text) out = std::string(text);
    g_free(text);
  }
  if (value) g_object_unref(value);
  return out;
}

// A number the isolated-world script gave (at least 1), or 0.
double number_member(JSCValue* object, const char* name) {
  JSCValue* value = jsc_value_object_get_property(object, name);
  double out = value && jsc_value_is_number(value) ? jsc_value_to_double(value) : 0;
  if (value) g_object_unref(value);
  return out >= 1 ? out : 0;
}

bool bool_member(JSCValue* object, const char* name) {
  JSCValue* value = jsc_value_object_get_property(object, name);
  bool out = value && jsc_value_is_boolean(value) && jsc_value_to_boolean(value);
  if (value) g_object_unref(value);
  return out;
}

std::string_view without_fragment(std::string_view url) { return url.substr(0, url.find('#')); }

// A form's address as announced has no query yet; a GET submission adds one.
std::string_view without_query(std::string_view url) {
  std::string_view base = without_fragment(url);
  return base.substr(0, base.find('?'));
}

}  // namespace

void NavigationWitness::install(WebKitUserContentManager* manager, const std::string& app_origin) {
  webkit_user_content_manager_register_script_message_handler_in_world(manager, kHandler, kWorld);
  // The isolated world's listeners first, so they see every event before a page listener can.
  add_page_script(manager, kNavSentryScript, kWorld, app_origin);
  add_page_script(manager, kNavWitnessScript, nullptr, app_origin);
  add_frame_script(manager, app_origin);
}

const char* NavigationWitness::message_signal() {
  return "script-message-received::ovShellNavigation";
}

void NavigationWitness::on_message(JSCValue* message) {
  if (!message || !jsc_value_is_object(message)) return;
  auto kind = string_member(message, "kind");
  if (!kind) return;
  if (*kind == "page") {
    app_page_ = true;
  } else if (*kind == "input") {
    input_ = true;
  } else if (*kind == "blur") {
    input_ = false;
  } else if (*kind == "frame") {
    frame_reached_at_ = std::chrono::steady_clock::now();
  } else if (*kind == "confirm") {
    // A link or form whose event ended without being cancelled: it goes now.
    double id = number_member(message, "id");
    if (id <= 0) return;
    for (Asked& asked : asked_) {
      if (asked.id == id) asked.pending = false;
    }
  } else if (*kind == "retract") {
    // A link or form the page cancelled, or a navigation of the top frame that did not leave
    // the document: nothing may take it now.
    double id = number_member(message, "id");
    if (id <= 0) return;
    std::erase_if(asked_, [id](const Asked& asked) { return asked.id == id; });
  } else if (*kind == "go") {
    auto url = string_member(message, "url");
    auto target = string_member(message, "target");
    if (!url || url->empty() || url->size() > kMaxUrl || !target) return;
    Asked asked{.url = std::move(*url),
                .form = bool_member(message, "form"),
                .known = Known{Target::TopFrame, true},
                .at = std::chrono::steady_clock::now(),
                .pending = bool_member(message, "pending"),
                .id = number_member(message, "id")};
    if (*target == "frame") {
      asked.known.target = Target::Frame;
    } else if (*target == "new") {
      asked.known.target = Target::NewWindow;
    } else if (*target == "top") {
      asked.known.by_page = false;
    } else if (*target != "main") {
      return;
    }
    asked_.push_back(std::move(asked));
    if (asked_.size() > kMaxAsked) asked_.pop_front();
  }
}

bool NavigationWitness::frame_reached_lately() const {
  return frame_reached_at_ && std::chrono::steady_clock::now() - *frame_reached_at_ < kFrameHold;
}

void NavigationWitness::on_document_committed() {
  app_page_ = false;
  input_ = false;
  asked_.clear();
}

std::optional<NavigationWitness::Known> NavigationWitness::take(std::string_view url,
                                                                bool new_window) {
  auto oldest = std::chrono::steady_clock::now() - kAskedLifetime;
  while (!asked_.empty() && asked_.front().at < oldest) asked_.pop_front();
  auto same = [url](const Asked& asked) {
    return asked.form ? without_query(asked.url) == without_query(url)
                      : without_fragment(asked.url) == without_fragment(url);
  };
  // What the page asked for first: the top frame's own navigation to the same address is told
  // of as well (a link the page activated), and goes with it.
  std::optional<Known> known;
  for (auto it = asked_.rbegin(); it != asked_.rend(); ++it) {
    // A link opened in a window of its own (a middle click) was asked for all the same.
    if (!it->known.by_page || (!new_window && it->known.target == Target::NewWindow)) continue;
    if (it->pending || !same(*it)) continue;
    known = it->known;
    asked_.erase(std::next(it).base());
    break;
  }
  if (new_window || (known && known->target == Target::Frame)) return known;
  for (auto it = asked_.rbegin(); it != asked_.rend(); ++it) {
    if (it->known.by_page || !same(*it)) continue;
    asked_.erase(std::next(it).base());
    if (!known) known = Known{Target::TopFrame, false};
    break;
  }
  return known;
}

void NavigationWitness::remember(const NavigationRequest& request) {
  if (request.url.size() > kMaxUrl) return;
  pending_.push_back(request);
  if (pending_.size() > kMaxPending) pending_.pop_front();
}

std::optional<NavigationRequest> NavigationWitness::recall(std::string_view url) {
  for (auto it = pending_.rbegin(); it != pending_.rend(); ++it) {
    if (without_fragment(it->url) != without_fragment(url)) continue;
    NavigationRequest request = std::move(*it);
    pending_.erase(std::next(it).base());
    return request;
  }
  return std::nullopt;
}

}  // namespace ov::gui
