#include "main/command_table.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "fake/fake_app.h"

namespace ov {
namespace {

using testing::FakeApp;

struct Mode {
  const char* name;
  Runs runs;
};

// Whatever waits on a dialog, a file, the network or the person runs as a task; the rest at
// once, on the main thread, inside the call.
constexpr Mode kModes[] = {
    {"ov_info", Runs::AtOnce},
    {"ov_stat", Runs::AtOnce},
    {"ov_list_dir", Runs::AtOnce},
    {"ov_read_file", Runs::Task},
    {"ov_write_file", Runs::Task},
    {"ov_open_dialog", Runs::Task},
    {"ov_save_dialog", Runs::Task},
    {"ov_open_folder_dialog", Runs::Task},
    {"ov_launch_files", Runs::AtOnce},
    {"ov_windows_open", Runs::AtOnce},
    {"ov_windows_list", Runs::AtOnce},
    {"ov_windows_focus", Runs::AtOnce},
    {"ov_windows_focus_hub", Runs::AtOnce},
    {"ov_close_window", Runs::AtOnce},
    {"ov_set_fullscreen", Runs::AtOnce},
    {"ov_account_status", Runs::Task},
    {"ov_account_sign_in", Runs::Task},
    {"ov_account_cancel", Runs::Task},
    {"ov_account_sign_out", Runs::Task},
    {"ov_account_open_device", Runs::Task},
    {"ov_account_window", Runs::AtOnce},
    {"ov_cloud_request", Runs::Task},
    {"ov_updates_status", Runs::AtOnce},
    {"ov_updates_set_auto", Runs::AtOnce},
    {"ov_updates_check", Runs::Task},
    {"ov_control_start", Runs::AtOnce},
    {"ov_control_stop", Runs::AtOnce},
    {"ov_control_server", Runs::AtOnce},
    {"ov_control_new_token", Runs::AtOnce},
    {"ov_control_drop_session", Runs::AtOnce},
    {"ov_control_reply", Runs::AtOnce},
};
static_assert(std::size(kModes) == 31);

// Notes on which thread the call was answered.
class ThreadResponder : public Responder {
 public:
  void resolve(Reply) override { answer(); }
  void reject(std::string) override { answer(); }

  // The answering thread, once there is one within the deadline.
  std::optional<std::thread::id> wait() {
    std::unique_lock lock(mutex_);
    if (!done_.wait_for(lock, std::chrono::seconds(10), [&] { return answers_ > 0; })) {
      return std::nullopt;
    }
    return thread_;
  }
  int answers() {
    std::lock_guard lock(mutex_);
    return answers_;
  }

 private:
  void answer() {
    std::lock_guard lock(mutex_);
    if (++answers_ == 1) thread_ = std::this_thread::get_id();
    done_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable done_;
  int answers_ = 0;
  std::thread::id thread_;
};

TEST(CommandTable, EachCommandRunsAtOnceOrAsATask) {
  for (const auto& mode : kModes) {
    const CommandEntry* entry = find_command(mode.name);
    ASSERT_NE(entry, nullptr) << mode.name;
    EXPECT_EQ(entry->name, mode.name);
    EXPECT_EQ(entry->runs == Runs::Task, mode.runs == Runs::Task) << mode.name;
  }
}

TEST(CommandTable, ATaskReadsNothingOfItsCallBeforeItRuns) {
  // No state is registered and the call comes from no window, so the first input of every
  // command fails. A command at once is answered inside the dispatch, on the calling thread; a
  // task is answered by its task on the runtime: a dispatcher that took any input before the
  // task ran would answer here instead.
  for (const auto& mode : kModes) {
    const std::string name = mode.name;
    // Their only input, the application, cannot fail: their bodies would run.
    if (name == "ov_account_window" || name == "ov_updates_check") continue;
    SCOPED_TRACE(name);
    FakeApp app;
    auto responder = std::make_shared<ThreadResponder>();
    PageCall call{name, JsonValue::object(), {}, nullptr, responder};
    ASSERT_TRUE(dispatch_command(app, std::move(call)));
    if (mode.runs == Runs::AtOnce) {
      EXPECT_EQ(responder->answers(), 1) << "answered inside the dispatch";
    }
    auto thread = responder->wait();
    ASSERT_TRUE(thread) << "never answered";
    if (mode.runs == Runs::AtOnce) {
      EXPECT_EQ(*thread, std::this_thread::get_id());
    } else {
      EXPECT_NE(*thread, std::this_thread::get_id());
    }
    EXPECT_EQ(responder->answers(), 1);
  }
}

}  // namespace
}  // namespace ov
