// Requests of the app scheme as the web view hands them over, and their answers.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/page_call.h"

namespace ov {

struct SchemeRequest {
  std::string method;
  std::string uri;
  std::string path;  // the URI's path without query; "/" when empty
  std::vector<Header> headers;
};

struct SchemeResponse {
  int status = 200;
  std::vector<Header> headers;
  Bytes body;
};

// One-shot answer; may be called from any thread.
using SchemeResponder = std::function<void(SchemeResponse)>;
using SchemeHandler = std::function<void(SchemeRequest, SchemeResponder)>;

}  // namespace ov
