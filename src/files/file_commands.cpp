// ov_read_file, ov_write_file, ov_stat and ov_list_dir: every path passes the grants first.
#include <string>

#include "files/commands.h"
#include "files/file_io.h"
#include "files/grants.h"

namespace ov {

CommandResult cmd_ov_read_file(CommandCall& call) {
  auto& grants = call.state<Grants>("grants");
  auto path = call.string_arg("path");
  auto allowed = check_access(grants, path);
  if (!allowed) return fail(allowed.error());
  auto job = call.app().runtime().blocking(
      [target = std::move(*allowed)] { return open_file_to_read(target); });
  OpenOutcome outcome;
  std::string failure;
  if (!await_job(job, outcome, failure)) return fail(failure);
  if (!outcome.error.empty()) return fail(outcome.error);
  // The open file is the answer: the window shell takes its bytes from the file itself, so
  // where its road allows, the file never passes through this process's memory.
  return Reply::file_content(std::move(outcome.fd));
}

CommandResult cmd_ov_write_file(CommandCall& call) {
  const PageCall& request = call.raw();
  auto& grants = call.state<Grants>("grants");
  auto path = decode_ov_path(request.headers);
  if (!path) return fail("missing path");
  if (!request.has_raw_payload()) return fail("expected raw bytes");
  auto allowed = check_access(grants, *path);
  if (!allowed) return fail(allowed.error());
  // The task waits for the job, so the body outlives it and need not be copied.
  const RawBody* body = &std::get<RawBody>(request.payload);
  auto job = call.app().runtime().blocking(
      [target = std::move(*allowed), body] { return write_file_atomically(target, *body); });
  std::optional<std::string> error;
  std::string failure;
  if (!await_job(job, error, failure)) return fail(failure);
  if (error) return fail(*error);
  return reply_null();
}

CommandResult cmd_ov_stat(CommandCall& call) {
  auto& grants = call.state<Grants>("grants");
  auto path = call.string_arg("path");
  auto allowed = check_access(grants, path);
  if (!allowed) return fail(allowed.error());
  return Reply::json_text(file_stat_json(*allowed));
}

CommandResult cmd_ov_list_dir(CommandCall& call) {
  auto& grants = call.state<Grants>("grants");
  auto path = call.string_arg("path");
  auto allowed = check_access(grants, path);
  if (!allowed) return fail(allowed.error());
  auto entries = list_folder(*allowed);
  if (!entries) return fail(entries.error());
  return Reply::json_text(dir_list_json(*entries));
}

}  // namespace ov
