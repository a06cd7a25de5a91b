#pragma once

// Fixture pages and failure records for the Tolvex page tests.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "CapturedLogLines.h"
#include "LogJsonReader.h"
#include "SourceTree.h"
#include "TolvexJsonParser.h"

namespace tolvex::test {

inline std::filesystem::path pagesFolder() {
  return mx::test::sourceTreePath("lib/Tolvex/tolvex/tests/data/pages");
}

// The body of one fixture page; an empty text (and a test failure) when it is missing.
inline std::string page(const std::string& name) {
  std::ifstream in(pagesFolder() / name, std::ios::binary);
  EXPECT_TRUE(in.good()) << "missing fixture page " << name;
  std::ostringstream body;
  body << in.rdbuf();
  return body.str();
}

inline std::vector<std::filesystem::path> allPages() {
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator(pagesFolder())) {
    if (entry.is_regular_file() && entry.path().filename() != "README.md") {
      files.push_back(entry.path());
    }
  }
  std::sort(files.begin(), files.end());
  return files;
}

// One log record as the tests look at it.
struct LoggedFailure {
  bool structured = false;
  OVLogging::Severity severity = OVLogging::Severity::none;
  std::string function;  // the structured record's "fn" without its line, or the plain record's
  std::string event;
  std::string errorMessage;
  std::string message;  // the structured "message", or the plain line's text
};

// The records written since the last call, which are then forgotten.
inline std::vector<LoggedFailure> takeFailures(mx::test::CapturedLogLines& log) {
  std::vector<LoggedFailure> failures;
  for (const OVLogging::Record& record : log.records()) {
    LoggedFailure failure;
    failure.structured = record.structured;
    failure.severity = record.severity;
    if (record.structured) {
      // Read by text search: a node's bytes in the library's parse message need not be
      // valid UTF-8, which a strict JSON parser refuses.
      const std::string fn = OVLogging::jsonStringMember(record.message, "fn");
      failure.function = fn.substr(0, fn.rfind('@'));
      failure.event = OVLogging::jsonStringMember(record.message, "event");
      failure.errorMessage = OVLogging::jsonStringMember(record.message, "error_message");
      failure.message = OVLogging::jsonStringMember(record.message, "message");
    } else {
      failure.function = record.function;
      failure.message = record.message;
    }
    failures.push_back(failure);
  }
  log.take();
  return failures;
}

// Checks that exactly one structured error record of a page operation was written.
inline void expectOnePageFailure(mx::test::CapturedLogLines& log, const std::string& operation,
                                 const std::string& failureMessage, const std::string& errorPart) {
  const std::vector<LoggedFailure> failures = takeFailures(log);
  ASSERT_EQ(failures.size(), 1u) << operation;
  const LoggedFailure& failure = failures.front();
  EXPECT_TRUE(failure.structured) << operation;
  EXPECT_EQ(failure.severity, OVLogging::Severity::error) << operation;
  EXPECT_EQ(failure.function, "tolvex::TolvexJsonParser::" + operation);
  EXPECT_EQ(failure.event, "protocol.tolvex.http_get") << operation;
  EXPECT_EQ(failure.message, failureMessage) << operation;
  EXPECT_NE(failure.errorMessage.find(errorPart), std::string::npos)
      << operation << ": " << failure.errorMessage;
}

inline void expectNoRecords(mx::test::CapturedLogLines& log, const std::string& what) {
  EXPECT_TRUE(takeFailures(log).empty()) << what;
}

// One body and what its page operation must give: the record, or a failure whose error text
// holds `errorPart`.
template <class Result>
struct PageCase {
  const char* what;
  std::string body;
  std::optional<Result> expected;
  std::string errorPart = {};
};

// A record of `Record`'s defaults changed by `change`.
template <class Record, class Change>
Record recordWith(Change change, Record start = Record{}) {
  change(start);
  return start;
}

template <class Result, class Parse>
void expectPages(mx::test::CapturedLogLines& log, const std::string& operation,
                 const std::string& failureMessage, Parse parse,
                 const std::vector<PageCase<Result>>& cases) {
  for (const PageCase<Result>& c : cases) {
    SCOPED_TRACE(c.what);
    const std::optional<Result> result = parse(c.body);
    if (c.expected) {
      ASSERT_TRUE(result.has_value()) << takeFailures(log).size() << " failure records";
      EXPECT_TRUE(*result == *c.expected);
      expectNoRecords(log, c.what);
    } else {
      EXPECT_FALSE(result.has_value());
      expectOnePageFailure(log, operation, failureMessage, c.errorPart);
    }
  }
}

enum class PageShape { Object, Identify, StrictList, LenientList, PortStatus };

// Every page operation, with what a caller can see of its result: whether it gave a value.
struct PageOperation {
  const char* name;
  const char* failureMessage;
  PageShape shape;
  std::function<bool(const std::string&)> parses;
};

