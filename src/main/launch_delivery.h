// The main window's delayed geometry save, the second start, and handing opened files to the
// main page.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/app.h"
#include "platform/window.h"

namespace ov {

// The window-state store tracks only `main`.
bool is_main_label(const std::string& label);

// Resized or moved: a save 700 ms later unless another move or resize comes first.
void on_main_window_event(App& app, const WindowEvent& event);
// The body of each delayed-save thread: sleeps, then saves when no later event came.
void save_main_window_state_later(App& app, std::uint32_t generation);
// The same with the sleep handed in.
void save_main_window_state_later(App& app, std::uint32_t generation,
                                  const std::function<void()>& sleep);
// The generation of the latest move or resize (0 before the first).
std::uint32_t main_window_save_generation();

// A later start's arguments (program path first) and working folder.
void on_second_launch(App& app, std::vector<std::string> args, std::string cwd);

// Grants the paths and hands them to the main page: at once when it has asked for its launch
// files, else through Launch's pending list.
void deliver_opened_paths(App& app, const std::vector<std::string>& paths);

}  // namespace ov
