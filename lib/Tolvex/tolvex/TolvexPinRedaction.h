#pragma once

// The front-panel PIN of a Tolvex node is a secret: every log that shows a page the node sent
// passes the text through here first.

#include <string>
#include <string_view>

namespace tolvex {

// Every value of a "PinNum" member replaced by ***, also one the text ends inside.
std::string redactPinNumbers(std::string_view text);

}  // namespace tolvex
