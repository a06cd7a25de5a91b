#pragma once

// A real store in the fuzz run's temporary writable root, for the harnesses that drive the
// server core over one. Needs MARLIX_SOURCE_FALLBACK, the source tree the build was made from.

#include <cstdlib>
#include <filesystem>

#include "Keldra.h"

namespace mx::fuzz {

// The source tree the schema files are read from: MARLIX_SOURCE_DIR where set (ctest sets it).
inline std::filesystem::path sourceFolder() {
  const char* source = std::getenv("MARLIX_SOURCE_DIR");
  return source ? std::filesystem::path(source) : std::filesystem::path(MARLIX_SOURCE_FALLBACK);
}

inline Keldra::Options storeOptions(const std::filesystem::path& root) {
  Keldra::Options options;
  options.storePath = root / "data" / "keldra.db";
  options.backupDirectory = root / "backup";
  options.logDirectory = root / "logs";
  options.schemaDirectory = sourceFolder() / "server" / "db" / "schema";
  return options;
}

}  // namespace mx::fuzz
