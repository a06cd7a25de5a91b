/*
 * Translates configuration names and numbers into RDM's numeric values by linear search in
 * constant tables. For parameters, sensor types, units and prefixes, a JSON integer is only
 * range-checked and bypasses the table, while a string is normalized and must then equal an entry
 * in full. Simulation names are text only and have several spellings per kind. Nothing is printed
 * here: an empty result leaves the message to the caller.
 */
#include "RdmConfigNames.h"

#include <algorithm>
#include <array>
#include <nlohmann/json.hpp>
#include <string>

#include "ConfigValueReaders.h"
#include "RdmParameterId.h"

namespace {

using namespace rdm;

// The third field decides whether disabled_pids may list the parameter. The size is written out,
// so a new row means raising 23 as well; a size larger than the number of rows would compile and
// leave entries with an empty name.
constexpr std::array<RdmPidName, 23> kPidNames{{
    {"QUEUED_MESSAGE", QUEUED_MESSAGE, true},
    {"SUPPORTED_PARAMETERS", SUPPORTED_PARAMETERS, true},
    {"DEVICE_INFO", DEVICE_INFO, true},
    {"PRODUCT_DETAIL_ID_LIST", PRODUCT_DETAIL_ID_LIST, false},
    {"DEVICE_MODEL_DESCRIPTION", DEVICE_MODEL_DESCRIPTION, true},
    {"MANUFACTURER_LABEL", MANUFACTURER_LABEL, true},
    {"DEVICE_LABEL", DEVICE_LABEL, true},
    {"FACTORY_DEFAULTS", FACTORY_DEFAULTS, false},
    {"SOFTWARE_VERSION_LABEL", SOFTWARE_VERSION_LABEL, true},
    {"BOOT_SOFTWARE_VERSION_ID", BOOT_SOFTWARE_VERSION_ID, false},
    {"BOOT_SOFTWARE_VERSION_LABEL", BOOT_SOFTWARE_VERSION_LABEL, false},
    {"DMX_PERSONALITY", DMX_PERSONALITY, true},
    {"DMX_PERSONALITY_DESCRIPTION", DMX_PERSONALITY_DESCRIPTION, false},
    {"DMX_START_ADDRESS", DMX_START_ADDRESS, true},
    {"SLOT_INFO", SLOT_INFO, false},
    {"SLOT_DESCRIPTION", SLOT_DESCRIPTION, false},
    {"DEFAULT_SLOT_VALUE", DEFAULT_SLOT_VALUE, false},
    {"IDENTIFY_DEVICE", IDENTIFY_DEVICE, true},
    {"RESET_DEVICE", RESET_DEVICE, false},
    {"IPV4_CURRENT_ADDRESS", IPV4_CURRENT_ADDRESS, false},
    {"SENSOR_DEFINITION", SENSOR_DEFINITION, true},
    {"SENSOR_VALUE", SENSOR_VALUE, true},
    {"RECORD_SENSORS", RECORD_SENSORS, true},
}};

// Names are stored in upper case because the lookup normalizes only the input and then compares
// exactly.
struct ByteName {
  std::string_view name;
  uint8_t value;
};

// E1.20's sensor types, units and prefixes without their prefixes (spelled as the standard
// spells them).
constexpr ByteName kSensorTypes[] = {
    {"TEMPERATURE", 0x00},
    {"VOLTAGE", 0x01},
    {"CURRENT", 0x02},
    {"FREQUENCY", 0x03},
    {"RESISTANCE", 0x04},
    {"POWER", 0x05},
    {"MASS", 0x06},
    {"LENGTH", 0x07},
    {"AREA", 0x08},
    {"VOLUME", 0x09},
    {"DENSITY", 0x0A},
    {"VELOCITY", 0x0B},
    {"ACCELERATION", 0x0C},
    {"FORCE", 0x0D},
    {"ENERGY", 0x0E},
    {"PRESSURE", 0x0F},
    {"TIME", 0x10},
    {"ANGLE", 0x11},
    {"POSITION_X", 0x12},
    {"POSITION_Y", 0x13},
    {"POSITION_Z", 0x14},
    {"ANGULAR_VELOCITY", 0x15},
    {"LUMINOUS_INTENSITY", 0x16},
    {"LUMINOUS_FLUX", 0x17},
    {"ILLUMINANCE", 0x18},
    {"CHROMINANCE_RED", 0x19},
    {"CHROMINANCE_GREEN", 0x1A},
    {"CHROMINANCE_BLUE", 0x1B},
    {"CONTACTS", 0x1C},
    {"MEMORY", 0x1D},
    {"ITEMS", 0x1E},
    {"HUMIDITY", 0x1F},
    {"COUNTER_16BIT", 0x20},
    {"OTHER", 0x7F},
};

constexpr ByteName kSensorUnits[] = {
    {"NONE", 0x00},
    {"CENTIGRADE", 0x01},
    {"VOLTS_DC", 0x02},
    {"VOLTS_AC_PEAK", 0x03},
    {"VOLTS_AC_RMS", 0x04},
    {"AMPERE_DC", 0x05},
    {"AMPERE_AC_PEAK", 0x06},
    {"AMPERE_AC_RMS", 0x07},
    {"HERTZ", 0x08},
    {"OHM", 0x09},
    {"WATT", 0x0A},
    {"KILOGRAM", 0x0B},
    {"METERS", 0x0C},
    {"METERS_SQUARED", 0x0D},
    {"METERS_CUBED", 0x0E},
    {"KILOGRAMMES_PER_METER_CUBED", 0x0F},
    {"METERS_PER_SECOND", 0x10},
    {"METERS_PER_SECOND_SQUARED", 0x11},
    {"NEWTON", 0x12},
    {"JOULE", 0x13},
    {"SI_PASCAL", 0x14},
    {"SECOND", 0x15},
    {"DEGREE", 0x16},
    {"STERADIAN", 0x17},
    {"CANDELA", 0x18},
    {"LUMEN", 0x19},
    {"LUX", 0x1A},
    {"IRE", 0x1B},
    {"BYTE", 0x1C},
};

// The values jump from 0x0A to 0x11 between the dividing and the multiplying prefixes, so they
// cannot be derived from the position: DECA is the twelfth entry but has the value 17.
constexpr ByteName kSensorPrefixes[] = {
    {"NONE", 0x00},  {"DECI", 0x01},  {"CENTI", 0x02},  {"MILLI", 0x03}, {"MICRO", 0x04},
    {"NANO", 0x05},  {"PICO", 0x06},  {"FEMPTO", 0x07}, {"ATTO", 0x08},  {"ZEPTO", 0x09},
    {"YOCTO", 0x0A}, {"DECA", 0x11},  {"HECTO", 0x12},  {"KILO", 0x13},  {"MEGA", 0x14},
    {"GIGA", 0x15},  {"TERRA", 0x16}, {"PETA", 0x17},   {"EXA", 0x18},   {"ZETTA", 0x19},
    {"YOTTA", 0x1A},
};

// N is deduced from the table passed in, so one body serves tables of different lengths. Numbers
// need no row: 128 is accepted as a sensor type although no entry has it.
template <size_t N>
std::optional<uint8_t> parseByteName(const nlohmann::json& value, const ByteName (&names)[N]) {
  // The JSON library does not count 3.0 as an integer, so a floating-point number falls through to
  // the empty result.
  if (value.is_number_integer()) {
    const std::optional<uint32_t> number = unsignedIntegerUpTo(value, 255);
    return number ? std::optional<uint8_t>(uint8_t(*number)) : std::nullopt;
  }
  if (!value.is_string()) return std::nullopt;
  const std::string name = normalizeNameUpper(value.get<std::string>());
  for (const ByteName& entry : names) {
    if (entry.name == name) return entry.value;
  }
  return std::nullopt;
}

}  // namespace

