#pragma once

// The python3 stand-in for the crash-report service (peers/sentry_endpoint.py) on loopback:
// every request it received, in order.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ProcessRunner.h"

namespace mx::test {

struct SentryEndpointRequest {
  std::string method;
  std::string target;                          // path and query as sent
  std::map<std::string, std::string> headers;  // names in lower case
  size_t length = 0;
  std::optional<std::string> body;  // left out above the peer's limit
};

struct SentryEndpointOptions {
  int putStatus = 200;
  std::optional<std::string> putBody;  // default: {"url": ...}
  int postStatus = 200;
  std::vector<std::string> failNames;  // PUTs of these artifact names get 500
  bool stall = false;
  std::string certificate;  // PEM files: serve https
  std::string privateKey;
};

class SentryEndpointPeer {
 public:
  explicit SentryEndpointPeer(SentryEndpointOptions options = {});
  ~SentryEndpointPeer();
  SentryEndpointPeer(const SentryEndpointPeer&) = delete;
  SentryEndpointPeer& operator=(const SentryEndpointPeer&) = delete;

  int port() const { return port_; }
  // "<scheme>://key@127.0.0.1:<port>/42"
  std::string dsn(const std::string& scheme = "http") const;
  std::vector<SentryEndpointRequest> requests() const;
  void stop();

 private:
  std::string recordPath_;
  std::unique_ptr<BackgroundProcess> process_;
  int port_ = 0;
};

}  // namespace mx::test
