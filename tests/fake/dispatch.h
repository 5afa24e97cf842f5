// Running a page call through the command table and waiting for its answer.
#pragma once

#include <optional>
#include <string>

#include "platform/app.h"
#include "platform/page_call.h"

namespace ov::testing {

struct CallAnswer {
  bool recognised = false;
  bool answered = false;  // within the wait
  int answers = 0;
  std::optional<std::string> json;
  std::optional<Bytes> bytes;
  std::optional<std::string> error;
};

// The call's responder must be a RecordingResponder.
CallAnswer dispatch_and_wait(App& app, PageCall call);

}  // namespace ov::testing
