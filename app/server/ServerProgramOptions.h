#pragma once

// The server program's command line and configuration file, turned into the start-up
// options of ServerBootstrap. Every setting follows one precedence: an explicit switch, then
// its negating switch, then a configuration key, then the built-in default; value options go
// option, configuration key, default.

#include <boost/program_options/options_description.hpp>
#include <boost/program_options/variables_map.hpp>
#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "ServerBootstrapOptions.h"

class OVConfig;

inline constexpr uint16_t kServerDefaultListenPort = 3080;
inline constexpr size_t kMaxSessionIdLength = 64;
inline constexpr const char* kServerConfigFileName = "marlix.json";

boost::program_options::options_description buildServerOptions();

// Parses, stores and notifies. On a command-line error writes the error and the option
// description to `err` and stores 1; after `help` writes the description to `out` and
// stores 0; in both cases returns nothing.
std::optional<boost::program_options::variables_map> parseCommandLine(
    int argc, const char* const argv[], const boost::program_options::options_description& desc,
    int& exitCode, std::ostream& out, std::ostream& err);

// The session id names log files, so only letters, digits, '.', '_' and '-' pass, at most 64
// of them; empty lets the log session make its own.
bool isValidSessionId(std::string_view sessionId);

// `config` unchanged when given, else "marlix.json" beside the program.
std::filesystem::path readConfigPathOption(const boost::program_options::variables_map& vm);

// The value at a dotted key, or null. An empty key names the whole tree, a trailing dot is
// ignored and an empty segment names the member "".
nlohmann::json findConfigValue(const nlohmann::json& tree, std::string_view key);

// Each reads a snapshot of the configuration; a missing key or another JSON type gives the
// default.
int32_t readConfigInt(const OVConfig& config, std::string_view key, int32_t defaultValue);
double readConfigDouble(const OVConfig& config, std::string_view key, double defaultValue);
std::string readConfigString(const OVConfig& config, std::string_view key,
                             std::string defaultValue);
bool readConfigBool(const OVConfig& config, std::string_view key, bool defaultValue);
int32_t readOptionOrConfigInt(const boost::program_options::variables_map& vm,
                              const std::string& option, std::string_view key, int32_t defaultValue,
                              const OVConfig& config);

// Every field but `configPath`.
ServerBootstrapOptions resolveServerOptions(const boost::program_options::variables_map& vm,
                                            const OVConfig& config);

// True when the program may go on: no replay file, or a readable regular file with a speed
// above 0 (the summary then goes to `out`; the refusal goes to `err`).
bool validatePcapReplayOptions(const ServerBootstrapOptions& options, std::ostream& out,
                               std::ostream& err);
