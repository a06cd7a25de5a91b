#include "ArtifactFileName.h"

namespace {

bool keptByte(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_';
}

}  // namespace

std::string sanitizeArtifactFileName(std::string_view name, std::string_view fallback) {
  const size_t separator = name.find_last_of("/\\");
  if (separator != std::string_view::npos) name.remove_prefix(separator + 1);
  if (name.size() >= 2 && name[1] == ':' &&
      ((name[0] >= 'a' && name[0] <= 'z') || (name[0] >= 'A' && name[0] <= 'Z')))
    name.remove_prefix(2);
  std::string safe;
  safe.reserve(name.size());
  for (unsigned char c : name) safe.push_back(keptByte(c) ? char(c) : '_');
  if (safe.empty() || safe == "." || safe == "..") safe = std::string(fallback);
  if (safe.size() > kMaxArtifactFileNameLength) safe.resize(kMaxArtifactFileNameLength);
  return safe;
}
