#include "SentryUtils.h"

#include "WritablePaths.h"

namespace SentryUtils {

std::filesystem::path sentryDatabasePath() {
  return ensureWritableDirectory(resolveWritableRoot() / "sentry");
}

std::string releaseName() { return std::string(kVariant) + "@" + std::string(kServerVersion); }

}  // namespace SentryUtils
