#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "OVConfig.h"
#include "OVLogSession.h"
#include "OVLogSetup.h"
#include "RollingFileAppender.h"
#include "WritablePaths.h"

namespace {

namespace fs = std::filesystem;
using OVLogging::LogSession;

// A writable root of its own for each test, removed afterwards.
class TemporaryRoot : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/marlix-log-test-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root = pattern;
    ::setenv("MARLIX_WRITABLE_ROOT", root.c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("MARLIX_WRITABLE_ROOT");
    fs::remove_all(root);
  }
  static std::vector<std::string> readLines(const fs::path& path) {
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  fs::path root;
};

using LogSessionRecord = TemporaryRoot;

TEST_F(LogSessionRecord, FileNameFromOptionOrUtcStartTime) {
  // 2025-03-14T08:26:53Z
  const auto start = std::chrono::system_clock::from_time_t(1741940813);
  LogSession generated("", start);
  EXPECT_EQ(generated.sessionId(), "2025-03-14T08-26-53Z");
  EXPECT_EQ(generated.logFilePath(), root / "logs" / "marlix-server-2025-03-14T08-26-53Z.log");
  EXPECT_TRUE(fs::is_directory(root / "logs"));

  LogSession named("abc", start);
  EXPECT_EQ(named.sessionId(), "abc");
  EXPECT_EQ(OVLogging::logFilePath(named), root / "logs" / "marlix-server-abc.log");
}

TEST_F(LogSessionRecord, SessionIdsThatCannotStandInAFileNameAreRefused) {
  for (const char* bad : {"../x", "a/b", "a b", "semi;colon", "tab\t", "\xc3\xa9"}) {
    EXPECT_THROW(LogSession session(bad), std::invalid_argument) << bad;
    EXPECT_THROW(OVLogging::setSessionIdOption(bad), std::invalid_argument) << bad;
  }
  try {
    OVLogging::validateSessionId("x/y");
  } catch (const std::invalid_argument& error) {
    EXPECT_STREQ(error.what(),
                 "Invalid session id: only letters, digits, '.', '_' and '-' are allowed");
  }
  EXPECT_NO_THROW(LogSession session("Run_2.final-1"));
  EXPECT_NO_THROW(OVLogging::setSessionIdOption("Run_2.final-1"));
  EXPECT_EQ(OVLogging::sessionIdOption(), "Run_2.final-1");
  OVLogging::setSessionIdOption("");
}

TEST_F(LogSessionRecord, LogsFolderThatIsAFileFailsCreation) {
  std::ofstream(root / "logs") << "x";
  try {
    LogSession session("abc");
    FAIL() << "expected an error";
  } catch (const std::runtime_error& error) {
    EXPECT_EQ(std::string(error.what()),
              "Writable path is not a directory: " + (root / "logs").string());
  }
}

TEST_F(LogSessionRecord, SharedValuesAreSafeToUseFromSeveralThreads) {
  LogSession session("abc");
  std::thread writer([&session] {
    for (int i = 0; i < 2000; ++i) {
      session.setInstallId("install-" + std::to_string(i) + std::string(40, 'x'));
      session.setSessionUser(
          {std::string("u").append(std::to_string(i)), "e@x", "Name Of User Long", i % 2 == 0});
      session.setActiveRigId("rig-" + std::to_string(i) + std::string(40, 'r'));
    }
  });
  for (int i = 0; i < 2000; ++i) {
    EXPECT_TRUE(session.installId().empty() || session.installId().starts_with("install-"));
    EXPECT_TRUE(session.sessionUser().email.empty() || session.sessionUser().email == "e@x");
    EXPECT_TRUE(session.activeRigId().empty() || session.activeRigId().starts_with("rig-"));
  }
  writer.join();
  session.clearSessionUser();
  EXPECT_EQ(session.sessionUser().userId, "");
  EXPECT_FALSE(session.sessionUser().guest);
  EXPECT_EQ(session.activeRigId(), "rig-1999" + std::string(40, 'r'));
}

using WritableRoot = TemporaryRoot;

TEST_F(WritableRoot, EnvironmentVariableThenUserDataFolder) {
  EXPECT_EQ(resolveWritableRoot(), root);
  ::setenv("MARLIX_WRITABLE_ROOT", "", 1);
  ::setenv("XDG_DATA_HOME", "/data/home", 1);
  EXPECT_EQ(resolveWritableRoot(), fs::path("/data/home/Marlix"));
  ::unsetenv("XDG_DATA_HOME");
  const char* home = std::getenv("HOME");
  if (home != nullptr && *home != '\0') {
    EXPECT_EQ(resolveWritableRoot(), fs::path(home) / ".local/share/Marlix");
  }
}

TEST_F(WritableRoot, EnsureDirectoryCreatesParentsAndReportsFiles) {
  const fs::path nested = root / "a" / "b";
  EXPECT_EQ(ensureWritableDirectory(nested), nested);
  EXPECT_TRUE(fs::is_directory(nested));
  EXPECT_EQ(ensureWritableDirectory(nested), nested);

  std::ofstream(root / "file") << "x";
  try {
    ensureWritableDirectory(root / "file" / "below");
    FAIL() << "expected an error";
  } catch (const std::runtime_error& error) {
    EXPECT_TRUE(std::string(error.what())
                    .starts_with("Failed to create writable directory '" +
                                 (root / "file" / "below").string() + "': "))
        << error.what();
  }
}

using RollingFile = TemporaryRoot;

// A record whose text is written to the file as it is, as a structured record's line is.
OVLogging::Record lineRecord(std::string text) {
  OVLogging::Record record;
  record.structured = true;
  record.severity = OVLogging::Severity::info;
  record.time = std::chrono::system_clock::now();
  record.function = "F::g";
  record.message = std::move(text);
  return record;
}

TEST_F(RollingFile, RollsAtTheSizeLimitAndKeepsTheNewestFiles) {
  const fs::path path = root / "roll.log";
  OVLogging::RollingFileAppender appender(path.string(), 1000, 3);
  const std::string line = "{" + std::string(98, 'a') + "}";  // 101 bytes with the line feed
  for (int i = 0; i < 60; ++i) appender.write(lineRecord(line));
  ASSERT_TRUE(fs::exists(path));
  EXPECT_TRUE(fs::exists(root / "roll.1.log"));
  EXPECT_TRUE(fs::exists(root / "roll.2.log"));
  EXPECT_FALSE(fs::exists(root / "roll.3.log"));
  for (const char* name : {"roll.log", "roll.1.log", "roll.2.log"}) {
    EXPECT_LE(fs::file_size(root / name), 1000u) << name;
    for (const auto& read : readLines(root / name)) EXPECT_EQ(read, line);
  }
}

TEST_F(RollingFile, ContinuesAnExistingFileAndNeverGoesBelowTheMinimumSize) {
  const fs::path path = root / "marlix-server-abc.log";
  std::ofstream(path) << "{\"earlier\":1}\n";
  {
    // A limit below the minimum is raised to 1000 bytes: 500 bytes do not roll.
    OVLogging::RollingFileAppender appender(path.string(), 10, 5);
    for (int i = 0; i < 5; ++i) appender.write(lineRecord("{" + std::string(98, 'b') + "}"));
  }
  EXPECT_FALSE(fs::exists(root / "marlix-server-abc.1.log"));
  auto lines = readLines(path);
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[0], "{\"earlier\":1}");
}

