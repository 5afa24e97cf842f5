// The async runtime: tasks and blocking jobs on an elastic pool of worker threads. A worker
// is added whenever every worker is busy, so tasks that wait on blocking jobs never starve
// them; idle workers end after a while.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>

namespace ov {

class Runtime {
 public:
  explicit Runtime(std::chrono::milliseconds idle_timeout = std::chrono::seconds(10));
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Starts a task without waiting for it.
  void spawn(std::function<void()> task);

  // Runs a blocking job; the returned future carries its value or its exception.
  template <class F>
  auto blocking(F job) -> std::future<decltype(job())> {
    using T = decltype(job());
    auto packaged = std::make_shared<std::packaged_task<T()>>(std::move(job));
    auto future = packaged->get_future();
    spawn([packaged] { (*packaged)(); });
    return future;
  }

  std::size_t worker_count() const;

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

// Waits for a blocking job; a job that threw gives the runtime's failure text.
template <class T>
bool await_job(std::future<T>& future, T& out, std::string& failure) {
  try {
    out = future.get();
    return true;
  } catch (const std::exception& e) {
    failure = std::string("blocking job failed: ") + e.what();
  } catch (...) {
    failure = "blocking job failed";
  }
  return false;
}

}  // namespace ov
