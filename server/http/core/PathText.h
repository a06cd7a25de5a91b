#pragma once

// Request-target reading: one percent-decoding for the router, the gates and the static
// files alike, and refusal of every path that is not in its one normal form.

#include <optional>
#include <string>
#include <string_view>

namespace mx::http::core {

struct TargetParts {
  std::string path;   // decoded
  std::string query;  // raw
};

// Origin-form targets only ("/a/b?q"). Nothing (a 400) for a bad escape, an encoded "/",
// a NUL or "\\" anywhere, a "." or ".." segment, an empty segment ("//") or any other form.
std::optional<TargetParts> parseRequestTarget(std::string_view target);

// Percent-decoding; nothing for a bad escape. `plusIsSpace` for query texts.
std::optional<std::string> percentDecode(std::string_view text, bool plusIsSpace);

// First value of `name` in a raw query text, decoded.
std::optional<std::string> queryParameter(std::string_view query, std::string_view name);

}  // namespace mx::http::core