// Logging set-up fixes the process-wide logger, so each case runs in a child process.
class InitializeLogging : public TemporaryRoot {
 protected:
  // The child runs the test again from the start: it takes over the parent's root.
  static constexpr const char* kInheritedRoot = "MARLIX_TEST_INHERITED_ROOT";

  void SetUp() override {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    if (const char* inherited = std::getenv(kInheritedRoot)) {
      root = inherited;
      return;
    }
    TemporaryRoot::SetUp();
    ::setenv(kInheritedRoot, root.c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv(kInheritedRoot);
    TemporaryRoot::TearDown();
  }

  // Runs the start-up sequence with `level` in `server.logging.level` in a child whose
  // standard output goes to "stdout.txt"; the child then writes `records` info records.
  void runChild(const std::string& level, const std::string& sessionId, bool console,
                int records = 0, bool warningsOnly = false, bool hasOnSwitch = true) {
    const fs::path configPath = root / "config.json";
    std::ofstream(configPath) << R"({"server":{"logging":{"level":")" << level << R"("}}})";
    const fs::path stdoutPath = root / "stdout.txt";
    EXPECT_EXIT(
        {
          if (std::freopen(stdoutPath.c_str(), "w", stdout) == nullptr) std::_Exit(3);
          std::ostringstream ignored;
          OVConfig::instance().loadFromFile(configPath.string(), ignored);
          OVLogging::setSessionIdOption(sessionId);
          const LogSession& session = LogSession::instance();
          initializeLogging({console, sessionId, warningsOnly, hasOnSwitch}, session,
                            OVConfig::instance());
          OVLOG(1).event("test.debug").message("debug record");
          OVPLOG_WARNING << "plain \"warning\"";
          for (int i = 0; i < records; ++i)
            OVLOG(2).metadata("i", i).message(std::string(200, 'z'));
          std::fflush(stdout);
          std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
  }

  std::vector<nlohmann::json> fileRecords(const std::string& sessionId) {
    std::vector<nlohmann::json> records;
    for (const auto& line : readLines(root / "logs" / ("marlix-server-" + sessionId + ".log")))
      records.push_back(nlohmann::json::parse(line));
    return records;
  }
};

TEST_F(InitializeLogging, BannerFileOfJsonLinesAndCompactConsole) {
  runChild("debug", "abc", true);
  const auto console = readLines(root / "stdout.txt");
  const std::string logPath = (root / "logs" / "marlix-server-abc.log").string();
  ASSERT_GE(console.size(), 6u);
  EXPECT_EQ(console[0], "Marlix Server v0.3.0 (release) Logging to stdout and " + logPath +
                            " (try --no-console-log to change)");
  EXPECT_NE(console[1].find("INFO   [initializeLogging@"), std::string::npos) << console[1];
  EXPECT_NE(console[1].find("Custom session ID set data={ sessionId=abc }"), std::string::npos);
  EXPECT_NE(
      console[2].find("Server starting data={ version=0.3.0, logging=console, sessionId=abc }"),
      std::string::npos)
      << console[2];
  EXPECT_NE(console[3].find("Writable root resolved data={ path=" + root.string() + " }"),
            std::string::npos)
      << console[3];
  EXPECT_NE(console[4].find("DEBUG  [test.debug]"), std::string::npos) << console[4];
  EXPECT_NE(console[5].find("WARN "), std::string::npos);
  EXPECT_EQ(console[0].find("\x1b["), std::string::npos);  // not a terminal: no colours

  const auto records = fileRecords("abc");
  ASSERT_EQ(records.size(), 5u);
  EXPECT_EQ(records[0]["message"], "Custom session ID set");
  EXPECT_EQ(records[0]["fn"].get<std::string>().rfind("initializeLogging@", 0), 0u);
  EXPECT_EQ(records[1]["message"], "Server starting");
  EXPECT_EQ(records[1]["session_id"], "abc");  // the default context carries it
  EXPECT_EQ(records[1]["metadata"]["logging"], "console");
  EXPECT_EQ(records[2]["metadata"]["path"], root.string());
  EXPECT_EQ(records[3]["event"], "test.debug");
  EXPECT_EQ(records[4]["level"], "WARN");
  EXPECT_EQ(records[4]["message"], "plain \"warning\"");
}

TEST_F(InitializeLogging, AWarningsOnlyConsoleLeavesTheFileAtItsLevel) {
  runChild("debug", "quietconsole", true, 2, true);
  const auto console = readLines(root / "stdout.txt");
  const std::string logPath = (root / "logs" / "marlix-server-quietconsole.log").string();
  ASSERT_EQ(console.size(), 2u);
  EXPECT_EQ(console[0],
            "Marlix Server v0.3.0 (release) Logging to stdout (warnings and errors) and " +
                logPath + " (try --no-console-log to change)");
  EXPECT_NE(console[1].find("WARN "), std::string::npos) << console[1];
  // Start-up info, the debug record, the warning and the two info records.
  EXPECT_EQ(fileRecords("quietconsole").size(), 7u);
}

// The demo has only --no-console-log: its banner must not point at a switch it lacks.
TEST_F(InitializeLogging, AConsoleOffHintNamesOnlyASwitchTheProgramHas) {
  runChild("Warning", "", false, 0, true, false);
  const auto console = readLines(root / "stdout.txt");
  ASSERT_EQ(console.size(), 1u);
  EXPECT_NE(console[0].find(" (start without --no-console-log to change)"), std::string::npos)
      << console[0];
  EXPECT_EQ(console[0].find("--console-log"), std::string::npos) << console[0];
}

TEST_F(InitializeLogging, LevelFromConfigurationAndFileOnly) {
  const auto start = std::chrono::system_clock::now();
  runChild("Warning", "", false);
  const auto console = readLines(root / "stdout.txt");
  ASSERT_EQ(console.size(), 1u);  // the banner only
  EXPECT_NE(console[0].find(") Logging to " + (root / "logs").string() + "/marlix-server-"),
            std::string::npos)
      << console[0];
  EXPECT_NE(console[0].find(" (try --console-log to change)"), std::string::npos) << console[0];
  // Without an option the id is the UTC start time.
  std::vector<fs::path> logs;
  for (const auto& entry : fs::directory_iterator(root / "logs")) logs.push_back(entry.path());
  ASSERT_EQ(logs.size(), 1u);
  const std::string name = logs[0].filename().string();
  EXPECT_GE(name, "marlix-server-" + OVLogging::sessionIdFromTime(start) + ".log");
  // Info and debug records stay out; the plain warning is written.
  const auto records = fileRecords(name.substr(14, name.size() - 18));
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["message"], "plain \"warning\"");
}

TEST_F(InitializeLogging, LevelNoneWritesNothing) {
  runChild("none", "quiet", true, 3);
  EXPECT_TRUE(fileRecords("quiet").empty());
  EXPECT_EQ(readLines(root / "stdout.txt").size(), 1u);
}

TEST_F(InitializeLogging, LogFileRollsOverAtFiveMebibytes) {
  // About 5.5 MiB of records.
  runChild("info", "big", false, 22000);
  const fs::path current = root / "logs" / "marlix-server-big.log";
  const fs::path rolled = root / "logs" / "marlix-server-big.1.log";
  ASSERT_TRUE(fs::exists(rolled));
  EXPECT_LE(fs::file_size(rolled), OVLogging::kLogFileMaxSize);
  EXPECT_GT(fs::file_size(rolled), OVLogging::kLogFileMaxSize - 1000);
  EXPECT_GT(fs::file_size(current), 0u);
  EXPECT_FALSE(fs::exists(root / "logs" / "marlix-server-big.2.log"));
}

}  // namespace
