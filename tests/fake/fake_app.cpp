#include "fake/fake_app.h"

#include <stdlib.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace ov::testing {

// The spec's position and size replace the field defaults (0,0 and 800x600) only when the spec
// gives them.
FakeWindow::FakeWindow(WindowSpec s) : window_spec(std::move(s)), current_title(window_spec.title) {
  maximized = window_spec.maximized;
  if (window_spec.outer_position) position = window_spec.outer_position;
  if (window_spec.inner_size) {
    size = PhysicalSize{static_cast<std::uint32_t>(window_spec.inner_size->width),
                        static_cast<std::uint32_t>(window_spec.inner_size->height)};
  }
}

Result<std::string> FakeWindow::title() const { return current_title; }
Status FakeWindow::set_title(std::string_view t) {
  current_title = std::string(t);
  operations.push_back("set_title");
  return ok_status();
}
Status FakeWindow::show() {
  visible = true;
  operations.push_back("show");
  return ok_status();
}
Status FakeWindow::unminimize() {
  minimized = false;
  operations.push_back("unminimize");
  return ok_status();
}
Status FakeWindow::set_focus() {
  operations.push_back("set_focus");
  // The call is logged even when focus_error makes it fail; focused keeps its earlier value then.
  if (focus_error) return fail(*focus_error);
  focused = true;
  return ok_status();
}
Result<bool> FakeWindow::is_focused() const { return focused; }
Status FakeWindow::close() {
  operations.push_back("close");
  // Events fire in the order CloseRequested then Destroyed, with closed set between them. The
  // window then removes itself from its app.
  fire(WindowEventKind::CloseRequested);
  closed = true;
  fire(WindowEventKind::Destroyed);
  if (app) app->remove_window(window_spec.label);
  return ok_status();
}
Result<bool> FakeWindow::is_fullscreen() const { return fullscreen; }
Status FakeWindow::set_fullscreen(bool on) {
  operations.push_back(on ? "fullscreen_on" : "fullscreen_off");
  fullscreen = on;
  return ok_status();
}
Result<bool> FakeWindow::is_maximized() const { return maximized; }
Result<PhysicalPosition> FakeWindow::outer_position() const {
  if (!position) return fail("position unavailable");
  return *position;
}
Status FakeWindow::set_outer_position(PhysicalPosition p) {
  position = p;
  operations.push_back("set_outer_position");
  return ok_status();
}
// Outer and inner size read the same field, so the fake window has no frame.
Result<PhysicalSize> FakeWindow::outer_size() const {
  if (!size) return fail("size unavailable");
  return *size;
}
Result<PhysicalSize> FakeWindow::inner_size() const {
  if (!size) return fail("size unavailable");
  return *size;
}
Status FakeWindow::set_inner_size(PhysicalSize s) {
  size = s;
  operations.push_back("set_inner_size");
  return ok_status();
}
Result<double> FakeWindow::scale_factor() const {
  if (!scale) return fail("scale unavailable");
  return *scale;
}
std::optional<Monitor> FakeWindow::current_monitor() const { return monitor; }
// A refused script is not recorded, and on_eval is not called for it.
bool FakeWindow::eval(std::string script) {
  if (refuses_scripts) return false;
  evaluated.push_back(std::move(script));
  if (on_eval) on_eval(evaluated.back());
  return true;
}
void FakeWindow::on_event(std::function<void(const WindowEvent&)> h) { handler = std::move(h); }
void FakeWindow::fire(WindowEventKind kind) {
  if (handler) handler(WindowEvent{kind});
}

// Every request is recorded, including those answered with nullopt once the queue is empty.
std::optional<std::vector<std::string>> FakeDialogs::next(const DialogRequest& request) {
  std::lock_guard lock(mutex);
  requests.push_back(request);
  if (answers.empty()) return std::nullopt;
  auto answer = answers.front();
  answers.pop_front();
  return answer;
}
std::optional<std::vector<std::string>> FakeDialogs::pick_files(const DialogRequest& request,
                                                                bool multiple) {
  {
    std::lock_guard lock(mutex);
    // Recorded under its own lock, which is released before next locks the same non-recursive
    // mutex.
    multiple_flags.push_back(multiple);
  }
  return next(request);
}
// An empty answer list gives the same result as a cancelled dialog.
static std::optional<std::string> first_of(std::optional<std::vector<std::string>> answer) {
  if (!answer || answer->empty()) return std::nullopt;
  return answer->front();
}
std::optional<std::string> FakeDialogs::save_file(const DialogRequest& request) {
  return first_of(next(request));
}
std::optional<std::string> FakeDialogs::pick_folder(const DialogRequest& request) {
  return first_of(next(request));
}
std::optional<std::string> FakeDialogs::save_file_now(const DialogRequest& request) {
  return first_of(next(request));
}

void FakeDialogs::show_message(const MessageRequest& request,
                               std::function<void(bool accepted)> answered) {
  std::lock_guard lock(mutex);
  messages.push_back(request);
  // The callback is kept until answer_message runs it; nothing else answers it.
  open_messages.push_back(std::move(answered));
}
std::size_t FakeDialogs::message_count() {
  std::lock_guard lock(mutex);
  return messages.size();
}
MessageRequest FakeDialogs::message(std::size_t index) {
  std::lock_guard lock(mutex);
  return messages.at(index);
}
bool FakeDialogs::answer_message(bool accepted) {
  std::function<void(bool)> answered;
  {
    std::lock_guard lock(mutex);
    if (open_messages.empty()) return false;
    answered = std::move(open_messages.front());
    open_messages.pop_front();
  }
  // Runs after the lock is released, so the callback can show another message or query the dialogs
  // without a deadlock.
  answered(accepted);
  return true;
}

