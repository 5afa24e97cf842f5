/*
 * Runs the update check, with the dialogs around it, and schedules one delayed check at startup.
 * run_update_check claims the busy flag in the shared Updates state under its mutex and prepares
 * what the install needs. It then asks the feed through an Updater, and when there is a release it
 * asks the person before downloading and starting the installer. Every outcome that returns clears
 * the flag through clear_update_busy. ask_to_install posts the dialog to the app and waits for the
 * answer on a blocking job of the runtime.
 */
#include "updates/check.h"

#include <future>
#include <memory>
#include <thread>

#include "updates/feed.h"
#include "updates/settings.h"

#ifndef OV_PRODUCT_NAME
#define OV_PRODUCT_NAME "Tessaly"
#endif

namespace ov::updates {
namespace {

// Clears the flag under the same mutex that claimed it and passes the outcome through, so each
// early return is a single expression.
CheckOutcome clear_update_busy(Updates& updates, CheckOutcome outcome) {
  std::lock_guard lock(updates.busy_mutex);
  updates.busy = false;
  return outcome;
}

// The person's answer to the "Update available" dialog; false when it could not be shown.
bool ask_to_install(App& app, MessageRequest request) {
  // The dialog's callback holds the one sender; if it is dropped unanswered, the wait ends.
  auto answer = std::make_shared<std::promise<bool>>();
  std::future<bool> answered = answer->get_future();
  app.post([&app, request = std::move(request), answer]() mutable {
    app.dialogs().show_message(request, [answer](bool accepted) { answer->set_value(accepted); });
  });
  // Dropping this copy leaves the dialog callback as the promise's only owner. If that callback is
  // destroyed without running, the promise breaks and get throws future_error.
  answer.reset();
  auto wait = app.runtime().blocking([answered = std::move(answered)]() mutable {
    try {
      return answered.get();
    } catch (const std::future_error&) {
      return false;  // closed without an answer
    }
  });
  bool accepted = false;
  std::string failure;
  // A failed wait counts as a refusal, so no download starts.
  if (!await_job(wait, accepted, failure)) return false;
  return accepted;
}

}  // namespace

MessageRequest no_update_message(std::string_view product, std::string_view current) {
  return MessageRequest{
      "No update", std::string(product) + " " + std::string(current) + " is the newest version.",
      std::nullopt};
}

MessageRequest update_available_message(std::string_view product, std::string_view release,
                                        std::string_view current) {
  const std::string p(product);
  return MessageRequest{"Update available",
                        p + " " + std::string(release) + " is available (you have " +
                            std::string(current) + ").\n\nInstall it now? " + p +
                            " closes and opens again; save your work first.",
                        MessageRequest::Choice{"Install now", "Not now"}};
}

std::optional<CheckOutcome> run_update_check(App& app, bool interactive, const HttpGet& get) {
  Updates& updates = app.state().get<Updates>();
  if (!updates.config) return CheckOutcome(std::string("off"));
  const UpdateConfig config = *updates.config;
  {
    std::lock_guard lock(updates.busy_mutex);
    // A second check while one runs returns "busy" without touching the flag, so only the running
    // check ever clears it.
    if (updates.busy) return CheckOutcome(std::string("busy"));
    updates.busy = true;
  }

  auto feed_url = parsed_url(config.endpoint);
  if (!feed_url) return clear_update_busy(updates, fail("bad feed address"));
  // Preparing the check: everything the install will need that can be known now, before any
  // use of the network.
  auto build = this_build();
  if (!build) return clear_update_busy(updates, Error{build.error()});
  const auto program = app.program_path();
  if (!program) return clear_update_busy(updates, fail(kNoProgramPath));
  const std::string product = OV_PRODUCT_NAME;
  const std::string current = build->current.text();
  const Updater updater(std::move(*build), config.pubkey, std::move(*feed_url), get);

  auto release = updater.check();
  if (!release) return clear_update_busy(updates, fail("network: " + release.error()));
  // The feed answered but named no release to install; only an interactive check tells the person
  // so.
  if (!*release) {
    if (interactive) {
      app.post([&app, request = no_update_message(product, current)] {
        // The answer of this one-button message is ignored.
        app.dialogs().show_message(request, [](bool) {});
      });
    }
    return clear_update_busy(updates, CheckOutcome(std::string("current")));
  }

  if (!ask_to_install(app, update_available_message(product, (*release)->version, current))) {
    return clear_update_busy(updates, CheckOutcome(std::string("declined")));
  }
  auto bytes = updater.download(**release);
  if (!bytes) return clear_update_busy(updates, fail("install: " + bytes.error()));
  auto started = app.start_installer(*bytes, *program);
  if (!started) return clear_update_busy(updates, fail("install: " + started.error()));
  // The installer runs and the program has ended; `busy` stays set.
  return std::nullopt;
}

void spawn_startup_update_task(App& app, const HttpGet& get, std::chrono::milliseconds delay) {
  app.runtime().spawn([&app, get, delay] {
    // The delay runs as a blocking job the task awaits. Its result is ignored, so the check runs
    // even if the wait fails.
    auto wait = app.runtime().blocking([delay] {
      std::this_thread::sleep_for(delay);
      return true;
    });
    bool waited = false;
    std::string ignored;
    await_job(wait, waited, ignored);
    // Only an available update reaches the person, through its dialog.
    (void)run_update_check(app, false, get);
  });
}

}  // namespace ov::updates
