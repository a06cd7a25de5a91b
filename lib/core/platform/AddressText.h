#pragma once

// Address text through the C library (inet_ntop, inet_pton), for the core's own log lines
// and platform records; the rest of the system uses StringFunctions.

#include <optional>
#include <string>
#include <string_view>

#include "IPv4.h"

// "192.168.1.10".
std::string ipv4Text(IPv4 address);
// Four-part dotted decimal as inet_pton accepts it; nothing otherwise.
std::optional<IPv4> parseIpv4Text(std::string_view text);
