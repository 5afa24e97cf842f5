/*
 * Maps each page command name to its body and to whether it runs on the calling thread or as a
 * spawned task. dispatch_command finds the name by a linear scan of the fixed table. run_command
 * turns the body's result into one resolve or reject on the call's responder. Task entries move
 * the call onto the heap so the spawned closure owns it.
 */
#include "main/command_table.h"

#include <array>
#include <memory>

#include "account/commands.h"
#include "control/commands.h"
#include "files/commands.h"
#include "main/shell_info.h"
#include "updates/commands.h"
#include "windows/commands.h"

namespace ov {
namespace {

// Names are compared byte for byte and the scan stops at the first match, so a repeated name would
// never reach its later entry.
constexpr std::array<CommandEntry, 31> kCommands{{
    {"ov_info", Runs::AtOnce, cmd_ov_info},
    {"ov_stat", Runs::AtOnce, cmd_ov_stat},
    {"ov_list_dir", Runs::AtOnce, cmd_ov_list_dir},
    {"ov_read_file", Runs::Task, cmd_ov_read_file},
    {"ov_write_file", Runs::Task, cmd_ov_write_file},
    {"ov_open_dialog", Runs::Task, cmd_ov_open_dialog},
    {"ov_save_dialog", Runs::Task, cmd_ov_save_dialog},
    {"ov_open_folder_dialog", Runs::Task, cmd_ov_open_folder_dialog},
    {"ov_launch_files", Runs::AtOnce, cmd_ov_launch_files},
    {"ov_windows_open", Runs::AtOnce, cmd_ov_windows_open},
    {"ov_windows_list", Runs::AtOnce, cmd_ov_windows_list},
    {"ov_windows_focus", Runs::AtOnce, cmd_ov_windows_focus},
    {"ov_windows_focus_hub", Runs::AtOnce, cmd_ov_windows_focus_hub},
    {"ov_close_window", Runs::AtOnce, cmd_ov_close_window},
    {"ov_set_fullscreen", Runs::AtOnce, cmd_ov_set_fullscreen},
    {"ov_account_status", Runs::Task, cmd_ov_account_status},
    {"ov_account_sign_in", Runs::Task, cmd_ov_account_sign_in},
    {"ov_account_cancel", Runs::Task, cmd_ov_account_cancel},
    {"ov_account_sign_out", Runs::Task, cmd_ov_account_sign_out},
    {"ov_account_open_device", Runs::Task, cmd_ov_account_open_device},
    {"ov_account_window", Runs::AtOnce, cmd_ov_account_window},
    {"ov_cloud_request", Runs::Task, cmd_ov_cloud_request},
    {"ov_updates_status", Runs::AtOnce, cmd_ov_updates_status},
    {"ov_updates_set_auto", Runs::AtOnce, cmd_ov_updates_set_auto},
    {"ov_updates_check", Runs::Task, cmd_ov_updates_check},
    {"ov_control_start", Runs::AtOnce, cmd_ov_control_start},
    {"ov_control_stop", Runs::AtOnce, cmd_ov_control_stop},
    {"ov_control_server", Runs::AtOnce, cmd_ov_control_server},
    {"ov_control_new_token", Runs::AtOnce, cmd_ov_control_new_token},
    {"ov_control_drop_session", Runs::AtOnce, cmd_ov_control_drop_session},
    {"ov_control_reply", Runs::AtOnce, cmd_ov_control_reply},
}};

void run_command(const CommandEntry& entry, App& app, PageCall& call) {
  CommandCall inputs(app, call);
  // Only InputError is turned into a rejection; any other exception skips the responder and
  // propagates to the caller or the task.
  try {
    CommandResult result = entry.body(inputs);
    if (result) {
      call.responder->resolve(std::move(result.value()));
    } else {
      call.responder->reject(result.error());
    }
  } catch (const InputError& e) {
    call.responder->reject(e.what());
  }
}

}  // namespace

const CommandEntry* find_command(std::string_view name) {
  for (const auto& entry : kCommands) {
    if (entry.name == name) return &entry;
  }
  return nullptr;
}

bool dispatch_command(App& app, PageCall call) {
  const CommandEntry* entry = find_command(call.name);
  // An unknown name returns false without touching the responder, so the caller can answer it.
  if (!entry) return false;
  if (entry->runs == Runs::AtOnce) {
    run_command(*entry, app, call);
    return true;
  }
  // Nothing of the call is read before the task runs.
  auto moved = std::make_shared<PageCall>(std::move(call));
  // The entry points into the static table and stays valid; app is captured by reference, so it
  // must outlive every spawned task. The call sits behind a shared pointer, so copying the closure
  // copies only that pointer.
  app.runtime().spawn([&app, entry, moved] { run_command(*entry, app, *moved); });
  return true;
}

}  // namespace ov
