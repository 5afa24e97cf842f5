// The one way other threads reach GTK and WebKit: work queued to the default main context.
#pragma once

#include <functional>

namespace ov::gui {

// Queues work for the main loop. Safe from any thread, also after the loop has ended (the work
// then never runs).
void post_to_main(std::function<void()> work);

// Remembers the calling thread as the main thread (called once, before the loop runs).
void mark_main_thread();
bool on_main_thread();

}  // namespace ov::gui
