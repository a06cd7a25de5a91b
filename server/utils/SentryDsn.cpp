#include "SentryDsn.h"

#include <arpa/inet.h>

std::optional<SentryDsn> splitSentryDsn(std::string_view dsn) {
  if (dsn.size() <= 2) return std::nullopt;
  const size_t schemeEnd = dsn.find("://");
  if (schemeEnd == std::string_view::npos) return std::nullopt;
  SentryDsn result;
  result.scheme = std::string(dsn.substr(0, schemeEnd));
  const std::string_view rest = dsn.substr(schemeEnd + 3);
  const size_t at = rest.find('@');
  if (at == std::string_view::npos) return std::nullopt;
  result.publicKey = std::string(rest.substr(0, at));
  const std::string_view hostPart = rest.substr(at + 1);
  const size_t slash = hostPart.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  result.host = std::string(hostPart.substr(0, slash));
  std::string_view project = hostPart.substr(slash + 1);
  while (!project.empty() && project.back() == '/') project.remove_suffix(1);
  result.projectId = std::string(project);
  if (result.publicKey.empty() || result.host.empty() || result.projectId.empty()) {
    return std::nullopt;
  }
  return result;
}

namespace {

// The host without its port; an IPv6 literal without its brackets.
std::string_view hostName(std::string_view host) {
  if (!host.empty() && host.front() == '[') {
    const size_t close = host.find(']');
    return close == std::string_view::npos ? host : host.substr(1, close - 1);
  }
  const size_t colon = host.rfind(':');
  return colon == std::string_view::npos ? host : host.substr(0, colon);
}

bool isLoopbackHost(std::string_view host) {
  const std::string name(hostName(host));
  if (name == "localhost") return true;
  in_addr v4{};
  if (inet_pton(AF_INET, name.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, name.c_str(), &v6) == 1) {
    static const in6_addr loopback = IN6ADDR_LOOPBACK_INIT;
    return std::equal(std::begin(v6.s6_addr), std::end(v6.s6_addr), std::begin(loopback.s6_addr));
  }
  return false;
}

}  // namespace

bool sentryEndpointAllowed(std::string_view scheme, std::string_view host) {
  if (scheme == "https") return true;
  return scheme == "http" && isLoopbackHost(host);
}

std::string percentEncode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    const bool unreserved = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
                            (byte >= '0' && byte <= '9') || byte == '-' || byte == '.' ||
                            byte == '_' || byte == '~';
    if (unreserved) {
      out.push_back(c);
    } else {
      out.push_back('%');
      out.push_back(kHex[byte >> 4]);
      out.push_back(kHex[byte & 0x0F]);
    }
  }
  return out;
}
