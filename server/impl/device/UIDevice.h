#pragma once

// One device row as users see it: the API device record plus the members only the server
// keeps. Rows are plain values, and a copy shares nothing. The registry's shared rows are read
// and changed only under the network operation lock; the API and the publishers get copies
// taken under it.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Device.h"
#include "Port.h"
#include "TolvexSummary.h"

class UIDevice : public org::openapitools::server::model::Device {
 public:
  using Port = org::openapitools::server::model::Port;
  using TolvexSummary = org::openapitools::server::model::TolvexSummary;

  // A row with this id, not read-only, and every added member empty.
  explicit UIDevice(std::string id);
  UIDevice(const UIDevice&) = default;
  UIDevice(UIDevice&&) = default;
  UIDevice& operator=(const UIDevice&) = default;
  UIDevice& operator=(UIDevice&&) = default;
  ~UIDevice() override = default;

  // A copy of the first of the device's ports with this index; discoveredPorts are not
  // searched.
  std::optional<Port> findPort(uint16_t portIndex) const;

  bool operator==(const UIDevice&) const = default;

  // The ports as the factory last extracted them; the port resolver reconciles the device's
  // ports against them.
  std::vector<Port> discoveredPorts;
  // Nothing gives it a value; the stale-device removal reads it and the registry empties it.
  std::optional<uint8_t> lastArtNetState;
  // The stable device key of the unified device the row was built from; empty until set.
  std::string stableKey;
  TolvexSummary tolvexSummary;
  bool hasTolvexSummary = false;
  bool problematic = false;
  std::string problemReason;
  // The device was more than one datagram's word (rows from the store were): only such rows
  // are stored, and kept as missing when their device goes.
  bool confirmed = true;
};
