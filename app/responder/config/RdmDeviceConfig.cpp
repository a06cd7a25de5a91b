// The RDM parts of the responder configuration: downstream device entries, personalities,
// product details, disabled parameters and sensors with their simulation.

#include <algorithm>
#include <nlohmann/json.hpp>
#include <set>

#include "ConfigValueReaders.h"
#include "RdmConfigNames.h"
#include "RdmUidModes.h"
#include "ResponderConfig.h"

namespace {

// Each id takes two bytes, so 115 of them fill 230 of the 231 bytes an RDM message has for
// parameter data.
constexpr size_t kMaxProductDetails = 115;  // what one PRODUCT_DETAIL_ID_LIST answer carries
constexpr size_t kMaxSensors = 32;
// Compared with std::string::size(), so it counts bytes; a non-ASCII character in UTF-8 uses up
// more than one.
constexpr size_t kMaxSensorDescription = 32;

}  // namespace

// Gathers the names in a set, so the result is sorted and free of repeats: SENSOR_VALUE,
// DEVICE_LABEL, SENSOR_VALUE becomes DEVICE_LABEL, SENSOR_VALUE. One bad entry rejects the whole
// list, while an empty array is valid and gives an empty list.
std::optional<std::vector<std::string>> ResponderConfig::parseDisabledPids(
    const nlohmann::json& value, std::ostream& errors) {
  if (!value.is_array()) {
    errors << "disabled_pids must be an array of PID names\n";
    return std::nullopt;
  }
  std::set<std::string> names;
  for (const nlohmann::json& entry : value) {
    if (!entry.is_string()) {
      errors << "disabled_pids entries must be strings\n";
      return std::nullopt;
    }
    const RdmPidName* pid = findRdmPidName(normalizeNameUpper(entry.get<std::string>()));
    // Two cases share this message: a name the table lacks, and a known one whose row forbids
    // disabling, such as FACTORY_DEFAULTS.
    if (pid == nullptr || !pid->mayBeDisabled) {
      errors << "Unknown or non-toggleable PID in disabled_pids: " << entry.get<std::string>()
             << "\n";
      return std::nullopt;
    }
    // Stores the table's spelling instead of the configured one, so differently written forms of
    // one name collapse in the set.
    names.emplace(pid->name);
  }
  return std::vector<std::string>(names.begin(), names.end());
}

// Keeps the entries in array order. The length must equal the count exactly: with a count of 3, an
// array of two is refused and not filled up with defaults.
std::optional<std::vector<ResponderConfig::RdmPersonality>> ResponderConfig::parsePersonalities(
    const nlohmann::json& value, uint8_t personalityCount, std::ostream& errors) {
  if (!value.is_array()) {
    errors << "Invalid RDM personalities (expected array)\n";
    return std::nullopt;
  }
  if (value.size() != personalityCount) {
    errors << "RDM personalities length must match personality_count\n";
    return std::nullopt;
  }
  std::vector<RdmPersonality> personalities;
  for (const nlohmann::json& entry : value) {
    if (!entry.is_object()) {
      errors << "Invalid RDM personality entry (expected object)\n";
      return std::nullopt;
    }
    // The fallbacks are 0 and an empty label; the device's own footprint is not used for an entry
    // that omits its footprint.
    personalities.push_back(
        {uint16_t(memberUInt32(entry, "dmx_footprint", 0)), memberString(entry, "label", "")});
  }
  return personalities;
}

// Gives every personality the same footprint: count 2 and footprint 16 produce "Personality 1" and
// "Personality 2" with 16 slots each.
std::vector<ResponderConfig::RdmPersonality> ResponderConfig::defaultPersonalities(
    uint8_t count, uint16_t footprint) {
  std::vector<RdmPersonality> personalities;
  // The counter is wider than count on purpose: a uint8_t would wrap from 255 to 0, and with a
  // count of 255 the loop would never end.
  for (unsigned number = 1; number <= count; ++number) {
    personalities.push_back({footprint, "Personality " + std::to_string(number)});
  }
  return personalities;
}

// Ids stay in the order of the array and repeated ids are kept. The limit is checked after the
// entries, so a list that is both malformed and too long is reported for its bad entry.
std::optional<std::vector<uint16_t>> ResponderConfig::parseProductDetails(
    const nlohmann::json& value, std::ostream& errors) {
  if (!value.is_array()) {
    errors << "Invalid RDM product_details (expected array of E1.20 product detail ids)\n";
    return std::nullopt;
  }
  std::vector<uint16_t> ids;
  for (const nlohmann::json& entry : value) {
    const std::optional<uint32_t> id = unsignedIntegerUpTo(entry, 0xFFFF);
    if (!id) {
      errors << "Invalid RDM product_details entry (expected 0..65535)\n";
      return std::nullopt;
    }
    ids.push_back(uint16_t(*id));
  }
  if (ids.size() > kMaxProductDetails) {
    errors << "Too many RDM product_details (max " << kMaxProductDetails << ")\n";
    return std::nullopt;
  }
  return ids;
}

