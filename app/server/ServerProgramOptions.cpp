/*
 * Turns the command line and the JSON configuration into one filled ServerBootstrapOptions.
 * buildServerOptions declares the options, parseCommandLine applies them to argv, and the
 * resulting map yields the configuration path. Once the caller has loaded that file,
 * resolveServerOptions merges map and configuration, and validatePcapReplayOptions checks the
 * merged replay settings, since the replay path may itself come from the configuration. Option
 * names are plain strings repeated at declaration and lookup, and each as<T>() must name the
 * declared type, or it throws.
 */
#include "ServerProgramOptions.h"

#include <boost/program_options/errors.hpp>
#include <boost/program_options/parsers.hpp>
#include <boost/program_options/value_semantic.hpp>
#include <cmath>
#include <fstream>
#include <nlohmann/json.hpp>
#include <ostream>
#include <system_error>

#include "DottedKey.h"
#include "ListenPortOption.h"
#include "OVConfig.h"
#include "platform/ExecutableDirectory.h"

namespace po = boost::program_options;

namespace {

// A snapshot of the whole tree, then the lookup; a JSON library error counts as absent.
nlohmann::json snapshotValue(const OVConfig& config, std::string_view key) {
  try {
    return findConfigValue(config.toJson(), key);
  } catch (const nlohmann::json::exception&) {
    // Null fails the type check in each typed reader, so a JSON error ends in the caller's
    // default.
    return nlohmann::json();
  }
}

// Both names must be declared with bool_switch: it stores false when the switch is not given, so
// as<bool>() works without a count() check. With both switches given, `on` wins because it is
// tested first.
bool resolveSwitch(const po::variables_map& vm, const char* on, const char* off,
                   const OVConfig& config, std::string_view key, bool defaultValue) {
  if (vm[on].as<bool>()) return true;
  if (vm[off].as<bool>()) return false;
  return readConfigBool(config, key, defaultValue);
}

}  // namespace

po::options_description buildServerOptions() {
  po::options_description desc("Marlix Server Options",
                               po::options_description::m_default_line_length,
                               po::options_description::m_default_line_length / 2);
  // A local string is enough for the help text, because the option description keeps its own copy.
  const std::string portHelp = "TCP port for the HTTP/WebSocket listener (default: " +
                               std::to_string(kServerDefaultListenPort) + ")";
  // Value options carry no default_value here; their defaults appear only as help text and are
  // applied in resolveServerOptions. A default_value would make count() nonzero on each run, and
  // the configuration keys would never be reached. A changed default must therefore be edited in
  // both places.
  desc.add_options()("help,h", "Show help message")("sentry", po::bool_switch(),
                                                    "Enable Sentry crash reporting and telemetry")(
      "no-sentry", po::bool_switch(), "Disable Sentry")("console-log", po::bool_switch(),
                                                        "Enable console logging output to stdout")(
      "no-console-log", po::bool_switch(), "Disable console logging")(
      "sessionId", po::value<std::string>(), "Set custom session ID")(
      "config", po::value<std::string>(), "Path to JSON configuration file")(
      "listen-ip", po::value<std::string>(),
      "IP address for the HTTP/WebSocket listener (default: 127.0.0.1)")(
      "listen-port", po::value<mx::ListenPort>(), portHelp.c_str())(
      "pcap-replay", po::value<std::string>(), "Enable PCAP replay mode with specified .pcap file")(
      "replay-speed", po::value<double>(),
      "Set replay speed multiplier (default: 1.0 = real-time)")(
      "history-debounce-ms", po::value<int32_t>(),
      "Monitoring-history debounce window in milliseconds (default: 10000)")(
      "history-retention-days", po::value<int32_t>(),
      "Monitoring-history retention window in days (default: 30)")(
      "parent-pid", po::value<int64_t>(),
      "Shut down when the process with this PID disappears (set by the desktop app)");
  return desc;
}

