#include <gtest/gtest.h>
#include <stdlib.h>

#include <cmath>
#include <fstream>
#include <functional>
#include <limits>
#include <nlohmann/json.hpp>
#include <sstream>
#include <vector>

#include "OVConfig.h"
#include "ServerEdgeCases.h"
#include "ServerProgramOptions.h"
#include "platform/ExecutableDirectory.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// A folder of its own per test for configuration and replay files.
class ScratchFolder {
 public:
  ScratchFolder() {
    std::string pattern = (fs::temp_directory_path() / "mx_server_options_XXXXXX").string();
    path_ = mkdtemp(pattern.data());
  }
  ~ScratchFolder() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }
  fs::path write(const std::string& name, const std::string& text) const {
    fs::path file = path_ / name;
    std::ofstream(file, std::ios::binary) << text;
    return file;
  }

 private:
  fs::path path_;
};

struct ParsedCommandLine {
  std::optional<boost::program_options::variables_map> vm;
  int exitCode = -1;
  std::string out;
  std::string err;
};

ParsedCommandLine parse(std::vector<std::string> args) {
  args.insert(args.begin(), "marlix-server");
  std::vector<const char*> argv;
  for (const std::string& arg : args) argv.push_back(arg.c_str());
  ParsedCommandLine result;
  std::ostringstream out, err;
  auto desc = buildServerOptions();
  result.vm =
      parseCommandLine(static_cast<int>(argv.size()), argv.data(), desc, result.exitCode, out, err);
  result.out = out.str();
  result.err = err.str();
  return result;
}

void loadConfig(OVConfig& config, const ScratchFolder& folder, const json& document) {
  std::ostringstream progress;
  ASSERT_TRUE(config.loadFromFile(folder.write("marlix.json", document.dump()).string(), progress))
      << progress.str();
}

}  // namespace

TEST(ServerCommandLine, ParsesOrStopsWithTheRightExitCodeAndStreams) {
  const std::string id64(64, 'a');
  struct Case {
    std::vector<std::string> args;
    bool parsed;
    int exitCode;
    std::string outHas;
    std::string errHas;
  };
  const std::string usageError = "Command line argument error: ";
  const std::vector<Case> cases = {
      {{}, true, -1, "", ""},
      {{"--help"}, false, 0, "(default: 3080)", ""},
      {{"-h"}, false, 0, "Marlix Server Options", ""},
      // Parse errors win over help.
      {{"--help", "--listen-port", "abc"}, false, 1, "", usageError},
      {{"--listen-port", "65536"}, false, 1, "", usageError},
      {{"--listen-port", "-1"}, false, 1, "", usageError},
      {{"--listen-port", "80x"}, false, 1, "", usageError},
      {{"--listen-port", ""}, false, 1, "", usageError},
      {{"--listen-port"}, false, 1, "", usageError},
      {{"--no-such-option"}, false, 1, "", usageError},
      {{"--replay-speed", "fast"}, false, 1, "", usageError},
      {{"--history-debounce-ms", "5000000000"}, false, 1, "", usageError},
      {{"--sessionId", "../x"}, false, 1, "", "--sessionId"},
      {{"--sessionId", id64 + "a"}, false, 1, "", usageError},
      {{"--sessionId", "a/b"}, false, 1, "", usageError},
      {{"--sessionId", "run 1"}, false, 1, "", usageError},
      {{"--sessionId", id64}, true, -1, "", ""},
      {{"--sessionId", "Run-2.session_A"}, true, -1, "", ""},
      {{"--sessionId", ""}, true, -1, "", ""},
  };
  for (const Case& c : cases) {
    std::string name;
    for (const std::string& a : c.args) name += a + " ";
    SCOPED_TRACE(name);
    ParsedCommandLine r = parse(c.args);
    EXPECT_EQ(r.vm.has_value(), c.parsed);
    EXPECT_EQ(r.exitCode, c.exitCode);
    if (c.outHas.empty()) {
      EXPECT_EQ(r.out, "");
    } else {
      EXPECT_NE(r.out.find(c.outHas), std::string::npos) << r.out;
    }
    if (c.errHas.empty()) {
      EXPECT_EQ(r.err, "");
    } else {
      EXPECT_EQ(r.err.rfind(usageError, 0), 0u) << r.err;
      EXPECT_NE(r.err.find(c.errHas), std::string::npos) << r.err;
      // The whole option description follows the error.
      EXPECT_NE(r.err.find("Marlix Server Options"), std::string::npos);
      EXPECT_NE(r.err.find("--parent-pid"), std::string::npos);
    }
  }
}