template <auto Parse>
bool gaveValue(const std::string& body) {
  return Parse(body).has_value();
}

inline const std::vector<PageOperation>& pageOperations() {
  using P = TolvexJsonParser;
  using S = PageShape;
  static const std::vector<PageOperation> operations = {
      {"parseIndex", "Failed to parse Index JSON", S::Object, gaveValue<&P::parseIndex>},
      {"parseSettings", "Failed to parse Settings JSON", S::Object, gaveValue<&P::parseSettings>},
      {"parseIpConfig", "Failed to parse IpConfig JSON", S::Object, gaveValue<&P::parseIpConfig>},
      {"parseIdentify", "Failed to parse Identify JSON", S::Identify, gaveValue<&P::parseIdentify>},
      {"parseDmxPorts", "Failed to parse DmxPorts JSON", S::StrictList,
       gaveValue<&P::parseDmxPorts>},
      {"parseDmxPortStatus", "Failed to parse DmxPortsGet JSON: ", S::PortStatus,
       gaveValue<&P::parseDmxPortStatus>},
      {"parseDmxInputs", "Failed to parse DmxInputs JSON", S::StrictList,
       gaveValue<&P::parseDmxInputs>},
      {"parseDmxInputsPellow", "Failed to parse Pellow DmxInputs JSON", S::StrictList,
       gaveValue<&P::parseDmxInputsPellow>},
      {"parseDmxMerge", "Failed to parse DmxMerge JSON", S::Object, gaveValue<&P::parseDmxMerge>},
      {"parseOutputPorts", "Failed to parse OutputPorts JSON", S::StrictList,
       gaveValue<&P::parseOutputPorts>},
      {"parseOutputSource", "Failed to parse OutputSource JSON", S::Object,
       gaveValue<&P::parseOutputSource>},
      {"parseRemoteInputs", "Failed to parse RemoteInputs JSON", S::LenientList,
       gaveValue<&P::parseRemoteInputs>},
      {"parseRemoteInputSettings", "Failed to parse RemoteInputsSetting JSON", S::Object,
       gaveValue<&P::parseRemoteInputSettings>},
      {"parseNetworkPorts", "Failed to parse NetworkPorts JSON", S::StrictList,
       gaveValue<&P::parseNetworkPorts>},
      {"parseNetworkPortStatus", "Failed to parse NetworkPortStatus JSON", S::StrictList,
       gaveValue<&P::parseNetworkPortStatus>},
      {"parseNetworkQoS", "Failed to parse QosConfig JSON", S::Object,
       gaveValue<&P::parseNetworkQoS>},
      {"parseNetworkVlans", "Failed to parse VlanConfigs JSON", S::StrictList,
       gaveValue<&P::parseNetworkVlans>},
      {"parseNetworkIgmp", "Failed to parse IgmpConfig JSON", S::Object,
       gaveValue<&P::parseNetworkIgmp>},
      {"parseNetworkIgmpGroups", "Failed to parse IgmpGroups JSON", S::StrictList,
       gaveValue<&P::parseNetworkIgmpGroups>},
      {"parseCues", "Failed to parse Cues JSON", S::LenientList, gaveValue<&P::parseCues>},
      {"parseCueSettings", "Failed to parse CuesSetting JSON", S::Object,
       gaveValue<&P::parseCueSettings>},
      {"parseCueStatus", "Failed to parse CuesStatus JSON", S::Object,
       gaveValue<&P::parseCueStatus>},
      {"parseEmergencyCue", "Failed to parse EmergencyCue JSON", S::Object,
       gaveValue<&P::parseEmergencyCue>},
      {"parseTolvexPresets", "Failed to parse Presets JSON", S::LenientList,
       gaveValue<&P::parseTolvexPresets>},
      {"parseUserPresets", "Failed to parse UserPresets JSON", S::LenientList,
       gaveValue<&P::parseUserPresets>},
  };
  return operations;
}

// Checks the one failure record of `operation` (the plain line for the DMX port status page).
inline void expectOperationFailure(mx::test::CapturedLogLines& log, const PageOperation& operation,
                                   const std::string& errorPart) {
  if (operation.shape != PageShape::PortStatus) {
    expectOnePageFailure(log, operation.name, operation.failureMessage, errorPart);
    return;
  }
  const std::vector<LoggedFailure> failures = takeFailures(log);
  ASSERT_EQ(failures.size(), 1u);
  const LoggedFailure& line = failures.front();
  EXPECT_FALSE(line.structured);
  EXPECT_EQ(line.severity, OVLogging::Severity::error);
  EXPECT_EQ(line.function, "tolvex::TolvexJsonParser::parseDmxPortStatus");
  EXPECT_EQ(line.message.rfind(operation.failureMessage, 0), 0u) << line.message;
  EXPECT_NE(line.message.find(errorPart), std::string::npos) << line.message;
}

}  // namespace tolvex::test
