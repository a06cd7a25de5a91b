#include "UIDeviceJson.h"

#include <array>
#include <nlohmann/json.hpp>
#include <string_view>

#include "ModelSupport.h"

namespace model = org::openapitools::server::model;

namespace {

// Shown in the device's detail view only, never in stored or summary rows.
constexpr std::array<std::string_view, 14> kDetailKeys = {
    "slots",       "rdmDeviceMap",       "subDeviceCount",      "sensorCount",
    "sensors",     "availableLanguages", "bootSoftwareVersion", "factoryDefaults",
    "deviceHours", "lampHours",          "lampStrikes",         "lampState",
    "lampOnMode",  "devicePowerCycles"};

char lowerHexDigit(char c) { return c >= 'A' && c <= 'F' ? static_cast<char>(c - 'A' + 'a') : c; }

bool isHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

}  // namespace

std::optional<std::string> stableDeviceKey(const UIDevice& row) {
  if (!row.stableKey.empty()) return row.stableKey;
  const std::string rdmUid = row.getRdmUid();
  if (!rdmUid.empty()) return "rdm:" + rdmUid;
  std::string digits;
  for (char c : row.getMacAddress()) {
    if (isHexDigit(c)) digits += lowerHexDigit(c);
  }
  if (!digits.empty()) return "mac:" + digits;
  return std::nullopt;
}

nlohmann::json uiDeviceToJson(const UIDevice& row) {
  nlohmann::json out;
  to_json(out, static_cast<const model::Device&>(row));
  out["stableId"] = row.stableKey;
  out["problematic"] = row.problematic;
  if (!row.problemReason.empty()) out["problemReason"] = row.problemReason;
  if (row.hasTolvexSummary) {
    to_json(out["tolvexInfo"], row.tolvexSummary);
  } else {
    out.erase("tolvexInfo");
  }
  for (std::string_view key : kDetailKeys) out.erase(std::string(key));
  return out;
}

UIDevice uiDeviceFromJson(const nlohmann::json& stored) {
  UIDevice row("");
  from_json(stored, static_cast<model::Device&>(row));
  // The stored "tolvexInfo" is the summary, not the node's information block.
  row.setTolvexInfo(model::TolvexInfo());
  row.unsetTolvexInfo();
  if (model::support::readOptional(stored, "tolvexInfo", row.tolvexSummary)) {
    row.hasTolvexSummary = true;
  }
  model::support::readOptional(stored, "stableId", row.stableKey);
  model::support::readOptional(stored, "problematic", row.problematic);
  model::support::readOptional(stored, "problemReason", row.problemReason);
  return row;
}