TEST(ServerCommandLine, HelpListsEveryOptionInOrder) {
  std::ostringstream text;
  text << buildServerOptions();
  const std::vector<std::string> order = {"--help",
                                          "--sentry",
                                          "--no-sentry",
                                          "--console-log",
                                          "--no-console-log",
                                          "--sessionId",
                                          "--config",
                                          "--listen-ip",
                                          "--listen-port",
                                          "--pcap-replay",
                                          "--replay-speed",
                                          "--history-debounce-ms",
                                          "--history-retention-days",
                                          "--parent-pid"};
  size_t at = 0;
  for (const std::string& option : order) {
    size_t found = text.str().find(option, at);
    ASSERT_NE(found, std::string::npos) << option;
    at = found + option.size();
  }
  EXPECT_EQ(buildServerOptions().find("listen-port", false).description(),
            "TCP port for the HTTP/WebSocket listener (default: 3080)");
}

TEST(ServerConfigPath, ConfigOptionOrTheFileBesideTheProgram) {
  EXPECT_EQ(readConfigPathOption(*parse({"--config", "conf/relative.json"}).vm),
            fs::path("conf/relative.json"));
  EXPECT_EQ(readConfigPathOption(*parse({"--config", ""}).vm), fs::path());
  EXPECT_EQ(readConfigPathOption(*parse({}).vm), executableDirectory() / "marlix.json");
}