// Each sensor starts from the defaults of Sensor, takes over the members its entry gives, and gets
// its simulation last. The first fault ends the whole call, so the caller never receives part of a
// list. An empty array is valid and gives an empty list.
std::optional<std::vector<ResponderConfig::Sensor>> ResponderConfig::parseSensors(
    const nlohmann::json& value, std::ostream& errors) {
  if (!value.is_array()) {
    errors << "Invalid RDM sensors (expected array)\n";
    return std::nullopt;
  }
  if (value.size() > kMaxSensors) {
    errors << "Invalid RDM sensors (maximum is " << kMaxSensors << ")\n";
    return std::nullopt;
  }
  std::vector<Sensor> sensors;
  std::set<uint8_t> numbers;
  for (const nlohmann::json& entry : value) {
    if (!entry.is_object()) {
      errors << "Invalid RDM sensor entry (expected object)\n";
      return std::nullopt;
    }
    Sensor sensor;
    // Without a number the sensor takes its position, counted from 0. That can collide with an
    // explicit one: if the first entry says 1 and the second says nothing, both are 1 and the list
    // is refused.
    sensor.number = uint8_t(memberUInt32(entry, "number", uint32_t(sensors.size())));
    if (!numbers.insert(sensor.number).second) {
      errors << "Duplicate RDM sensor number\n";
      return std::nullopt;
    }
    // Ties a JSON key to its parser, to the Sensor member that receives the byte and to the
    // message for a refused value. A further member of this kind needs only another row below.
    struct NamedByte {
      const char* key;
      std::optional<uint8_t> (*parse)(const nlohmann::json&);
      uint8_t Sensor::*member;
      const char* message;
    };
    static constexpr NamedByte kNamed[] = {
        {"type", parseSensorTypeName, &Sensor::type, "Invalid RDM sensor type\n"},
        {"unit", parseSensorUnitName, &Sensor::unit, "Invalid RDM sensor unit\n"},
        {"prefix", parseSensorPrefixName, &Sensor::prefix, "Invalid RDM sensor prefix\n"},
    };
    for (const NamedByte& named : kNamed) {
      const nlohmann::json* member = findMember(entry, named.key);
      // An absent member keeps the default of Sensor; a member that is there but cannot be parsed
      // is an error.
      if (member == nullptr) continue;
      const std::optional<uint8_t> parsed = named.parse(*member);
      if (!parsed) {
        errors << named.message;
        return std::nullopt;
      }
      sensor.*named.member = *parsed;
    }
    sensor.rangeMinimum = memberInt16(entry, "range_min", sensor.rangeMinimum);
    sensor.rangeMaximum = memberInt16(entry, "range_max", sensor.rangeMaximum);
    sensor.normalMinimum = memberInt16(entry, "normal_min", sensor.normalMinimum);
    sensor.normalMaximum = memberInt16(entry, "normal_max", sensor.normalMaximum);
    sensor.recordedValueSupport =
        uint8_t(memberUInt32(entry, "recorded_supported", sensor.recordedValueSupport));
    sensor.description = memberString(entry, "description", sensor.description);
    // Has to be read before the next three, which fall back to it: a present_value of 200 alone
    // also makes the lowest, highest and recorded values 200.
    sensor.presentValue = memberInt16(entry, "present_value", sensor.presentValue);
    sensor.lowestDetectedValue = memberInt16(entry, "lowest_detected_value", sensor.presentValue);
    sensor.highestDetectedValue = memberInt16(entry, "highest_detected_value", sensor.presentValue);
    sensor.recordedValue = memberInt16(entry, "recorded_value", sensor.presentValue);
    // Equal limits pass; only a minimum above the maximum is refused.
    if (sensor.rangeMinimum > sensor.rangeMaximum) {
      errors << "Invalid RDM sensor range\n";
      return std::nullopt;
    }
    if (sensor.description.size() > kMaxSensorDescription) {
      errors << "Invalid RDM sensor description (maximum is " << kMaxSensorDescription
             << " characters)\n";
      return std::nullopt;
    }
    // The present value must be final by now, because the simulation uses it as the fallback for
    // its value, its offset and its points.
    std::optional<SensorSimulation> simulation = parseSensorSimulation(entry, sensor, errors);
    if (!simulation) return std::nullopt;
    sensor.simulation = std::move(*simulation);
    sensors.push_back(std::move(sensor));
  }
  return sensors;
}

