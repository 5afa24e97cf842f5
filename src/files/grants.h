// The grant model: files and folders the person handed over, kept across runs in grants.json.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/result.h"
#include "platform/state_registry.h"

namespace ov {

enum class PathStyle { Windows, Posix };

// The comparable form of a path, or nothing when it cannot be granted.
std::optional<std::string> grant_key(std::string_view path, PathStyle style = PathStyle::Posix);

struct GrantList {
  std::vector<std::string> files;  // most recent first, at most 1000 after a grant
  std::vector<std::string> dirs;   // most recent first, at most 100 after a grant
};

inline constexpr std::size_t kMaxFileGrants = 1000;
inline constexpr std::size_t kMaxFolderGrants = 100;

struct Grants {
  std::optional<std::filesystem::path> path;  // grants.json; none: memory only
  mutable std::mutex mutex;
  GrantList lists;
};

template <>
struct StateName<Grants> {
  static constexpr const char* value = "files::Grants";
};

inline constexpr std::string_view kNotAllowed =
    "not_allowed: the app can reach only files you opened or saved, or folders you chose";

void grant_file(Grants& grants, std::string_view path);
void grant_folder(Grants& grants, std::string_view path);
// grant_file, plus the file's folder for an .ovsheets file.
void grant_opened_file(Grants& grants, std::string_view path);
bool is_granted(const Grants& grants, std::string_view path);
// The same with an explicit path style (the host uses Posix).
void grant_file(Grants& grants, std::string_view path, PathStyle style);
void grant_folder(Grants& grants, std::string_view path, PathStyle style);
void grant_opened_file(Grants& grants, std::string_view path, PathStyle style);
bool is_granted(const Grants& grants, std::string_view path, PathStyle style);
// The path when granted, else the not_allowed error string.
Result<std::filesystem::path> check_access(const Grants& grants, std::string_view path);
// An error string for a file-system failure ("not_found: ...", "permission_denied: ...").
std::string io_error_text(const std::error_code& error);
// The same for an errno value.
std::string io_error_text(int errno_value);

std::optional<GrantList> parse_grant_list(std::string_view text);
std::string grant_list_json(const GrantList& lists);
// Builds Grants from grants.json in the data folder (none: memory only).
std::shared_ptr<Grants> load_grants(const std::optional<std::filesystem::path>& data_dir);

}  // namespace ov
