#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "ScopedEnvironment.h"
#include "SentryUtils.h"

namespace {

namespace fs = std::filesystem;

TEST(SentryState, DatabasePathIsMadeUnderTheRootAndAFileInItsPlaceIsAnError) {
  mx::test::ScopedEnvironment environment({"MARLIX_WRITABLE_ROOT"});
  const fs::path root =
      fs::path(::testing::TempDir()) / ("sentry-state-root-" + std::to_string(::getpid()));
  fs::remove_all(root);
  environment.set("MARLIX_WRITABLE_ROOT", root.string());

  EXPECT_EQ(SentryUtils::sentryDatabasePath(), root / "sentry");
  EXPECT_TRUE(fs::is_directory(root / "sentry"));

  fs::remove_all(root / "sentry");
  std::ofstream(root / "sentry") << "not a folder";
  EXPECT_THROW(SentryUtils::sentryDatabasePath(), std::runtime_error);
  fs::remove_all(root);
}

TEST(SentryState, ReleaseName) {
  EXPECT_EQ(SentryUtils::releaseName(), "marlix@0.3.0");
  EXPECT_EQ(SentryUtils::releaseName(), SentryUtils::releaseName());
}

}  // namespace