std::span<const RdmPidName> rdmPidNames() { return kPidNames; }

// Does not normalize, so callers must pass the name through normalizeNameUpper first. The pointer
// leads into the constant table and stays valid for the whole run.
const RdmPidName* findRdmPidName(std::string_view upperName) {
  auto it = std::find_if(kPidNames.begin(), kPidNames.end(),
                         [&](const RdmPidName& entry) { return entry.name == upperName; });
  return it == kPidNames.end() ? nullptr : &*it;
}

// A number need not be in the table: 40000 is returned as it stands, while 65536 is over the limit
// and gives nothing.
std::optional<uint16_t> parseRdmPidName(const nlohmann::json& value) {
  if (value.is_number_integer()) {
    const std::optional<uint32_t> pid = unsignedIntegerUpTo(value, 0xFFFF);
    return pid ? std::optional<uint16_t>(uint16_t(*pid)) : std::nullopt;
  }
  if (!value.is_string()) return std::nullopt;
  const RdmPidName* entry = findRdmPidName(normalizeNameUpper(value.get<std::string>()));
  return entry != nullptr ? std::optional<uint16_t>(entry->pid) : std::nullopt;
}

// This wrapper and the next two bind one table each and share a signature, which lets parseSensors
// keep them as function pointers in its own table.
std::optional<uint8_t> parseSensorTypeName(const nlohmann::json& value) {
  return parseByteName(value, kSensorTypes);
}

std::optional<uint8_t> parseSensorUnitName(const nlohmann::json& value) {
  return parseByteName(value, kSensorUnits);
}

std::optional<uint8_t> parseSensorPrefixName(const nlohmann::json& value) {
  return parseByteName(value, kSensorPrefixes);
}

// Aliases fold into one kind, so SIN and SINE give the same result. Unlike the other parsers, this
// one has no numeric form.
std::optional<ResponderConfig::SensorSimulationType> parseSensorSimulationType(
    std::string_view text) {
  using Type = ResponderConfig::SensorSimulationType;
  const std::string name = normalizeNameUpper(text);
  if (name == "CONSTANT" || name == "STATIC") return Type::Constant;
  if (name == "SERIES" || name == "TIME_SERIES" || name == "JSON") return Type::Series;
  if (name == "SINE" || name == "SIN") return Type::Sine;
  if (name == "TANGENT" || name == "TAN") return Type::Tangent;
  if (name == "SAW" || name == "SAWTOOTH") return Type::Sawtooth;
  return std::nullopt;
}
