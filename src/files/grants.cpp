// Stub: replaced by the real implementation.
#include "files/grants.h"
namespace ov {
std::optional<std::string> grant_key(std::string_view, PathStyle) { return std::nullopt; }
void grant_file(Grants&, std::string_view) {}
void grant_folder(Grants&, std::string_view) {}
void grant_opened_file(Grants&, std::string_view) {}
bool is_granted(const Grants&, std::string_view) { return false; }
Result<std::filesystem::path> check_access(const Grants&, std::string_view) { return fail(std::string(kNotAllowed)); }
std::string io_error_text(const std::error_code& error) { return error.message(); }
std::optional<GrantList> parse_grant_list(std::string_view) { return std::nullopt; }
std::string grant_list_json(const GrantList&) { return "{}"; }
std::shared_ptr<Grants> load_grants(const std::optional<std::filesystem::path>&) { return std::make_shared<Grants>(); }
}  // namespace ov
