#pragma once

// The E1.20 values of an RDM responder as the client shows them: one Sensor per sensor, and
// the text lists of its product details and languages. Pure functions over copied values.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "Sensor.h"
#include "SensorDefinition.h"

namespace UIDeviceFactory {

// The sensor's definition and last reading, scaled by its unit prefix, with the names of its
// codes and "warning" while the reading lies outside the normal range. The sensor detail
// views use this one too.
org::openapitools::server::model::Sensor makeSensor(uint8_t sensorNumber,
                                                    const SensorDefinition& sensor);

// One text per code, in order, duplicates kept.
std::vector<std::string> productDetailNames(std::span<const uint16_t> codes);

// One two-letter text per LANGUAGE_CAPABILITIES word (first character in the low byte), cut
// where the bytes stop being text.
std::vector<std::string> languageCodeTexts(std::span<const uint16_t> words);

}  // namespace UIDeviceFactory