bool isValidSessionId(std::string_view sessionId) {
  if (sessionId.size() > kMaxSessionIdLength) return false;
  for (char c : sessionId) {
    // Explicit ranges keep the test independent of the locale and refuse bytes outside ASCII.
    // "../x" fails at the '/'.
    bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                   c == '.' || c == '_' || c == '-';
    if (!allowed) return false;
  }
  return true;
}

// `exitCode` is left untouched on success, so the caller may use it only when nothing is returned.
std::optional<po::variables_map> parseCommandLine(int argc, const char* const argv[],
                                                  const po::options_description& desc,
                                                  int& exitCode, std::ostream& out,
                                                  std::ostream& err) {
  po::variables_map vm;
  try {
    po::store(po::parse_command_line(argc, argv, desc), vm);
    po::notify(vm);
    // Thrown inside the try so that a bad session id takes the same path as the library's own
    // errors: message, usage text, exit code 1.
    if (vm.count("sessionId") && !isValidSessionId(vm["sessionId"].as<std::string>()))
      throw po::validation_error(po::validation_error::invalid_option_value, "sessionId",
                                 vm["sessionId"].as<std::string>());
  } catch (const po::error& e) {
    err << "Command line argument error: " << e.what() << "\n" << desc << "\n";
    exitCode = 1;
    return std::nullopt;
  }
  // Reached only after a clean parse, so "--help --listen-port abc" ends with 1 and the usage on
  // `err`, not with 0.
  if (vm.count("help")) {
    out << desc << "\n";
    exitCode = 0;
    return std::nullopt;
  }
  return vm;
}

std::filesystem::path readConfigPathOption(const po::variables_map& vm) {
  // An empty argument gives an empty path, which the caller takes as "no configuration file"
  // instead of falling back to the default name.
  if (vm.count("config")) return std::filesystem::path(vm["config"].as<std::string>());
  return executableDirectory() / kServerConfigFileName;
}

nlohmann::json findConfigValue(const nlohmann::json& tree, std::string_view key) {
  // Tested before the key, so a null tree gives null even for the empty key.
  if (tree.is_null()) return nullptr;
  if (key.empty()) return tree;
  // back() needs a non-empty key, which the check above ensures. Just one dot goes: "a.." becomes
  // "a.".
  if (key.back() == '.') key.remove_suffix(1);
  const nlohmann::json* value = mx::core::findDottedKey(tree, key);
  // Copies the value out, because the pointer leads into `tree`, which in snapshotValue is a
  // temporary.
  return value != nullptr ? *value : nlohmann::json();
}

// A number written with a fraction, such as 10.0, is not an integer to the JSON library and gives
// the default. 4294967301 (2^32 + 5) gives 5, and 3000000000 gives -1294967296.
int32_t readConfigInt(const OVConfig& config, std::string_view key, int32_t defaultValue) {
  nlohmann::json value = snapshotValue(config, key);
  // Only the low 32 bits count, also for values beyond the 32-bit range.
  if (value.is_number_unsigned())
    return static_cast<int32_t>(static_cast<uint32_t>(value.get<uint64_t>()));
  // Also true for unsigned values, which is why those are handled first. Negative numbers arrive
  // here: -1 becomes 4294967295 as uint32_t and -1 again as int32_t.
  if (value.is_number_integer())
    return static_cast<int32_t>(static_cast<uint32_t>(value.get<int64_t>()));
  return defaultValue;
}

double readConfigDouble(const OVConfig& config, std::string_view key, double defaultValue) {
  nlohmann::json value = snapshotValue(config, key);
  // Integers count as numbers too, so a replay speed of 2 reads as 2.0.
  return value.is_number() ? value.get<double>() : defaultValue;
}

std::string readConfigString(const OVConfig& config, std::string_view key,
                             std::string defaultValue) {
  nlohmann::json value = snapshotValue(config, key);
  return value.is_string() ? value.get<std::string>() : defaultValue;
}

