#pragma once

// Requests and log readers shared by the sender tests.

#include <array>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "CapturedLogLines.h"
#include "RdmFrame.h"
#include "StructuredLogRecords.h"

namespace senders_test {

const RdmUid kController(0x7ff0, 0x00000001);

// A whole GET (or SET) request for `uid`, start code to checksum.
inline std::vector<uint8_t> rdmRequest(const RdmUid& uid, uint8_t transaction,
                                       uint16_t pid = rdm::DEVICE_LABEL,
                                       uint8_t commandClass = rdm::GET_COMMAND,
                                       std::vector<uint8_t> data = {}) {
  std::array<uint8_t, rdm::RDM_FRAME_SIZE> buffer{};
  const std::span<uint8_t> written = writeRdmRequest(
      buffer, {uid, kController, transaction, 0, commandClass, pid, std::span(data)});
  return {written.begin(), written.end()};
}

// The structured records whose message is `text`, parsed.
inline std::vector<nlohmann::json> recordsWith(const mx::test::CapturedLogLines& log,
                                               const std::string& text) {
  return mx::test::structuredRecords(log, text);
}

// A member of a parsed record ("metadata.key" for a metadata pair), or "<none>".
inline std::string member(const nlohmann::json& record, const std::string& key) {
  const nlohmann::json* value = &record;
  const bool inMetadata = key.rfind("metadata.", 0) == 0;
  if (inMetadata) {
    if (!record.contains("metadata")) return "<none>";
    value = &record["metadata"];
  }
  const std::string name = inMetadata ? key.substr(9) : key;
  if (!value->contains(name)) return "<none>";
  const auto& found = (*value)[name];
  return found.is_string() ? found.get<std::string>() : found.dump();
}

// The plain records' texts.
inline std::vector<std::string> plainTexts(const mx::test::CapturedLogLines& log) {
  std::vector<std::string> texts;
  for (const auto& record : log.records())
    if (!record.structured) texts.push_back(record.message);
  return texts;
}

}  // namespace senders_test
