#pragma once

// Copies one configured RDM device, with its final UID, into the local device record of an
// RDM device table: the record the device's RDM responder answers from.

#include <cstdint>
#include <functional>

#include "ResponderConfig.h"

class RdmDeviceInfoManager;

// A sensor's simulated value at the given elapsed milliseconds.
using SensorValueAt = std::function<int16_t(const ResponderConfig::Sensor&, int64_t elapsedMs)>;

// Under the table's lock. A sensor's present value is its value at time 0 by `sensorValue`
// (when empty: the configured present value); the lowest and highest detected values widen
// to include it. The record's file list and transfer timing are reset to their defaults.
void applyRdmDeviceConfig(RdmDeviceInfoManager& devices, const ResponderConfig::RdmDevice& device,
                          const SensorValueAt& sensorValue = {});