TEST(FindConfigValue, WalksDottedKeys) {
  const json tree = {{"server", {{"sentry", true}, {"", {{"x", 1}}}, {"n", 5}}},
                     {"list", json::array({1, 2})},
                     {"five", 5}};
  struct Case {
    std::string key;
    json expected;
  };
  const std::vector<Case> cases = {
      {"", tree},
      {"server.sentry", true},
      {"server.", tree["server"]},  // a trailing dot is ignored
      {"server..x", 1},             // an empty segment names the member ""
      {"server.n.x", nullptr},      // through a number
      {"five.sentry", nullptr},
      {"list.0", nullptr},  // arrays have no members
      {"missing", nullptr},
      {"server.missing", nullptr},
      {".server", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(findConfigValue(tree, c.key), c.expected);
  }
  EXPECT_EQ(findConfigValue(json(), ""), json());
  EXPECT_EQ(findConfigValue(json(), "server"), json());
}

TEST(ConfigReaders, TakeOnlyTheirOwnJsonType) {
  ScratchFolder folder;
  OVConfig config;
  loadConfig(config, folder,
             {{"v",
               {{"int", 5000},
                {"float", 5000.0},
                {"text", "5000"},
                {"bool", true},
                {"textTrue", "true"},
                {"null", nullptr},
                {"object", json::object()},
                {"array", json::array({1})},
                {"beyond", (uint64_t{1} << 32) + 7},
                {"negative", -3},
                {"negativeBeyond", -((int64_t{1} << 32) + 5)},
                {"bigUnsigned", std::numeric_limits<uint64_t>::max()}}},
              {"server", 5}});
  struct Case {
    std::string key;
    int32_t asInt;
    double asDouble;
    std::string asString;
    bool asBool;
  };
  // Defaults: -1, -1.5, "def", false.
  const std::vector<Case> cases = {
      {"v.int", 5000, 5000.0, "def", false},
      {"v.float", -1, 5000.0, "def", false},
      {"v.text", -1, -1.5, "5000", false},
      {"v.bool", -1, -1.5, "def", true},
      {"v.textTrue", -1, -1.5, "true", false},
      {"v.null", -1, -1.5, "def", false},
      {"v.object", -1, -1.5, "def", false},
      {"v.array", -1, -1.5, "def", false},
      {"v.beyond", 7, 4294967303.0, "def", false},
      {"v.negative", -3, -3.0, "def", false},
      {"v.negativeBeyond", -5, -4294967301.0, "def", false},
      {"v.bigUnsigned", -1, 18446744073709551615.0, "def", false},
      {"v.missing", -1, -1.5, "def", false},
      {"server.sentry", -1, -1.5, "def", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(readConfigInt(config, c.key, -1), c.asInt);
    EXPECT_EQ(readConfigDouble(config, c.key, -1.5), c.asDouble);
    EXPECT_EQ(readConfigString(config, c.key, "def"), c.asString);
    EXPECT_EQ(readConfigBool(config, c.key, false), c.asBool);
  }
  // The bool reader's default is returned as given, not a fixed false.
  EXPECT_TRUE(readConfigBool(config, "v.textTrue", true));
  // A configuration never loaded is an empty tree: every default.
  OVConfig empty;
  EXPECT_EQ(readConfigInt(empty, "v.int", 9), 9);
  EXPECT_EQ(readConfigString(empty, "", "def"), "def");
}

TEST(ResolveServerOptions, SwitchesThenConfigurationThenDefaults) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    json config;
    std::function<void(ServerBootstrapOptions&)> expect;
  };
  const std::vector<Case> cases = {
      {"defaults", {}, json::object(), [](ServerBootstrapOptions&) {}},
      {"both sentry switches",
       {"--sentry", "--no-sentry"},
       {{"server", {{"sentry", false}}}},
       [](ServerBootstrapOptions& o) { o.sentryEnabled = true; }},
      {"no-sentry over the key",
       {"--no-sentry"},
       {{"server", {{"sentry", true}}}},
       [](ServerBootstrapOptions&) {}},
      {"sentry key",
       {},
       {{"server", {{"sentry", true}}}},
       [](ServerBootstrapOptions& o) { o.sentryEnabled = true; }},
      {"sentry key as text",
       {},
       {{"server", {{"sentry", "true"}}}},
       [](ServerBootstrapOptions&) {}},
      {"server not an object", {}, {{"server", 5}}, [](ServerBootstrapOptions&) {}},
      {"no-console-log",
       {"--no-console-log"},
       json::object(),
       [](ServerBootstrapOptions& o) { o.consoleLogEnabled = false; }},
      {"console_log key false",
       {},
       {{"server", {{"console_log", false}}}},
       [](ServerBootstrapOptions& o) { o.consoleLogEnabled = false; }},
      {"console-log over the key",
       {"--console-log"},
       {{"server", {{"console_log", false}}}},
       [](ServerBootstrapOptions&) {}},
      {"empty pcap-replay disables the key",
       {"--pcap-replay", ""},
       {{"server", {{"pcap_replay", "capture.pcap"}}}},
       [](ServerBootstrapOptions&) {}},
      {"pcap_replay and integer replay_speed keys",
       {},
       {{"server", {{"pcap_replay", "capture.pcap"}, {"replay_speed", 2}}}},
       [](ServerBootstrapOptions& o) {
         o.pcapReplayPath = "capture.pcap";
         o.replaySpeed = 2.0;
       }},
      {"replay options over the keys",
       {"--pcap-replay", "a.pcap", "--replay-speed", "0.5"},
       {{"server", {{"pcap_replay", "b.pcap"}, {"replay_speed", 3}}}},
       [](ServerBootstrapOptions& o) {
         o.pcapReplayPath = "a.pcap";
         o.replaySpeed = 0.5;
       }},
      {"debounce as float",
       {},
       {{"history", {{"debounce_ms", 5000.0}}}},
       [](ServerBootstrapOptions&) {}},
      {"debounce as text",
       {},
       {{"history", {{"debounce_ms", "5000"}}}},
       [](ServerBootstrapOptions&) {}},
      {"debounce and retention keys",
       {},
       {{"history", {{"debounce_ms", 5000}, {"retention_days", (uint64_t{1} << 32) + 7}}}},
       [](ServerBootstrapOptions& o) {
         o.historyDebounceMs = 5000;
         o.historyRetentionDays = 7;
       }},
      {"history options over the keys, negatives pass",
       {"--history-debounce-ms", "-1", "--history-retention-days", "0"},
       {{"history", {{"debounce_ms", 5000}, {"retention_days", 9}}}},
       [](ServerBootstrapOptions& o) {
         o.historyDebounceMs = -1;
         o.historyRetentionDays = 0;
       }},
      {"command-line only values",
       {"--sessionId", "s-1", "--parent-pid", "4242", "--listen-ip", "0.0.0.0", "--listen-port",
        "0"},
       {{"listen-ip", "10.0.0.1"}},
       [](ServerBootstrapOptions& o) {
         o.sessionId = "s-1";
         o.parentPid = 4242;
         o.listenIp = "0.0.0.0";
         o.listenPort = 0;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchFolder folder;
    OVConfig config;
    loadConfig(config, folder, c.config);
    ParsedCommandLine parsed = parse(c.args);
    ASSERT_TRUE(parsed.vm.has_value()) << parsed.err;
    ServerBootstrapOptions expected;
    expected.listenPort = kServerDefaultListenPort;
    c.expect(expected);
    ServerBootstrapOptions got = resolveServerOptions(*parsed.vm, config);
    EXPECT_EQ(got.sentryEnabled, expected.sentryEnabled);
    EXPECT_EQ(got.consoleLogEnabled, expected.consoleLogEnabled);
    EXPECT_EQ(got.sessionId, expected.sessionId);
    EXPECT_EQ(got.parentPid, expected.parentPid);
    EXPECT_EQ(got.pcapReplayPath, expected.pcapReplayPath);
    EXPECT_EQ(got.replaySpeed, expected.replaySpeed);
    EXPECT_EQ(got.listenIp, expected.listenIp);
    EXPECT_EQ(got.listenPort, expected.listenPort);
    EXPECT_EQ(got.historyDebounceMs, expected.historyDebounceMs);
    EXPECT_EQ(got.historyRetentionDays, expected.historyRetentionDays);
    EXPECT_EQ(got.firmwareCatalogPath, "");
  }
}

TEST(ValidatePcapReplay, RefusesWhatCannotBeReplayed) {
  ScratchFolder folder;
  const std::string capture = folder.write("capture.pcap", "pcap").string();
  const std::string notReadable = folder.write("locked.pcap", "pcap").string();
  fs::permissions(notReadable, fs::perms::none);
  const bool runsAsRoot = std::ifstream(notReadable).is_open();
  const std::string missing = (folder.path() / "missing.pcap").string();
  const std::string directory = folder.path().string();
  const std::string notFound = "Error: PCAP replay file not found or not readable: ";
  const std::string hint = "\nPlease check the file path and permissions.\n";
  struct Case {
    std::string path;
    double speed;
    bool ok;
    std::string out;
    std::string err;
  };
  std::vector<Case> cases = {
      {"", 0.0, true, "", ""},
      {"", -1.0, true, "", ""},
      {missing, 1.0, false, "", notFound + missing + hint},
      {directory, 1.0, false, "", notFound + directory + hint},
      {capture, 0.0, false, "", "Error: Replay speed must be greater than 0. Got: 0\n"},
      {capture, -2.5, false, "", "Error: Replay speed must be greater than 0. Got: -2.5\n"},
      {capture, std::nan(""), false, "", "Error: Replay speed must be greater than 0. Got: nan\n"},
      {capture, 1.0, true, "PCAP replay mode enabled:\n  File: " + capture + "\n  Speed: 1x\n", ""},
      {capture, 0.25, true, "PCAP replay mode enabled:\n  File: " + capture + "\n  Speed: 0.25x\n",
       ""},
  };
  if (!runsAsRoot) cases.push_back({notReadable, 1.0, false, "", notFound + notReadable + hint});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " @ " + std::to_string(c.speed));
    ServerBootstrapOptions options;
    options.pcapReplayPath = c.path;
    options.replaySpeed = c.speed;
    std::ostringstream out, err;
    EXPECT_EQ(validatePcapReplayOptions(options, out, err), c.ok);
    EXPECT_EQ(out.str(), c.out);
    EXPECT_EQ(err.str(), c.err);
  }
}

