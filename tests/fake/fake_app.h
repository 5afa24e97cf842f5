// An in-memory window shell for testing the shell's logic without a display.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/app.h"
#include "platform/page_call.h"

namespace ov::testing {

class FakeWindow : public Window {
 public:
  explicit FakeWindow(WindowSpec window_spec);

  const std::string& label() const override { return window_spec.label; }
  Result<std::string> title() const override;
  Status set_title(std::string_view title) override;
  Status show() override;
  Status unminimize() override;
  Status set_focus() override;
  Result<bool> is_focused() const override;
  Status close() override;
  Result<bool> is_fullscreen() const override;
  Status set_fullscreen(bool on) override;
  Result<bool> is_maximized() const override;
  Result<PhysicalPosition> outer_position() const override;
  Status set_outer_position(PhysicalPosition position) override;
  Result<PhysicalSize> outer_size() const override;
  Result<PhysicalSize> inner_size() const override;
  Status set_inner_size(PhysicalSize size) override;
  Result<double> scale_factor() const override;
  std::optional<Monitor> current_monitor() const override;
  bool eval(std::string script) override;
  void on_event(std::function<void(const WindowEvent&)> handler) override;

  // Test side.
  void fire(WindowEventKind kind);
  WindowSpec window_spec;
  std::string current_title;
  bool focused = false;
  bool fullscreen = false;
  bool maximized = false;
  bool minimized = false;
  bool visible = true;
  bool closed = false;
  std::optional<PhysicalPosition> position = PhysicalPosition{0, 0};
  std::optional<PhysicalSize> size = PhysicalSize{800, 600};
  std::optional<double> scale = 1.0;
  std::optional<Monitor> monitor;
  std::optional<std::string> focus_error;
  std::vector<std::string> evaluated;
  // Scripts are refused, as a window showing another document than the app's refuses them.
  bool refuses_scripts = false;
  // Called with each evaluated script, after it is recorded.
  std::function<void(const std::string&)> on_eval;
  std::vector<std::string> operations;
  std::function<void(const WindowEvent&)> handler;
  class FakeApp* app = nullptr;
};

class FakeDialogs : public Dialogs {
 public:
  std::optional<std::vector<std::string>> pick_files(const DialogRequest& request,
                                                     bool multiple) override;
  std::optional<std::string> save_file(const DialogRequest& request) override;
  std::optional<std::string> pick_folder(const DialogRequest& request) override;
  std::optional<std::string> save_file_now(const DialogRequest& request) override;
  void show_message(const MessageRequest& request,
                    std::function<void(bool accepted)> answered) override;
  // Message dialogs shown so far, and the answers of those still open (oldest first).
  std::size_t message_count();
  MessageRequest message(std::size_t index);
  // Answers the oldest open message; false when none is open.
  bool answer_message(bool accepted);

  std::mutex mutex;
  std::vector<DialogRequest> requests;
  std::vector<bool> multiple_flags;
  // The next answers, oldest first; an empty queue answers "cancelled".
  std::deque<std::optional<std::vector<std::string>>> answers;
  std::vector<MessageRequest> messages;
  std::deque<std::function<void(bool)>> open_messages;

 private:
  std::optional<std::vector<std::string>> next(const DialogRequest& request);
};

class FakeApp : public App {
 public:
  FakeApp();
  ~FakeApp() override;

  WindowPtr window(const std::string& label) const override;
  std::vector<WindowPtr> windows() const override;
  Result<WindowPtr> build_window(WindowSpec window_spec) override;
  Result<std::vector<Monitor>> monitors() const override;
  std::optional<Monitor> primary_monitor() const override;
  void post(std::function<void()> work) override;
  StateRegistry& state() override { return registry; }
  Runtime& runtime() override { return runtime_; }
  Dialogs& dialogs() override { return dialogs_; }
  std::optional<std::filesystem::path> resource_dir() const override { return resources; }
  std::optional<std::filesystem::path> data_dir() const override { return data; }
  std::optional<std::filesystem::path> config_dir() const override { return config; }
  Status open_url(const std::string& url) override;
  void save_window_state() override;
  std::optional<std::filesystem::path> program_path() const override { return program; }
  // Records the bytes and returns (a real platform ends the program instead).
  Status start_installer(const std::vector<std::uint8_t>& verified,
                         const std::filesystem::path& program) override;

  // Test side.
  std::shared_ptr<FakeWindow> fake(const std::string& label) const;
  void remove_window(const std::string& label);
  // Runs posted work until none is left.
  void drain();
  // Waits until posted work is waiting or the timeout passes; true when there is some.
  bool wait_posted(std::chrono::milliseconds timeout);

  StateRegistry registry;
  FakeDialogs dialogs_;
  std::map<std::string, std::shared_ptr<FakeWindow>> by_label;
  std::vector<std::string> order;  // labels in creation order
  std::optional<std::vector<Monitor>> monitor_list =
      std::vector<Monitor>{Monitor{"fake-0", {0, 0}, {1920, 1080}, 1.0}};
  std::optional<Monitor> primary = Monitor{"fake-0", {0, 0}, {1920, 1080}, 1.0};
  std::optional<std::string> build_error;
  std::optional<std::filesystem::path> resources, data, config;
  std::vector<std::string> opened_urls;
  // The system opener's failure, when set (the URL is still recorded).
  std::optional<std::string> open_error;
  int window_state_saves = 0;
  std::optional<std::filesystem::path> program = std::filesystem::path("/opt/tessaly/tessaly");
  std::vector<std::vector<std::uint8_t>> installers;      // guarded by installer_mutex
  std::vector<std::filesystem::path> installer_programs;  // the same
  std::optional<std::string> installer_error;
  std::mutex installer_mutex;

 private:
  mutable std::mutex mutex_;
  std::condition_variable posted_wake_;
  std::deque<std::function<void()>> posted_;
  Runtime runtime_{std::chrono::milliseconds(200)};
};

// A responder that records the answer; `wait` blocks until one arrives (for task commands).
class RecordingResponder : public Responder {
 public:
  void resolve(Reply reply) override;
  void reject(std::string error_text) override;
  bool wait(std::chrono::milliseconds timeout = std::chrono::seconds(10));

  std::mutex mutex;
  std::condition_variable done;
  int answers = 0;
  std::optional<Reply> reply;
  std::optional<std::string> error;
};

// A page call with JSON arguments (text) or raw bytes, from the given window.
PageCall json_call(const std::string& name, const std::string& args_json, WindowPtr window,
                   std::shared_ptr<RecordingResponder> responder);
PageCall bytes_call(const std::string& name, Bytes body, std::vector<Header> headers,
                    WindowPtr window, std::shared_ptr<RecordingResponder> responder);

// A fresh temporary folder removed at destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

void write_text(const std::filesystem::path& path, std::string_view text);
std::string read_text(const std::filesystem::path& path);

}  // namespace ov::testing
