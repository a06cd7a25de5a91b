#pragma once

// Every JSON text the server takes in (WebSocket frames, request bodies, files, device
// pages, stored documents) is parsed through these, so a text nested deeper than
// kJsonDepthLimit is refused before it becomes a value.

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "JsonDepthLimit.h"

namespace mx {

// The offset of the first bracket that opens level limit + 1, or npos when the text nests no
// deeper. A scan, not a parse: brackets inside strings do not count and the text need not be
// valid JSON.
std::size_t jsonDepthExcess(std::string_view text, int limit = kJsonDepthLimit);

// nlohmann::json::parse after the depth check: throws nlohmann::json::parse_error for text
// that is not JSON and for text nested too deep (its what() ends with kJsonTooDeepText).
// Comments are errors unless allowed.
nlohmann::json parseJson(std::string_view text, bool allowComments = false);
nlohmann::ordered_json parseOrderedJson(std::string_view text);

// The same without exceptions: a discarded value for either kind of refusal.
nlohmann::json parseJsonOrDiscarded(std::string_view text);

// True when the parse error is the depth refusal above.
bool isJsonTooDeep(const nlohmann::json::exception& error);

// A JSON error as one plain sentence about `what` ("Request body"): for a parse error the
// byte it stopped at, for a type or range error the library's explanation without its
// "[json.exception...]" tag. Only ASCII: a parser's text may quote bytes that are not UTF-8.
std::string jsonErrorSentence(const nlohmann::json::exception& error, std::string_view what);

}  // namespace mx
