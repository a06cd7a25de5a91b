#pragma once

// RDM UID texts that come back from stored state and device rows, where a text the landed
// parser throws on must read as "does not parse" rather than end the refresh.

#include <optional>
#include <string>

#include "RdmUid.h"

// Nothing for an empty text (without the parser's warning), a text the parser refuses, or one
// it throws on.
std::optional<RdmUid> parseRdmUidText(const std::string& text);
