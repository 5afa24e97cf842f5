/*
 * Runs a page call through dispatch_command, then blocks on the call's RecordingResponder and
 * copies out what it recorded. A reply that is not JSON is turned into bytes, or into an error
 * text when its bytes cannot be read.
 */
#include "fake/dispatch.h"

#include "fake/fake_app.h"
#include "main/command_table.h"

namespace ov::testing {

CallAnswer dispatch_and_wait(App& app, PageCall call) {
  auto responder = std::static_pointer_cast<RecordingResponder>(call.responder);
  CallAnswer answer;
  answer.recognised = dispatch_command(app, std::move(call));
  // wait returns false after its default timeout if nothing answered; the recorded fields are
  // copied either way.
  answer.answered = responder->wait();
  std::lock_guard lock(responder->mutex);
  answer.answers = responder->answers;
  answer.error = responder->error;
  if (responder->reply) {
    if (responder->reply->kind == Reply::Kind::Json) {
      answer.json = responder->reply->json;
    } else if (auto bytes = reply_bytes(*responder->reply)) {
      answer.bytes = std::move(*bytes);
    } else {
      answer.error = "the answer's bytes could not be read: " + bytes.error();
    }
  }
  return answer;
}

}  // namespace ov::testing