bool readConfigBool(const OVConfig& config, std::string_view key, bool defaultValue) {
  nlohmann::json value = snapshotValue(config, key);
  // No conversion from text or numbers: "true" in quotes or 1 gives the default.
  return value.is_boolean() ? value.get<bool>() : defaultValue;
}

int32_t readOptionOrConfigInt(const po::variables_map& vm, const std::string& option,
                              std::string_view key, int32_t defaultValue, const OVConfig& config) {
  // `option` must be declared as po::value<int32_t>. When it is given, the configuration is not
  // read at all.
  if (vm.count(option)) return vm[option].as<int32_t>();
  return readConfigInt(config, key, defaultValue);
}

ServerBootstrapOptions resolveServerOptions(const po::variables_map& vm, const OVConfig& config) {
  ServerBootstrapOptions options;
  options.sentryEnabled = resolveSwitch(vm, "sentry", "no-sentry", config, "server.sentry", false);
  options.consoleLogEnabled =
      resolveSwitch(vm, "console-log", "no-console-log", config, "server.console_log", true);
  // Session id, parent PID, listen address and port come from the command line or the default; no
  // configuration key is consulted for them.
  options.sessionId = vm.count("sessionId") ? vm["sessionId"].as<std::string>() : std::string();
  options.parentPid = vm.count("parent-pid") ? vm["parent-pid"].as<int64_t>() : 0;
  // Presence decides, not content: an explicit empty path overrides the configured file and so
  // turns replay off.
  options.pcapReplayPath = vm.count("pcap-replay")
                               ? vm["pcap-replay"].as<std::string>()
                               : readConfigString(config, "server.pcap_replay", std::string());
  options.replaySpeed = vm.count("replay-speed")
                            ? vm["replay-speed"].as<double>()
                            : readConfigDouble(config, "server.replay_speed", 1.0);
  options.listenIp = vm.count("listen-ip") ? vm["listen-ip"].as<std::string>() : "127.0.0.1";
  // An explicit 0 is passed on as 0; the default fills in only for an absent option.
  options.listenPort =
      vm.count("listen-port") ? vm["listen-port"].as<mx::ListenPort>().value
                               : kServerDefaultListenPort;
  options.historyDebounceMs =
      readOptionOrConfigInt(vm, "history-debounce-ms", "history.debounce_ms", 10000, config);
  options.historyRetentionDays =
      readOptionOrConfigInt(vm, "history-retention-days", "history.retention_days", 30, config);
  options.firmwareCatalogPath.clear();
  return options;
}

bool validatePcapReplayOptions(const ServerBootstrapOptions& options, std::ostream& out,
                               std::ostream& err) {
  const std::string& path = options.pcapReplayPath;
  // Without a replay file the speed is not looked at, so a speed of 0 passes here.
  if (path.empty()) return true;
  // A folder opens for reading on Linux but cannot be replayed, so it is refused here too.
  std::error_code ec;
  std::ifstream file;
  // The error_code overload reports a failed status query as false instead of throwing. The stream
  // then stays closed, and the test below covers missing, irregular and unreadable paths alike.
  if (std::filesystem::is_regular_file(path, ec)) file.open(path, std::ios::binary);
  if (!file.is_open()) {
    err << "Error: PCAP replay file not found or not readable: " << path << "\n"
        << "Please check the file path and permissions.\n";
    return false;
  }
  // Written as a negated comparison so that NaN, for which each ordering test is false, is refused
  // along with 0 and negative speeds.
  if (!(options.replaySpeed > 0)) {
    err << "Error: Replay speed must be greater than 0. Got: " << options.replaySpeed << "\n";
    return false;
  }
  out << "PCAP replay mode enabled:\n  File: " << path << "\n  Speed: " << options.replaySpeed
      << "x\n";
  return true;
}
