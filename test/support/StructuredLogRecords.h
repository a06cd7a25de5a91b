#pragma once

// The structured records a CapturedLogLines collected, parsed back from their JSON lines.

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "CapturedLogLines.h"

namespace mx::test {

// The structured records whose message text is `text` (any text when empty), parsed.
inline std::vector<nlohmann::json> structuredRecords(const CapturedLogLines& log,
                                                     const std::string& text = {}) {
  std::vector<nlohmann::json> found;
  for (const auto& record : log.records()) {
    if (!record.structured) continue;
    nlohmann::json line = nlohmann::json::parse(record.message, nullptr, false);
    if (line.is_discarded()) continue;
    if (text.empty() || line.value("message", "") == text) found.push_back(line);
  }
  return found;
}

}  // namespace mx::test
