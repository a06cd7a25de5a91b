#include "AddressText.h"

#include <arpa/inet.h>

std::string ipv4Text(IPv4 address) {
  in_addr raw{htonl(address.value())};
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &raw, text, sizeof text);
  return text;
}

std::optional<IPv4> parseIpv4Text(std::string_view text) {
  const std::string terminated(text);
  in_addr raw{};
  if (::inet_pton(AF_INET, terminated.c_str(), &raw) != 1) return std::nullopt;
  return IPv4(ntohl(raw.s_addr));
}
