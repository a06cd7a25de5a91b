#pragma once

// The structured records of one event that a CapturedLogLines collected, with their level,
// for the tests of the controller core.

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "CapturedLogLines.h"

namespace controller_test {

struct EventRecord {
  OVLogging::Severity severity;
  nlohmann::ordered_json line;
  std::string text;

  // A metadata field as text, "<none>" when absent.
  std::string field(const std::string& key) const {
    if (!line.contains("metadata") || !line["metadata"].contains(key)) return "<none>";
    const auto& value = line["metadata"][key];
    return value.is_string() ? value.get<std::string>() : value.dump();
  }
  // The metadata keys in the order the record wrote them.
  std::vector<std::string> keys() const {
    std::vector<std::string> names;
    if (line.contains("metadata")) {
      for (const auto& [name, value] : line["metadata"].items()) names.push_back(name);
    }
    return names;
  }
};

inline std::vector<EventRecord> eventRecords(const mx::test::CapturedLogLines& log,
                                             const std::string& event) {
  std::vector<EventRecord> found;
  for (const auto& record : log.records()) {
    if (!record.structured) continue;
    auto line = nlohmann::ordered_json::parse(record.message, nullptr, false);
    if (line.is_discarded() || line.value("event", "") != event) continue;
    found.push_back({record.severity, std::move(line), record.message});
  }
  return found;
}

}  // namespace controller_test
