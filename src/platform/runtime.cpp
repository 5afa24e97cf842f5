/*
 * Runs queued tasks on detached worker threads that share one state block with the Runtime. spawn
 * queues each task and either wakes an idle worker or starts a new one. Each worker drains the
 * queue, then waits up to the idle timeout before it ends. The destructor only sets the stop flag
 * and wakes all waiters, so workers end once the queue is empty.
 */
#include "platform/runtime.h"

#include <string>
#include <thread>

#include "platform/fatal.h"

namespace ov {

struct Runtime::Shared {
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<std::function<void()>> queue;
  std::size_t workers = 0;
  std::size_t idle = 0;
  bool stopping = false;
  std::chrono::milliseconds idle_timeout;
};

Runtime::Runtime(std::chrono::milliseconds idle_timeout) : shared_(std::make_shared<Shared>()) {
  shared_->idle_timeout = idle_timeout;
}

Runtime::~Runtime() {
  std::unique_lock lock(shared_->mutex);
  shared_->stopping = true;
  shared_->wake.notify_all();
  // Workers hold the shared block themselves and finish what they run; they are not joined.
}

void Runtime::spawn(std::function<void()> task) {
  std::unique_lock lock(shared_->mutex);
  shared_->queue.push_back(std::move(task));
  // An idle worker is woken only when there are more idle workers than tasks already waiting ahead
  // of this one. With idle 1 and the new task alone in the queue, 1 > 0, so a worker is woken.
  // With idle 1 and queue size 2, 1 > 1 fails, so a new worker is started.
  if (shared_->idle > shared_->queue.size() - 1) {
    shared_->wake.notify_one();
    return;
  }
  ++shared_->workers;
  lock.unlock();
  try {
    std::thread([shared = shared_] {
      std::unique_lock lock(shared->mutex);
      for (;;) {
        while (!shared->queue.empty()) {
          auto job = std::move(shared->queue.front());
          shared->queue.pop_front();
          lock.unlock();
          job();
          // Destroys the finished task's captures before the lock is taken again, so they are
          // never destroyed while the mutex is held.
          job = nullptr;
          lock.lock();
        }
        if (shared->stopping) break;
        ++shared->idle;
        bool woke = shared->wake.wait_for(
            lock, shared->idle_timeout, [&] { return !shared->queue.empty() || shared->stopping; });
        --shared->idle;
        // wait_for with a predicate returns false only when the timeout passed with the queue
        // empty and no stop requested; the worker then ends.
        if (!woke) break;
      }
      --shared->workers;
    }).detach();
  } catch (const std::system_error& e) {
    fatal(std::string("unable to start a runtime worker: ") + e.what());
  }
}

std::size_t Runtime::worker_count() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->workers;
}

}  // namespace ov
