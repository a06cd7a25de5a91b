#pragma once

// The listener port as a command-line value. The option library reads "-1" into an unsigned
// 16-bit value as 65535, so the port is read here: decimal digits from 0 to 65535 only.
// Include only where the option library is linked.

#include <boost/any.hpp>
#include <boost/program_options/errors.hpp>
#include <boost/program_options/value_semantic.hpp>
#include <charconv>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

namespace mx {

struct ListenPort {
  uint16_t value = 0;
};

// Found by the option library through argument-dependent lookup.
inline void validate(boost::any& out, const std::vector<std::string>& tokens, ListenPort*, int) {
  namespace po = boost::program_options;
  po::validators::check_first_occurrence(out);
  const std::string& text = po::validators::get_single_string(tokens);
  uint16_t port = 0;
  const char* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, port);
  if (text.empty() || error != std::errc() || stop != end) throw po::invalid_option_value(text);
  out = ListenPort{port};
}

// The help text's default.
inline std::ostream& operator<<(std::ostream& os, ListenPort port) { return os << port.value; }

}  // namespace mx
