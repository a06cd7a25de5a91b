#pragma once

// The server program's edge cases, one table run twice: against the built program (exit
// code and both streams) and against parseCommandLine, resolveServerOptions and the replay
// check in-process.
//
// In arguments, configuration texts and expected texts, "{dir}" stands for the case's own
// folder, "{config}" for the configuration file written there and "{capture}" for a replay
// file written there.

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "ServerBootstrapOptions.h"

namespace mx::test {

inline constexpr uint16_t kDefaultCasePort = 3080;

struct ServerEdgeCase {
  std::string name;
  std::vector<std::string> args;
  // The configuration file's text, written as {config}; nothing: no file.
  std::optional<std::string> config;
  // True when the program gets as far as serving (it is then ended with SIGTERM and exits
  // with 0); false when it stops by itself with `exitCode`.
  bool serves = false;
  int exitCode = 0;
  std::vector<std::string> outHas;
  std::vector<std::string> errHas;
  std::vector<std::string> outLacks;
  // The options the program runs with, from the defaults (port 3080); set on serving rows.
  std::function<void(ServerBootstrapOptions&)> options;
  // The program is given a free port unless the row names one; a row that keeps the
  // default port runs in a network namespace of its own.
  bool ownNamespace = false;
};

inline std::string expandCaseText(std::string text, const std::string& dir) {
  const std::pair<std::string, std::string> names[] = {
      {"{dir}", dir}, {"{config}", dir + "/marlix.json"}, {"{capture}", dir + "/capture.pcap"}};
  for (const auto& [name, value] : names)
    for (size_t at; (at = text.find(name)) != std::string::npos;)
      text.replace(at, name.size(), value);
  return text;
}

// The row's expected texts in (and absent from) what the program wrote.
inline void expectCaseStreams(const ServerEdgeCase& c, const std::string& dir,
                              const std::string& out, const std::string& err) {
  for (const std::string& text : c.outHas)
    EXPECT_NE(out.find(expandCaseText(text, dir)), std::string::npos) << out;
  for (const std::string& text : c.errHas)
    EXPECT_NE(err.find(expandCaseText(text, dir)), std::string::npos) << err;
  for (const std::string& text : c.outLacks)
    EXPECT_EQ(out.find(expandCaseText(text, dir)), std::string::npos) << out;
}

// A row that ends by itself with `exitCode`.
inline ServerEdgeCase stopsWith(std::string name, std::vector<std::string> args,
                                std::optional<std::string> config, int exitCode,
                                std::vector<std::string> outHas, std::vector<std::string> errHas,
                                std::vector<std::string> outLacks = {}) {
  ServerEdgeCase c;
  c.name = std::move(name);
  c.args = std::move(args);
  c.config = std::move(config);
  c.exitCode = exitCode;
  c.outHas = std::move(outHas);
  c.errHas = std::move(errHas);
  c.outLacks = std::move(outLacks);
  return c;
}

// A row that serves with the options `adjust` makes of the defaults.
inline ServerEdgeCase serves(std::string name, std::vector<std::string> args,
                             std::optional<std::string> config, std::vector<std::string> outHas,
                             std::vector<std::string> outLacks,
                             std::function<void(ServerBootstrapOptions&)> adjust,
                             bool ownNamespace = false) {
  ServerEdgeCase c;
  c.name = std::move(name);
  c.args = std::move(args);
  c.config = std::move(config);
  c.serves = true;
  c.outHas = std::move(outHas);
  c.outLacks = std::move(outLacks);
  c.options = std::move(adjust);
  c.ownNamespace = ownNamespace;
  return c;
}

// clang-format off
inline std::vector<ServerEdgeCase> serverEdgeCases() {
  const std::string usage = "Command line argument error: ";
  const std::string notFound = "Error: PCAP replay file not found or not readable: ";
  const std::string hint = "Please check the file path and permissions.\n";
  const std::string help = "Marlix Server Options";
  auto same = [](ServerBootstrapOptions&) {};
  return {
      stopsWith("help alone", {"--help"}, std::nullopt, 0,
                {help, "(default: 3080)"}, {},
                {"No valid configuration"}),
      stopsWith("short help", {"-h"}, std::nullopt, 0, {help}, {}),
      stopsWith("help with a port that is no number", {"--help", "--listen-port", "abc"},
                std::nullopt, 1, {}, {usage, help}, {help}),
      stopsWith("port above 65535", {"--listen-port", "65536"}, std::nullopt, 1, {}, {usage}),
      stopsWith("unknown option", {"--no-such-option"}, std::nullopt, 1, {}, {usage}),
      stopsWith("session id with a path", {"--sessionId", "../x"}, std::nullopt, 1, {},
                {usage, "--sessionId"}),
      stopsWith("session id of 65 characters", {"--sessionId", std::string(65, 'a')},
                std::nullopt, 1, {}, {usage}),
      stopsWith("replay file missing",
                {"--config", "{config}", "--pcap-replay", "{dir}/missing.pcap"}, "{}", 1, {},
                {notFound + "{dir}/missing.pcap\n" + hint}, {"PCAP replay mode enabled"}),
      stopsWith("replay path is a folder", {"--config", "{config}", "--pcap-replay", "{dir}"},
                "{}", 1, {}, {notFound + "{dir}\n" + hint}),
      stopsWith("replay speed 0 with a file",
                {"--config", "{config}", "--pcap-replay", "{capture}", "--replay-speed", "0"},
                "{}", 1, {}, {"Error: Replay speed must be greater than 0. Got: 0\n"}),
      stopsWith("replay file from the configuration, missing", {"--config", "{config}"},
                R"({"server": {"pcap_replay": "{dir}/gone.pcap"}})", 1, {},
                {notFound + "{dir}/gone.pcap\n"}),
      serves("empty pcap-replay option overrides the configured file",
             {"--config", "{config}", "--pcap-replay", ""},
             R"({"server": {"pcap_replay": "{dir}/gone.pcap"}})", {}, {"PCAP replay"}, same),
      serves("replay speed 0 without a file", {"--config", "{config}", "--replay-speed", "0"},
             "{}", {}, {"PCAP replay"}, [](ServerBootstrapOptions& o) { o.replaySpeed = 0; }),
      serves("empty config option", {"--config", ""}, std::nullopt,
             {"No configuration file specified. Using default values.\n"}, {}, same),
      serves("config file missing", {"--config", "{dir}/none.json"}, std::nullopt,
             {"No valid configuration file at {dir}/none.json. Using default values.\n"}, {},
             same),
      serves("console log off from the file, the records stay off standard output",
             {"--config", "{config}", "--sessionId", "quiet-1"},
             R"({"server": {"console_log": false, "sentry": "true"}})", {}, {"Goodbye"},
             [](ServerBootstrapOptions& o) {
               o.consoleLogEnabled = false;
               o.sessionId = "quiet-1";
             }),
      serves("console log switch over the file", {"--config", "{config}", "--console-log"},
             R"({"server": {"console_log": false}})", {"Goodbye"}, {}, same),
      serves("port 0 listens on 3080", {"--config", "{config}", "--listen-port", "0"}, "{}", {},
             {}, [](ServerBootstrapOptions& o) { o.listenPort = 0; }, /*ownNamespace=*/true),
  };
}
// clang-format on

}  // namespace mx::test
