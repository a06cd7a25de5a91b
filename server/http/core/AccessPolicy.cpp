/*
 * Decides from a request's Host and Origin texts whether the server answers it. The check for the
 * server's own origin strips the scheme and passes the rest to the Host check, so both share one
 * set of name and port rules; other origins must equal a configured text. The checks only read the
 * policy's fields, so the listen address, port and own addresses must be filled in first, as
 * HttpCore::listen does.
 */
#include "AccessPolicy.h"

#include <algorithm>
#include <charconv>

#include "HttpMessage.h"

namespace mx::http::core {

namespace {
// A bare IPv6 listen address is written in brackets in a Host header.
std::string hostForm(std::string_view address) {
  if (address.find(':') != std::string_view::npos && address.front() != '[')
    return "[" + std::string(address) + "]";
  return std::string(address);
}
}  // namespace

bool AccessPolicy::isWildcard(std::string_view address) {
  return address.empty() || address == "0.0.0.0" || address == "::" || address == "[::]";
}

bool AccessPolicy::isLoopback(std::string_view address) {
  return address == "localhost" || address == "::1" || address == "[::1]" ||
         address.substr(0, 4) == "127.";
}

bool AccessPolicy::isAllowedHost(std::string_view host) const {
  if (host.empty()) return false;
  std::string_view name = host;
  std::string_view portText;
  if (host.front() == '[') {
    auto close = host.find(']');
    if (close == std::string_view::npos) return false;
    // The brackets stay in the name to match what hostForm builds: "[::1]:8080" gives "[::1]" and
    // "8080".
    name = host.substr(0, close + 1);
    std::string_view rest = host.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return false;
      portText = rest.substr(1);
      if (portText.empty()) return false;
    }
  } else if (auto colon = host.rfind(':'); colon != std::string_view::npos) {
    name = host.substr(0, colon);
    portText = host.substr(colon + 1);
    if (portText.empty()) return false;
  }
  // Without a port the HTTP default counts, so a plain "localhost" passes only when the server
  // listens on 80.
  unsigned portValue = 80;
  if (!portText.empty()) {
    auto [ptr, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), portValue);
    // Parsing stops at the first non-digit, so the end check refuses "80x".
    if (ec != std::errc{} || ptr != portText.data() + portText.size()) return false;
  }
  // Compared at full width: 65616 is refused rather than wrapping to 80.
  if (portValue != port) return false;
  auto matches = [&](std::string_view allowed) {
    return equalsIgnoringCase(name, hostForm(allowed));
  };
  if (matches("localhost") || matches("127.0.0.1") || matches("::1")) return true;
  if (!isWildcard(listenAddress) && matches(listenAddress)) return true;
  if (std::any_of(extraHosts.begin(), extraHosts.end(), matches)) return true;
  return isWildcard(listenAddress) &&
         std::any_of(ownAddresses.begin(), ownAddresses.end(), matches);
}

bool AccessPolicy::isServerOrigin(std::string_view origin) const {
  constexpr std::string_view kScheme = "http://";
  if (origin.size() <= kScheme.size() ||
      !equalsIgnoringCase(origin.substr(0, kScheme.size()), kScheme))
    return false;
  std::string_view authority = origin.substr(kScheme.size());
  if (authority.find('/') != std::string_view::npos ||
      authority.find('@') != std::string_view::npos)
    return false;
  return isAllowedHost(authority);
}

bool AccessPolicy::isAllowedCrossOrigin(std::string_view origin) const {
  // Refused even when "null" is listed in crossOrigins.
  return origin != "null" &&
         std::find(crossOrigins.begin(), crossOrigins.end(), origin) != crossOrigins.end();
}

}  // namespace mx::http::core