FakeApp::FakeApp() = default;
FakeApp::~FakeApp() = default;

WindowPtr FakeApp::window(const std::string& label) const { return fake(label); }

std::shared_ptr<FakeWindow> FakeApp::fake(const std::string& label) const {
  auto it = by_label.find(label);
  return it == by_label.end() ? nullptr : it->second;
}

std::vector<WindowPtr> FakeApp::windows() const {
  std::vector<WindowPtr> out;
  // Windows are listed in creation order, taken from order, not in the map's label order.
  for (const auto& label : order) out.push_back(by_label.at(label));
  return out;
}

Result<WindowPtr> FakeApp::build_window(WindowSpec window_spec) {
  if (build_error) return fail(*build_error);
  // A duplicate label fails before any window is made. Building "main" twice leaves the first
  // window in place.
  if (by_label.count(window_spec.label))
    return fail("a window with label `" + window_spec.label + "` exists");
  auto window = std::make_shared<FakeWindow>(std::move(window_spec));
  window->app = this;
  window->monitor = primary;
  // Keyed through label(), which reads the window's own spec, because the parameter has already
  // been moved from.
  by_label[window->label()] = window;
  order.push_back(window->label());
  return WindowPtr(window);
}

void FakeApp::remove_window(const std::string& label) {
  by_label.erase(label);
  std::erase(order, label);
}

Result<std::vector<Monitor>> FakeApp::monitors() const {
  if (!monitor_list) return fail("monitors unavailable");
  return *monitor_list;
}
std::optional<Monitor> FakeApp::primary_monitor() const { return primary; }

void FakeApp::post(std::function<void()> work) {
  {
    std::lock_guard lock(mutex_);
    posted_.push_back(std::move(work));
  }
  // Notified after unlocking, so a woken waiter does not block on the lock.
  posted_wake_.notify_all();
}

bool FakeApp::wait_posted(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return posted_wake_.wait_for(lock, timeout, [this] { return !posted_.empty(); });
}

// Each item is popped under the lock and run outside it, so work may post more work, which this
// same loop then runs.
void FakeApp::drain() {
  for (;;) {
    std::function<void()> work;
    {
      std::lock_guard lock(mutex_);
      if (posted_.empty()) return;
      work = std::move(posted_.front());
      posted_.pop_front();
    }
    work();
  }
}

Status FakeApp::open_url(const std::string& url) {
  std::lock_guard lock(mutex_);
  // The URL is recorded before the error check, so failed opens are listed too.
  opened_urls.push_back(url);
  if (open_error) return fail(*open_error);
  return ok_status();
}

void FakeApp::save_window_state() {
  std::lock_guard lock(mutex_);
  ++window_state_saves;
}

Status FakeApp::start_installer(const std::vector<std::uint8_t>& verified,
                                const std::filesystem::path& program_to_replace) {
  std::lock_guard lock(installer_mutex);
  if (installer_error) return fail(*installer_error);
  installers.push_back(verified);
  installer_programs.push_back(program_to_replace);
  return ok_status();
}

void RecordingResponder::resolve(Reply r) {
  std::lock_guard lock(mutex);
  // Only the first answer is stored. Later resolve or reject calls only raise the count, which
  // lets a test check for answers == 1.
  if (++answers == 1) reply = std::move(r);
  done.notify_all();
}
void RecordingResponder::reject(std::string e) {
  std::lock_guard lock(mutex);
  if (++answers == 1) error = std::move(e);
  done.notify_all();
}
bool RecordingResponder::wait(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex);
  return done.wait_for(lock, timeout, [&] { return answers > 0; });
}

PageCall json_call(const std::string& name, const std::string& args_json, WindowPtr window,
                   std::shared_ptr<RecordingResponder> responder) {
  auto args = parse_json_strict(args_json);
  // Bad JSON throws instead of returning a value, so the test stops at the broken literal.
  if (!args) throw std::invalid_argument("bad test JSON: " + args_json);
  return PageCall{name, *args, {}, std::move(window), std::move(responder)};
}

PageCall bytes_call(const std::string& name, Bytes body, std::vector<Header> headers,
                    WindowPtr window, std::shared_ptr<RecordingResponder> responder) {
  return PageCall{name, std::move(body), std::move(headers), std::move(window),
                  std::move(responder)};
}

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "ov-test-XXXXXX").string();
  // mkdtemp replaces the trailing XXXXXX in place, so pattern then holds the new folder's path.
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}
TempDir::~TempDir() {
  std::error_code ignored;
  // Owner permissions are added back first, so folders a test made unreadable can still be
  // removed. Errors in both steps are ignored.
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add, ignored);
  std::filesystem::remove_all(path_, ignored);
}

void write_text(const std::filesystem::path& path, std::string_view text) {
  // Parent folders are created first, and trunc replaces any existing content.
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream buffer;
  // A file that cannot be opened gives an empty string, not an error.
  buffer << in.rdbuf();
  return buffer.str();
}

}  // namespace ov::testing
