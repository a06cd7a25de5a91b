#pragma once

#include <string>
#include <string_view>

// A file name safe for an artifact store: the last path element (after "/", "\" or a drive
// prefix) with every byte other than an ASCII letter, digit, "-", "." or "_" made "_"; the
// fallback for an empty result, "." or ".."; at most 180 characters.
std::string sanitizeArtifactFileName(std::string_view name, std::string_view fallback);

inline constexpr size_t kMaxArtifactFileNameLength = 180;
