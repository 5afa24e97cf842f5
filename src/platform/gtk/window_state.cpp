#include "platform/gtk/window_state.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <limits>
#include <nlohmann/json.hpp>
#include <system_error>

namespace ov::gui {
namespace {

template <class T>
bool read_integer(const nlohmann::json& object, const char* key, T& out) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_number_integer()) return false;
  if (it->is_number_unsigned()) {
    auto v = it->get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return false;
    out = static_cast<T>(v);
    return true;
  }
  auto v = it->get<std::int64_t>();
  if (v < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
      v > static_cast<std::int64_t>(std::numeric_limits<T>::max())) {
    return false;
  }
  out = static_cast<T>(v);
  return true;
}

void read_flag(const nlohmann::json& object, const char* key, bool& out) {
  auto it = object.find(key);
  if (it != object.end() && it->is_boolean()) out = it->get<bool>();
}

std::optional<SavedWindowState> read_entry(const nlohmann::json& entry) {
  if (!entry.is_object()) return std::nullopt;
  SavedWindowState state;
  if (!read_integer(entry, "x", state.x) || !read_integer(entry, "y", state.y) ||
      !read_integer(entry, "width", state.width) || !read_integer(entry, "height", state.height)) {
    return std::nullopt;
  }
  read_flag(entry, "maximized", state.maximized);
  read_flag(entry, "visible", state.visible);
  read_flag(entry, "decorated", state.decorated);
  read_flag(entry, "fullscreen", state.fullscreen);
  return state;
}

bool write_all(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

WindowStateStore::WindowStateStore(std::optional<std::filesystem::path> file,
                                   std::function<bool(const std::string& label)> filter)
    : file_(std::move(file)), filter_(std::move(filter)) {
  if (!file_) return;
  std::ifstream in(*file_, std::ios::binary);
  if (!in) return;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto document = nlohmann::json::parse(text, nullptr, false);
  if (!document.is_object()) return;
  for (const auto& [label, entry] : document.items()) {
    if (auto state = read_entry(entry)) states_[label] = *state;
  }
}

bool WindowStateStore::tracks(const std::string& label) const { return filter_ && filter_(label); }

std::optional<SavedWindowState> WindowStateStore::saved(const std::string& label) const {
  auto it = states_.find(label);
  if (it == states_.end()) return std::nullopt;
  return it->second;
}

void WindowStateStore::remember(const std::string& label, const SavedWindowState& state) {
  if (tracks(label)) states_[label] = state;
}

void WindowStateStore::write() const {
  if (!file_ || states_.empty()) return;
  nlohmann::ordered_json document = nlohmann::ordered_json::object();
  for (const auto& [label, s] : states_) {
    document[label] = {{"x", s.x},
                       {"y", s.y},
                       {"width", s.width},
                       {"height", s.height},
                       {"maximized", s.maximized},
                       {"visible", s.visible},
                       {"decorated", s.decorated},
                       {"fullscreen", s.fullscreen}};
  }
  std::string text = document.dump(2) + "\n";

  std::error_code ignored;
  std::filesystem::create_directories(file_->parent_path(), ignored);
  // Written beside the file and renamed over it, so a crash mid-write keeps the old state.
  std::string temporary = file_->string() + ".tmp-" + std::to_string(::getpid());
  int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return;
  bool ok = write_all(fd, text);
  ok = (::close(fd) == 0) && ok;
  if (!ok || ::rename(temporary.c_str(), file_->c_str()) != 0) ::unlink(temporary.c_str());
}

}  // namespace ov::gui