TEST(ServerEdgeCases, InProcessParseResolveAndReplayCheck) {
  for (const mx::test::ServerEdgeCase& c : mx::test::serverEdgeCases()) {
    SCOPED_TRACE(c.name);
    ScratchFolder folder;
    const std::string dir = folder.path().string();
    folder.write("capture.pcap", "pcap");
    if (c.config) folder.write("marlix.json", mx::test::expandCaseText(*c.config, dir));
    std::vector<std::string> args;
    for (const std::string& arg : c.args) args.push_back(mx::test::expandCaseText(arg, dir));

    ParsedCommandLine parsed = parse(args);
    std::string out = parsed.out;
    std::string err = parsed.err;
    bool goesOn = parsed.vm.has_value();
    OVConfig config;
    ServerBootstrapOptions got;
    if (goesOn) {
      const fs::path configPath = readConfigPathOption(*parsed.vm);
      std::ostringstream progress;
      if (!configPath.empty()) config.loadFromFile(configPath.string(), progress);
      got = resolveServerOptions(*parsed.vm, config);
      std::ostringstream replayOut, replayErr;
      goesOn = validatePcapReplayOptions(got, replayOut, replayErr);
      out += replayOut.str();
      err += replayErr.str();
    }
    ASSERT_EQ(goesOn, c.serves);
    if (!c.serves) {
      EXPECT_EQ(parsed.vm ? 1 : parsed.exitCode, c.exitCode);
      mx::test::expectCaseStreams(c, dir, out, err);
      continue;
    }
    ServerBootstrapOptions expected;
    expected.listenPort = kServerDefaultListenPort;
    c.options(expected);
    EXPECT_EQ(got.sentryEnabled, expected.sentryEnabled);
    EXPECT_EQ(got.consoleLogEnabled, expected.consoleLogEnabled);
    EXPECT_EQ(got.sessionId, expected.sessionId);
    EXPECT_EQ(got.pcapReplayPath, expected.pcapReplayPath);
    EXPECT_EQ(got.replaySpeed, expected.replaySpeed);
    EXPECT_EQ(got.listenPort, expected.listenPort);
    EXPECT_EQ(got.historyDebounceMs, expected.historyDebounceMs);
  }
}
