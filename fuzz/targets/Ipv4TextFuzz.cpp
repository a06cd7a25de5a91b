// IPv4 texts: the three parsers agree, and what they accept is a whole dotted address.

#include <arpa/inet.h>

#include <boost/system/system_error.hpp>

#include "FuzzSupport.h"
#include "StringFunctions.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = mx::fuzz::textOf(data, size);
  const std::optional<IPv4> parsed = StringFunctions::tryParseIpv4(text);
  MX_FUZZ_CHECK(StringFunctions::isValidIpv4Address(text) == parsed.has_value());
  try {
    const IPv4 thrown = StringFunctions::parseIpv4(text);
    MX_FUZZ_CHECK(parsed && thrown == *parsed);
  } catch (const boost::system::system_error&) {
    MX_FUZZ_CHECK(!parsed);
  }
  if (!parsed) return 0;
  // The whole text, not a prefix up to a zero byte, is the address.
  MX_FUZZ_CHECK(text.find('\0') == std::string_view::npos);
  in_addr address{};
  MX_FUZZ_CHECK(inet_pton(AF_INET, std::string(text).c_str(), &address) == 1);
  MX_FUZZ_CHECK(ntohl(address.s_addr) == parsed->value());
  MX_FUZZ_CHECK(StringFunctions::tryParseIpv4(StringFunctions::ipv4ToString(*parsed)) == parsed);
  return 0;
}
