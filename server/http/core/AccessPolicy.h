#pragma once

// Which Host and Origin texts the server answers: the guard against DNS rebinding and
// against pages of other sites sending state-changing requests.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace mx::http::core {

struct AccessPolicy {
  std::string listenAddress = "127.0.0.1";
  std::uint16_t port = 0;
  std::vector<std::string> extraHosts;    // server.http.allowed_hosts (names or addresses)
  std::vector<std::string> crossOrigins;  // server.http.allowed_origins (exact texts)
  // On a wildcard listen: the host's own addresses, filled in at listen.
  std::vector<std::string> ownAddresses;

  // "name" or "name:port", "[v6]:port"; names compare without regard to case.
  bool isAllowedHost(std::string_view hostHeader) const;
  // "http://" + an allowed Host; "null" never.
  bool isServerOrigin(std::string_view origin) const;
  bool isAllowedCrossOrigin(std::string_view origin) const;

  static bool isWildcard(std::string_view address);
  static bool isLoopback(std::string_view address);
};

}  // namespace mx::http::core
