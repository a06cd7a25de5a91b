#pragma once

// The stored and summary form of a device row, the row read back from it, and the row's stable
// key. The API's network core forwards to these.

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>

#include "UIDevice.h"

// The row's stableKey when not empty; else "rdm:" + its rdmUid when that is not empty; else
// "mac:" + the hex digits of its macAddress in lower case (every other character dropped) when
// it has any; else nothing. The "rdm:" fallback keeps the row's own UID text ("rdm:7ff0:12c"),
// which never equals a computed key, so rows read from the store must bring their stableKey.
std::optional<std::string> stableDeviceKey(const UIDevice& row);

// The device record's JSON, with "stableId" (the stableKey), "problematic", "problemReason"
// (when not empty) and "tolvexInfo" holding the Tolvex summary when the row has one (removed
// otherwise), and without the detail keys.
nlohmann::json uiDeviceToJson(const UIDevice& row);

// A row from that form: the device record, then stableKey from "stableId", problematic,
// problemReason and the Tolvex summary from "tolvexInfo" when present. Throws the model
// readers' errors.
UIDevice uiDeviceFromJson(const nlohmann::json& stored);
