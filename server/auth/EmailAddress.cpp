#include "EmailAddress.h"

namespace mx::auth {

std::string normalizeEmail(std::string_view text) {
  constexpr std::string_view kTrimmed = " \t\r\n";
  const size_t first = text.find_first_not_of(kTrimmed);
  if (first == std::string_view::npos) return {};
  const size_t last = text.find_last_not_of(kTrimmed);
  std::string email(text.substr(first, last - first + 1));
  for (char& c : email)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return email;
}

}  // namespace mx::auth