// An entry without a simulation succeeds with a default SensorSimulation, so an empty result means
// a fault that has been reported. The common members are read for each type, even where a type has
// no use for them; only a series goes on to its points.
std::optional<ResponderConfig::SensorSimulation> ResponderConfig::parseSensorSimulation(
    const nlohmann::json& entry, const Sensor& sensor, std::ostream& errors) {
  SensorSimulation simulation;
  const nlohmann::json* object = findMember(entry, "simulation");
  if (object == nullptr) return simulation;
  const nlohmann::json* typeName = findMember(*object, "type");
  if (typeName == nullptr) {
    errors << "Invalid sensor simulation (expected object with type)\n";
    return std::nullopt;
  }
  // A type that is not a string ends in the same message as an unknown name, because both leave
  // the optional empty.
  const std::optional<SensorSimulationType> type =
      typeName->is_string() ? parseSensorSimulationType(typeName->get<std::string>())
                            : std::nullopt;
  if (!type) {
    errors << "Invalid sensor simulation type\n";
    return std::nullopt;
  }
  simulation.type = *type;
  simulation.value = memberInt16(*object, "value", sensor.presentValue);
  simulation.offset = memberDouble(*object, "offset", sensor.presentValue);
  simulation.amplitude = memberDouble(*object, "amplitude", 0);
  const nlohmann::json* period = findMember(*object, "period_ms");
  // Must be remembered separately: after the fallback, periodMs is 1000 whether the configuration
  // said so or said nothing, and a series treats the two differently.
  const bool periodGiven = period != nullptr && period->is_number();
  simulation.periodMs = memberUInt32(*object, "period_ms", 1000);
  simulation.phaseDegrees = memberDouble(*object, "phase_degrees", 0);
  simulation.repeat = memberBool(*object, "repeat", true);
  // A string must be one of the two names; without one, the default of SensorSimulation stands.
  if (const nlohmann::json* interpolation = findMember(*object, "interpolation");
      interpolation != nullptr && interpolation->is_string()) {
    const std::string name = normalizeNameUpper(interpolation->get<std::string>());
    if (name != "STEP" && name != "LINEAR") {
      errors << "Invalid sensor series interpolation\n";
      return std::nullopt;
    }
    simulation.linearInterpolation = name == "LINEAR";
  }
  const bool wave = *type == SensorSimulationType::Sine || *type == SensorSimulationType::Tangent ||
                    *type == SensorSimulationType::Sawtooth;
  // A wave needs a period above 0, and one without period_ms passes with the fallback of 1000. A
  // series is held to this only when it gives a period, since otherwise its points supply one. A
  // constant is not checked.
  if ((wave || (*type == SensorSimulationType::Series && periodGiven)) &&
      simulation.periodMs == 0) {
    errors << "Invalid sensor simulation period_ms (must be > 0)\n";
    return std::nullopt;
  }
  if (*type != SensorSimulationType::Series) return simulation;

  const nlohmann::json* points = findMember(*object, "points");
  // The test for an empty array also protects the call of back() further down, which needs at
  // least one point.
  if (points == nullptr || !points->is_array() || points->empty()) {
    errors << "Invalid sensor series simulation points\n";
    return std::nullopt;
  }
  for (const nlohmann::json& point : *points) {
    // Both members are required, so the fallbacks in the push_back below do not stand in for
    // missing ones.
    if (findMember(point, "time_ms") == nullptr || findMember(point, "value") == nullptr) {
      errors << "Invalid sensor series point\n";
      return std::nullopt;
    }
    simulation.points.push_back(
        {memberUInt32(point, "time_ms", 0), memberInt16(point, "value", sensor.presentValue)});
  }
  // Points may be listed in any order. Sorting also brings equal times together, which
  // adjacent_find relies on: 500, 0, 500 becomes 0, 500, 500 and is refused.
  std::stable_sort(simulation.points.begin(), simulation.points.end(),
                   [](const SeriesPoint& a, const SeriesPoint& b) { return a.timeMs < b.timeMs; });
  auto duplicate = std::adjacent_find(
      simulation.points.begin(), simulation.points.end(),
      [](const SeriesPoint& a, const SeriesPoint& b) { return a.timeMs == b.timeMs; });
  if (duplicate != simulation.points.end()) {
    errors << "Duplicate sensor series time_ms\n";
    return std::nullopt;
  }
  // A series without its own period ends at its last point: points at 0, 400 and 2500 give 2500 in
  // place of the fallback 1000. This works only after the sort, which puts the latest time at the
  // back.
  if (!periodGiven) simulation.periodMs = simulation.points.back().timeMs;
  return simulation;
}

