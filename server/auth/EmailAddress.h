#pragma once

#include <string>
#include <string_view>

namespace mx::auth {

// The form accounts are stored and compared by: blanks, tabs, CR and LF trimmed at both ends,
// ASCII letters in lower case; every other byte kept as it is.
std::string normalizeEmail(std::string_view text);

}  // namespace mx::auth
