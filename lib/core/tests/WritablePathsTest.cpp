/*
 * Checks how the writable root is chosen from the environment and what happens to the folders
 * below it. The table test only resolves paths, while the fixture tests point MARLIX_WRITABLE_ROOT
 * at a folder that does not exist yet and let initializeWritablePaths work on the real file
 * system. Each fixture test first prepares what should already be there, then checks modes,
 * messages and logged warnings. TearDown removes the whole scratch folder.
 */
#include <gtest/gtest.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "CapturedLogLines.h"
#include "ScopedEnvironment.h"
#include "WritablePaths.h"

namespace {

namespace fs = std::filesystem;

constexpr std::initializer_list<const char*> kRootVariables = {"MARLIX_WRITABLE_ROOT",
                                                               "XDG_DATA_HOME", "HOME"};

// Looks up the effective user's home in the password database, independently of HOME, as the
// expected value for the rows where HOME is empty or unset. Without an entry the path is empty,
// and the expected root becomes the relative .local/share/Marlix.
fs::path passwordHome() {
  struct passwd* entry = ::getpwuid(::geteuid());
  return entry != nullptr && entry->pw_dir != nullptr ? fs::path(entry->pw_dir) : fs::path();
}

TEST(WritableRootResolution, EnvironmentTable) {
  mx::test::ScopedEnvironment guard(kRootVariables);
  struct Case {
    const char* name;
    std::optional<std::string> root;
    std::optional<std::string> xdg;
    std::optional<std::string> home;
    fs::path expected;
  };
  // The rows run from the strongest source to the weakest. MARLIX_WRITABLE_ROOT is used as it
  // stands, whereas XDG_DATA_HOME gets /Marlix appended and a home gets /.local/share/Marlix. A
  // relative XDG_DATA_HOME is passed over: relative/xdg with HOME=/home/someone gives
  // /home/someone/.local/share/Marlix.
  const std::vector<Case> cases = {
      {"variable set", "/srv/marlix-root", "/data/xdg", "/home/someone", "/srv/marlix-root"},
      {"variable empty", "", "/data/xdg", "/home/someone", "/data/xdg/Marlix"},
      {"XDG absolute", std::nullopt, "/data/xdg", "/home/someone", "/data/xdg/Marlix"},
      {"XDG relative", std::nullopt, "relative/xdg", "/home/someone",
       "/home/someone/.local/share/Marlix"},
      {"HOME only", std::nullopt, std::nullopt, "/home/someone",
       "/home/someone/.local/share/Marlix"},
      {"HOME empty", std::nullopt, std::nullopt, "", passwordHome() / ".local/share/Marlix"},
      {"nothing set", std::nullopt, std::nullopt, std::nullopt,
       passwordHome() / ".local/share/Marlix"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    mx::test::ScopedEnvironment::set("MARLIX_WRITABLE_ROOT", c.root);
    mx::test::ScopedEnvironment::set("XDG_DATA_HOME", c.xdg);
    mx::test::ScopedEnvironment::set("HOME", c.home);
    EXPECT_EQ(resolveWritableRoot(), c.expected);
  }
}

class WritablePaths : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name into this array, so it can't be a pointer to a literal.
    char pattern[] = "/tmp/marlix-paths-test-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    scratch = pattern;
    // Two missing levels, so that creating the root also has to create its parent.
    root = scratch / "missing" / "root";
    ::setenv("MARLIX_WRITABLE_ROOT", root.c_str(), 1);
  }
  void TearDown() override { fs::remove_all(scratch); }

  static mode_t modeOf(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    // The mask drops the file type but keeps setuid, setgid and sticky, so a stray special bit
    // fails the comparison too. After a failed stat the zeroed struct yields 0.
    return info.st_mode & 07777;
  }
  // Turns an exception into its text for comparison. The parameter is a plain function pointer, so
  // a lambda passed here can't capture anything, which is why the caller below resolves the root
  // again inside its lambda.
  static std::string failureOf(void (*action)()) {
    try {
      action();
    } catch (const std::runtime_error& error) {
      return error.what();
    }
    return "no failure";
  }

  // Built before SetUp changes the variable and destroyed after TearDown has run.
  mx::test::ScopedEnvironment guard{kRootVariables};
  fs::path scratch;
  fs::path root;
};