// Copies the base and overlays what the entry gives, so omitted members are inherited. A list in
// the entry replaces the inherited one whole and is not merged with it. The UID and personality
// checks run on the combined result and so cover inherited values too. An entry that is no object
// gives nothing without a message; the other failures write one.
std::optional<ResponderConfig::RdmDevice> ResponderConfig::parseRdmDeviceEntry(
    const nlohmann::json& entry, const RdmDevice& base, std::ostream& errors) {
  if (!entry.is_object()) return std::nullopt;
  RdmDevice device = base;
  // Either half of the UID may be given alone; the other half then stays that of the base.
  if (const nlohmann::json* uid = findMember(entry, "uid"); uid != nullptr && uid->is_object()) {
    device.uid.manufacturerId =
        uint16_t(memberUInt32(*uid, "manufacturer", device.uid.manufacturerId));
    device.uid.deviceId = memberUInt32(*uid, "device_id", device.uid.deviceId);
  }
  device.modelId = uint16_t(memberUInt32(entry, "model_id", device.modelId));
  device.productCategory =
      uint16_t(memberUInt32(entry, "product_category", device.productCategory));
  device.softwareVersionId = memberUInt32(entry, "software_version", device.softwareVersionId);
  device.manufacturerLabel = memberString(entry, "manufacturer_label", device.manufacturerLabel);
  device.deviceLabel = memberString(entry, "device_label", device.deviceLabel);
  device.modelDescription = memberString(entry, "model_description", device.modelDescription);
  device.softwareVersionLabel =
      memberString(entry, "software_version_label", device.softwareVersionLabel);
  device.dmxFootprint = uint16_t(memberUInt32(entry, "dmx_footprint", device.dmxFootprint));
  device.dmxStartAddress =
      uint16_t(memberUInt32(entry, "dmx_start_address", device.dmxStartAddress));
  device.personalityCount =
      uint8_t(memberUInt32(entry, "personality_count", device.personalityCount));
  device.currentPersonality =
      uint8_t(memberUInt32(entry, "current_personality", device.currentPersonality));
  // Stored as exactly 0 or 1: an inherited nonzero state passes through bool and comes out as 1.
  device.identifyState = memberBool(entry, "identify", base.identifyState != 0) ? 1 : 0;

  if (const nlohmann::json* value = findMember(entry, "product_details")) {
    auto ids = parseProductDetails(*value, errors);
    if (!ids) return std::nullopt;
    device.productDetailIds = std::move(*ids);
  }
  if (const nlohmann::json* value = findMember(entry, "sensors")) {
    auto sensors = parseSensors(*value, errors);
    if (!sensors) return std::nullopt;
    device.sensors = std::move(*sensors);
  }
  if (const nlohmann::json* value = findMember(entry, "disabled_pids")) {
    auto names = parseDisabledPids(*value, errors);
    if (!names) return std::nullopt;
    device.disabledPids = std::move(*names);
    // Marks a list as the device's own even when it is empty, which the names alone could not tell
    // from having none.
    device.hasOwnDisabledPids = true;
  }
  if (!isValidRdmUid(device.uid)) {
    errors << "Invalid RDM uid in port rdm_devices entry\n";
    return std::nullopt;
  }
  if (device.personalityCount == 0) {
    errors << "Invalid personality_count (must be >= 1)\n";
    return std::nullopt;
  }
  // Personalities count from 1, so 0 is refused; with a count of 3, the values 1, 2 and 3 pass.
  if (device.currentPersonality < 1 || device.currentPersonality > device.personalityCount) {
    errors << "Invalid current_personality (must be within 1..personality_count)\n";
    return std::nullopt;
  }
  // Comes after the count check because the array's length is compared with that count. Without
  // the member, the list is built anew from the final count and footprint instead of being
  // inherited, so a device that changes its count does not keep a list of the old length.
  if (const nlohmann::json* value = findMember(entry, "personalities")) {
    auto personalities = parsePersonalities(*value, device.personalityCount, errors);
    if (!personalities) return std::nullopt;
    device.personalities = std::move(*personalities);
  } else {
    device.personalities = defaultPersonalities(device.personalityCount, device.dmxFootprint);
  }
  return device;
}
