#pragma once

// Bodies of the form POSTs that change a Tolvex node: ordered name/value texts, sent as they
// stand (the HTTP client encodes them for the wire). Every list built here ends with
// "EndFlag" = "1", which the node takes as the end of the form.

#include <cstddef>
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "IHttpClient.h"
#include "TolvexCueRecords.h"
#include "TolvexDeviceRecords.h"
#include "TolvexDmxRecords.h"
#include "TolvexNetworkRecords.h"

namespace tolvex {

using FormFields = IHttpClient::FormFields;

// A record through its JSON writer: one pair per member in the object's sorted order, then
// "EndFlag". Texts go unchanged, whole numbers as signed 32-bit decimals, other numbers as
// printf's "%f"; members of any other kind give no pair. Instantiated for the twelve records
// that a node takes this way (cues, DMX inputs, merge, ports, emergency cue, IGMP, switch
// ports, QoS, VLANs, output ports and source, remote input settings).
template <class Record>
FormFields toFormFields(const Record& record);

// The generic walk over an object already written; public for writers of other values.
FormFields formFieldsOfObject(const nlohmann::json& object);

// Addresses zero-filled, an empty gateway as 000.000.000.000, "addressmode" 0 (DHCP) or 3.
FormFields ipConfigFormFields(const IpConfig& config);
FormFields remoteInputFormFields(const RemoteInput& input);
// The PIN fields only for the Pellow model.
FormFields settingsFormFields(const DeviceSettings& settings);

// Four dotted parts of one to three digits, each at most 255, printed three wide with
// leading zeros; any other text comes back unchanged.
std::string zeroPadIpv4(const std::string& address);

// Removes every pair named `name`; returns how many went.
size_t removeFormFields(FormFields& fields, std::string_view name);
void insertFormFieldAtFront(FormFields& fields, std::string name, std::string value);

struct EnumOption {
  int32_t value;
  std::string label;
};

struct EnumFieldOptions {
  std::string name;
  std::vector<EnumOption> options;  // values 0, 1, 2, ... in order
};

// The 21 enumerated device fields with their labels; built once, then read-only.
const std::vector<EnumFieldOptions>& enumOptionTable();
// The table as {"name": [{"label": ..., "value": ...}, ...], ...} for the browser client.
nlohmann::json enumCatalog();

}  // namespace tolvex
