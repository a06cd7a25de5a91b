#pragma once

// Reads members back out of the JSON line of a structured log record by plain text search,
// for the console: no full parser runs per record.

#include <string>
#include <string_view>

#include "OVLogging.h"

namespace OVLogging {

// The unescaped value of the first `"key":"` string member; empty when absent.
std::string jsonStringMember(std::string_view json, std::string_view key);
// The raw text of a number or boolean member (up to the next ',' or '}'); empty when absent.
std::string jsonRawMember(std::string_view json, std::string_view key);
// The object text of `"key":{...}`, braces included; empty when absent.
std::string jsonObjectMember(std::string_view json, std::string_view key);
// The string pairs of an object text, in order, up to the first value that is not a string.
MetadataList parseMetadataPairs(std::string_view objectText);

// "A::b::<lambda()>::operator ()@12" -> "A::b@12": lambdas are shown under their method.
std::string cleanFunctionName(std::string_view function);
// Line feeds and carriage returns as the two characters \n and \r.
std::string escapeLineBreaks(std::string_view text);
// Control bytes other than line feed, carriage return and tab, and DEL, as \xNN: device names
// and peers' error texts must not drive the operator's terminal (escape sequences).
std::string escapeControlBytes(std::string_view text);
// A value with a blank in double quotes; others as they are.
std::string quoteLogValue(std::string_view value);
// Local time "09:26:53.048".
std::string formatClockTime(SystemTime time);

}  // namespace OVLogging
