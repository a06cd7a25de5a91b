// The built demo server program, on loopback and private writable roots: its command line,
// its refusals, and its ends (signal, lost parent).

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "DemoProgramRun.h"
#include "Keldra.h"
#include "WaitUntil.h"

namespace demoprogram {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

size_t count(const std::string& text, const std::string& part) {
  size_t found = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++found;
  return found;
}

std::string venueWith(const std::string& patch) {
  nlohmann::json scene = nlohmann::json::parse(readText(sourcePath("app/demo/data/venue.json")));
  return scene.patch(nlohmann::json::parse(patch)).dump();
}

int64_t storeInteger(const fs::path& root, const std::string& sql) {
  SQLite::Database store((root / "data" / "keldra.db").string(), SQLite::OPEN_READONLY);
  SQLite::Statement query(store, sql);
  return query.executeStep() ? query.getColumn(0).getInt64() : -1;
}

// Placeholders in the cases: {root} the demo root, {server} the server's root, {config} the
// shipped minimal configuration, {scratch} the test's own folder.
struct CommandCase {
  const char* name;
  std::vector<std::string> arguments;
  int exitCode;
  std::vector<std::string> inOut;
  std::vector<std::string> inErr;
  // Set up before the run: a file name under {scratch} and its text.
  std::string fileName = "";
  std::string fileText = "";
  std::string serverRoot = "{server}";
};

void PrintTo(const CommandCase& c, std::ostream* out) { *out << c.name; }

class DemoCommandLineTest : public ::testing::TestWithParam<CommandCase> {
 protected:
  std::string expand(std::string text) {
    const std::vector<std::pair<std::string, std::string>> names = {
        {"{root}", (scratch_.path() / "demo-root").string()},
        {"{server}", (scratch_.path() / "server-root").string()},
        {"{config}", (programFolder() / "marlix-demo.json").string()},
        {"{scratch}", scratch_.path().string()},
        {"{program}", programFolder().string()}};
    for (const auto& [name, value] : names) {
      for (size_t at = text.find(name); at != std::string::npos; at = text.find(name))
        text.replace(at, name.size(), value);
    }
    return text;
  }
  TempFolder scratch_;
};

TEST_P(DemoCommandLineTest, ExitCodeAndMessages) {
  const CommandCase& c = GetParam();
  if (!c.fileName.empty()) writeText(scratch_.path() / c.fileName, c.fileText);
  std::vector<std::string> arguments;
  for (const std::string& argument : c.arguments) arguments.push_back(expand(argument));
  ProgramResult result =
      runToEnd(scratch_.path(), {{"MARLIX_WRITABLE_ROOT", expand(c.serverRoot)}}, arguments);
  EXPECT_EQ(result.exitCode, c.exitCode) << result.out << result.err;
  for (const std::string& part : c.inOut) EXPECT_THAT(result.out, HasSubstr(expand(part)));
  for (const std::string& part : c.inErr) EXPECT_THAT(result.err, HasSubstr(expand(part)));
  if (c.exitCode != 0 && count(result.err, "Demo server failed: ") > 0) {
    // A failure is one line, and nothing was left running that would have logged a shut-down.
    EXPECT_EQ(count(result.err, "Demo server failed: "), 1u) << result.err;
    EXPECT_THAT(result.out, Not(HasSubstr("Goodbye")));
  }
}

const std::vector<std::string> kRequired = {"--config", "{config}", "--writable-root", "{root}"};

std::vector<std::string> required(std::vector<std::string> more) {
  std::vector<std::string> all = kRequired;
  all.insert(all.end(), more.begin(), more.end());
  return all;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DemoCommandLineTest,
    ::testing::Values(
        CommandCase{"HelpNeedsNoRequiredOption",
                    {"--help"},
                    0,
                    {"Marlix demo server options", "--writable-root", "127.0.0.1", "3090",
                     "{program}/venue.json", "{program}/demo-firmware-catalog.json",
                     "Exit when this process disappears"},
                    {}},
        CommandCase{"ShortHelp", {"-h", "--listen-port", "1"}, 0, {"Show help message"}, {}},
        CommandCase{"MissingConfig",
                    {"--writable-root", "{root}"},
                    1,
                    {},
                    {"config", "Marlix demo server options"}},
        CommandCase{"MissingWritableRoot",
                    {"--config", "{config}"},
                    1,
                    {},
                    {"writable-root", "Marlix demo server options"}},
        CommandCase{"PortAbove16Bits",
                    required({"--listen-port", "70000"}),
                    1,
                    {},
                    {"listen-port", "Marlix demo server options"}},
        CommandCase{"ParentPidNotANumber",
                    required({"--parent-pid", "abc"}),
                    1,
                    {},
                    {"parent-pid", "Marlix demo server options"}},
        CommandCase{"UnknownOption", required({"--bogus"}), 1, {}, {"bogus"}},
        CommandCase{"ConfigurationDoesNotLoad",
                    {"--config", "{scratch}/broken.json", "--writable-root", "{root}"},
                    1,
                    {},
                    {"Demo server failed: Unable to load demo server configuration: "
                     "{scratch}/broken.json\n"},
                    "broken.json",
                    "{not json"},
        CommandCase{"SceneIsNoJson",
                    required({"--scene", "{scratch}/venue.json"}),
                    1,
                    {},
                    {"Demo server failed: "},
                    "venue.json",
                    "{\"devices\": ["},
        CommandCase{"SceneMissing",
                    required({"--scene", "{scratch}/none.json"}),
                    1,
                    {},
                    {"Demo server failed: "}},
        CommandCase{"SceneWithUnsafeDeviceId",
                    required({"--scene", "{scratch}/venue.json"}),
                    1,
                    {},
                    {"Demo server failed: Demo venue device ids must be safe file names\n"},
                    "venue.json",
                    venueWith(R"([{"op":"replace","path":"/devices/2/id","value":"../x"}])")},
        CommandCase{"RootIsTheServersRoot",
                    {"--config", "{config}", "--writable-root", "{server}"},
                    1,
                    {},
                    {"Demo server failed: Demo writable root must be separate from the "
                     "server's writable root\n"}},
        CommandCase{"RootAboveTheServersRoot",
                    {"--config", "{config}", "--writable-root", "{scratch}/"},
                    1,
                    {},
                    {"Demo server failed: Demo writable root must be separate"}},
        CommandCase{"RootSpelledDifferently",
                    {"--config", "{config}", "--writable-root", "{scratch}/x/../server-root/."},
                    1,
                    {},
                    {"Demo server failed: Demo writable root must be separate"}}),
    [](const ::testing::TestParamInfo<CommandCase>& info) { return info.param.name; });

class DemoServerRunTest : public ::testing::Test {
 protected:
  fs::path root() const { return scratch_.path() / "demo-root"; }
  TempFolder scratch_;
};

TEST_F(DemoServerRunTest, RefusesAStoreItDidNotCreate) {
  {
    // A store the server program made: migrated, with a rig of its own.
    Keldra::Options options;
    options.storePath = root() / "data" / "keldra.db";
    options.backupDirectory = root() / "backup";
    options.logDirectory = root() / "logs";
    options.schemaDirectory = programFolder() / "data" / "db";
    Keldra store(options);
    store.database().exec(
        "INSERT INTO rigs(id,name,scope_mode,created_at,updated_at) VALUES('show','Show','all',"
        "'2026-01-01T00:00:00Z','2026-01-01T00:00:00Z')");
  }
  RunningDemo demo(root(), freeLoopbackPort(), {"--parent-pid", "0"},
                   {{"MARLIX_WRITABLE_ROOT", (scratch_.path() / "server-root").string()}});
  EXPECT_EQ(demo.waitForExit(120000), 1) << demo.output();
  const std::string output = demo.output();
  EXPECT_THAT(output, HasSubstr("Demo seed refuses a store it did not create: "));
  EXPECT_THAT(output, HasSubstr("keldra.db"));
  EXPECT_EQ(count(output, "Demo server failed: "), 1u);
  EXPECT_EQ(storeInteger(root(), "SELECT COUNT(*) FROM rigs"), 1);
  EXPECT_EQ(storeInteger(root(), "SELECT COUNT(*) FROM metadata WHERE key LIKE 'demo_%'"), 0);
}

TEST_F(DemoServerRunTest, ServesWithoutParentWatchAndEndsOnSigterm) {
  int64_t seededAt = 0;
  for (const char* parent : {"-1", "0"}) {
    SCOPED_TRACE(parent);
    RunningDemo demo(root(), freeLoopbackPort(),
                     {"--parent-pid", parent, "--firmware-catalog",
                      (scratch_.path() / "no-catalog.json").string()});
    ASSERT_TRUE(demo.waitListening()) << demo.output();
    EXPECT_TRUE(portAnswers(demo.port()));
    std::vector<std::string> threads = threadNames(demo.pid());
    EXPECT_THAT(threads, Not(::testing::Contains("parent-watch")));
    EXPECT_EQ(demo.terminate(), 0) << demo.output();
    EXPECT_THAT(demo.output(), HasSubstr("Goodbye"));
    EXPECT_THAT(demo.output(), Not(HasSubstr("Demo server failed")));
    // The second start on the same root finds its own seed and keeps it.
    const int64_t stored =
        storeInteger(root(), "SELECT value FROM metadata WHERE key='demo_seeded_at_ms'");
    if (seededAt != 0) {
      EXPECT_EQ(stored, seededAt);
    }
    seededAt = stored;
  }
  EXPECT_GT(seededAt, 0);
  EXPECT_EQ(storeInteger(root(), "SELECT COUNT(*) FROM sensor_history WHERE rigId='demo'"), 43200);
}

TEST_F(DemoServerRunTest, EndsWithExitCodeZeroWhenItsParentGoes) {
  mx::test::BackgroundProcess parent({"sleep", "600"});
  RunningDemo demo(root(), freeLoopbackPort(), {"--parent-pid", std::to_string(parent.pid())});
  ASSERT_TRUE(demo.waitListening()) << demo.output();
  EXPECT_THAT(threadNames(demo.pid()), ::testing::Contains("parent-watch"));
  parent.stop();
  const auto gone = std::chrono::steady_clock::now();
  EXPECT_EQ(demo.waitForExit(10000), 0) << demo.output();
  EXPECT_LT(std::chrono::steady_clock::now() - gone, std::chrono::seconds(5));
  EXPECT_THAT(demo.output(), HasSubstr("Demo server parent process is gone, exiting"));
  EXPECT_THAT(demo.output(), Not(HasSubstr("Goodbye")));
}

// Half a minute of the simulated rig: every record of the log file has its message, and the
// console shows warnings and errors only.
TEST_F(DemoServerRunTest, EveryLogRecordHasAMessageAndTheConsoleOnlyWarnings) {
  RunningDemo demo(root(), freeLoopbackPort(), {"--parent-pid", "0"});
  ASSERT_TRUE(demo.waitListening()) << demo.output();
  std::this_thread::sleep_for(std::chrono::seconds(30));
  EXPECT_EQ(demo.terminate(), 0) << demo.consoleOutput();
  std::istringstream lines(demo.fileLog());
  std::size_t records = 0;
  for (std::string line; std::getline(lines, line);) {
    const nlohmann::json record = nlohmann::json::parse(line, nullptr, false);
    ASSERT_TRUE(record.is_object()) << line;
    ++records;
    EXPECT_TRUE(record.contains("message") && record["message"].is_string() &&
                !record["message"].get<std::string>().empty())
        << line;
  }
  EXPECT_GT(records, 50u);
  const std::string console = demo.consoleOutput();
  EXPECT_THAT(console, HasSubstr(" Logging to stdout (warnings and errors) and " +
                                 (root() / "logs").string()));
  EXPECT_THAT(console, HasSubstr(".log (try --no-console-log to change)\n"));
  EXPECT_THAT(console, Not(HasSubstr("INFO ")));
  EXPECT_THAT(console, Not(HasSubstr("DEBUG ")));
}

TEST_F(DemoServerRunTest, PortZeroListensOnTheServersDefaultPort) {
  if (portAnswers(3080)) GTEST_SKIP() << "something listens on 127.0.0.1:3080 already";
  RunningDemo demo(root(), 0);
  ASSERT_TRUE(demo.waitListening()) << demo.output();
  EXPECT_TRUE(portAnswers(3080));
  EXPECT_EQ(demo.terminate(), 0);
}

}  // namespace
}  // namespace demoprogram
