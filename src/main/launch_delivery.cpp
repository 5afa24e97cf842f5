/*
 * Debounces main-window geometry saves with a shared generation counter, handles a second start's
 * arguments, and routes opened files to the main page. Each move or resize bumps the counter and
 * starts a detached thread that sleeps and then saves only if its generation is still the latest.
 * Opened files are granted before the page hears of them. They are then sent straight into the
 * page once it has asked for launch files, and queued in Launch's pending list before that.
 */
#include "main/launch_delivery.h"

#include <atomic>
#include <chrono>
#include <system_error>
#include <thread>

#include "files/grants.h"
#include "files/launch.h"
#include "files/path_text.h"
#include "platform/fatal.h"

namespace ov {
namespace {

constexpr auto kSaveDelay = std::chrono::milliseconds(700);

// Shared by every delay thread; only equality with it is tested, so wrapping at 2^32 does no harm.
std::atomic<std::uint32_t> save_generation{0};

}  // namespace

bool is_main_label(const std::string& label) { return label == "main"; }

std::uint32_t main_window_save_generation() { return save_generation.load(); }

void save_main_window_state_later(App& app, std::uint32_t generation,
                                  const std::function<void()>& sleep) {
  sleep();
  // A later move or resize started a thread of its own, which saves instead.
  if (save_generation.load() == generation) app.save_window_state();
}

void save_main_window_state_later(App& app, std::uint32_t generation) {
  save_main_window_state_later(app, generation, [] { std::this_thread::sleep_for(kSaveDelay); });
}

void on_main_window_event(App& app, const WindowEvent& event) {
  if (event.kind != WindowEventKind::Resized && event.kind != WindowEventKind::Moved) return;
  // fetch_add returns the old value, so adding 1 gives this event's own generation. Example: a
  // move at 0 ms gets 1 and a resize at 300 ms gets 2; the first thread skips at 700 ms, and the
  // second saves at 1000 ms.
  const std::uint32_t generation = save_generation.fetch_add(1) + 1;
  try {
    std::thread([&app, generation] { save_main_window_state_later(app, generation); }).detach();
  } catch (const std::system_error& e) {
    fatal(std::string("failed to spawn thread: ") + e.what());
  }
}

void on_second_launch(App& app, std::vector<std::string> args, std::string cwd) {
  // Drops the program path; an empty list stays empty.
  if (!args.empty()) args.erase(args.begin());
  deliver_opened_paths(app, launch_files_from_args(args, std::filesystem::path(cwd)));
  if (WindowPtr main = app.window("main")) {
    (void)main->unminimize();
    (void)main->set_focus();
  }
}

void deliver_opened_paths(App& app, const std::vector<std::string>& paths) {
  if (paths.empty()) return;
  auto& grants = app.state().get<Grants>();
  // Granting comes first so the page can read the files as soon as it receives them.
  for (const auto& path : paths) grant_opened_file(grants, path);
  std::vector<std::string> texts;
  texts.reserve(paths.size());
  for (const auto& path : paths) texts.push_back(lossy_utf8(path));

  auto& launch = app.state().get<Launch>();
  bool ready = false;
  {
    std::lock_guard lock(launch.ready_mutex);
    // Only the flag's read is under ready_mutex; the pending list has its own lock.
    ready = launch.ready;
  }
  if (ready) {
    if (WindowPtr main = app.window("main")) {
      // The guard makes the script do nothing when the page has not defined its handler.
      main->eval("window.__ovDesktopOpen&&window.__ovDesktopOpen(" + json_string_array(texts) +
                 ")");
    }
    return;
  }
  std::lock_guard lock(launch.pending_mutex);
  launch.pending.insert(launch.pending.end(), texts.begin(), texts.end());
}

}  // namespace ov
