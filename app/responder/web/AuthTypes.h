#pragma once

#include <string>
#include <utility>
#include <vector>

namespace nimbrel::webui {

// One request as a responder web handler sees it.
struct AuthRequest {
  std::string method;
  std::string path;
  std::string contentType;
  std::string body;
  std::string remoteAddress;
  // Every header line as received, in order; the web UI checks Host and Origin.
  std::vector<std::pair<std::string, std::string>> headers;
};

// The reply a handler gives; `headers` are added after the fixed ones, in list order.
struct AuthResponse {
  int status = 200;
  std::string body;
  std::string contentType;
  std::vector<std::pair<std::string, std::string>> headers;
};

}  // namespace nimbrel::webui