const std::vector<std::string> kFolders = {"",       "data",    "logs",          "sentry",
                                           "backup", "uploads", "uploads/tolvex"};

TEST_F(WritablePaths, MissingRootGetsItsSevenPrivateFolders) {
  mx::test::CapturedLogLines log;
  initializeWritablePaths();
  for (const std::string& folder : kFolders) {
    SCOPED_TRACE(folder);
    const fs::path path = folder.empty() ? root : root / folder;
    EXPECT_TRUE(fs::is_directory(path));
    EXPECT_EQ(modeOf(path), 0700u);
  }
  // The missing parent is made private as well.
  EXPECT_EQ(modeOf(scratch / "missing"), 0700u);
  EXPECT_TRUE(log.linesWith("can be entered by other users").empty());
  EXPECT_EQ(ensureWritableRoot(), root);
  EXPECT_EQ(dataDirectory(), root / "data");
}

// Pins the order of creation: data comes before logs and sentry after it, so a failure at logs
// leaves data in place and sentry absent.
TEST_F(WritablePaths, FileInPlaceOfLogsStopsBeforeSentry) {
  fs::create_directories(root);
  std::ofstream(root / "logs") << "not a folder";
  EXPECT_EQ(failureOf(initializeWritablePaths),
            "Writable path is not a directory: " + (root / "logs").string());
  EXPECT_TRUE(fs::is_directory(root / "data"));
  EXPECT_FALSE(fs::exists(root / "sentry"));
}

TEST_F(WritablePaths, FileAsParentGivesTheSystemMessage) {
  fs::create_directories(scratch);
  std::ofstream(scratch / "missing") << "a file where the root's parent should be";
  // The message names the full folder that was asked for, not the parent that blocked it.
  EXPECT_EQ(failureOf(initializeWritablePaths),
            "Failed to create writable directory '" + root.string() + "': Not a directory");
  EXPECT_EQ(
      failureOf([] { ensureWritableDirectory(resolveWritableRoot() / "a" / "b"); }),
      "Failed to create writable directory '" + (root / "a" / "b").string() + "': Not a directory");
}

TEST_F(WritablePaths, ExistingFoldersAreLeftAsTheyAre) {
  // The explicit chmod calls that follow set the modes regardless of the process umask.
  fs::create_directories(root / "data");
  ::chmod(root.c_str(), 0755);
  ::chmod((root / "data").c_str(), 0750);
  fs::create_directories(root / "logs");
  ::chmod((root / "logs").c_str(), 0755);
  std::ofstream(root / "data" / "kept") << "kept";
  // Taken after the file kept is written, because adding or removing an entry moves a folder's
  // modification time. The later comparison thus also notices a temporary file created in data.
  const auto before = fs::last_write_time(root / "data");

  mx::test::CapturedLogLines log;
  initializeWritablePaths();
  EXPECT_EQ(modeOf(root), 0755u);
  EXPECT_EQ(modeOf(root / "data"), 0750u);
  EXPECT_EQ(modeOf(root / "logs"), 0755u);
  EXPECT_EQ(modeOf(root / "sentry"), 0700u);
  EXPECT_TRUE(fs::exists(root / "data" / "kept"));
  EXPECT_EQ(fs::last_write_time(root / "data"), before);
  EXPECT_EQ(ensureWritableDirectory(root / "data"), root / "data");

  // One warning for the root and one for data, each naming its folder; logs is not checked.
  const std::vector<std::string> warnings = log.linesWith("can be entered by other users");
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_NE(warnings[0].find("\"path\":\"" + root.string() + "\""), std::string::npos)
      << warnings[0];
  EXPECT_NE(warnings[1].find("\"path\":\"" + (root / "data").string() + "\""), std::string::npos)
      << warnings[1];

  ::chmod(root.c_str(), 0700);
  ::chmod((root / "data").c_str(), 0700);
  initializeWritablePaths();
  // The log still holds the two earlier warnings, so a count of 2 means that the second run, with
  // both folders at 0700, added none.
  EXPECT_EQ(log.linesWith("can be entered by other users").size(), 2u);
}

}  // namespace
