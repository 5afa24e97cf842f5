// Shared state objects registered once by setup and found by type afterwards.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <typeindex>
#include <unordered_map>

#include "platform/fatal.h"

namespace ov {

// Human-readable type names for the fatal message; specialised next to each state type.
template <class T>
struct StateName {
  static constexpr const char* value = "unnamed state";
};

class StateRegistry {
 public:
  template <class T>
  void manage(std::shared_ptr<T> object) {
    std::lock_guard lock(mutex_);
    objects_[std::type_index(typeid(T))] = std::move(object);
  }

  template <class T>
  std::shared_ptr<T> try_get() const {
    std::lock_guard lock(mutex_);
    auto it = objects_.find(std::type_index(typeid(T)));
    if (it == objects_.end()) return nullptr;
    return std::static_pointer_cast<T>(it->second);
  }

  // A missing object is a programming error past setup: stop, naming the type.
  template <class T>
  T& get() const {
    auto object = try_get<T>();
    if (!object) {
      fatal(std::string("state not managed: ") + StateName<T>::value +
            " was looked up before it was registered");
    }
    return *object;
  }

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> objects_;
};

}  // namespace ov
