#include "E120Texts.h"

#include <algorithm>
#include <span>

namespace {

struct CodeText {
  uint16_t code;
  std::string_view text;
};

// E1.20 Table A-5.
constexpr CodeText kProductCategories[] = {
    {0x0000, "Not Declared"},
    {0x0100, "Fixture"},
    {0x0101, "Fixed Fixture"},
    {0x0102, "Moving Yoke Fixture"},
    {0x0103, "Moving Mirror Fixture"},
    {0x01FF, "Other Fixture"},
    {0x0200, "Fixture Accessory"},
    {0x0201, "Color Accessory"},
    {0x0202, "Yoke Accessory"},
    {0x0203, "Mirror Accessory"},
    {0x0204, "Effect Accessory"},
    {0x0205, "Beam Accessory"},
    {0x02FF, "Other Fixture Accessory"},
    {0x0300, "Projector"},
    {0x0301, "Fixed Projector"},
    {0x0302, "Moving Yoke Projector"},
    {0x0303, "Moving Mirror Projector"},
    {0x03FF, "Other Projector"},
    {0x0400, "Atmospheric"},
    {0x0401, "Atmospheric Effect"},
    {0x0402, "Pyrotechnic"},
    {0x04FF, "Other Atmospheric"},
    {0x0500, "Dimmer"},
    {0x0501, "AC Incandescent Dimmer"},
    {0x0502, "AC Fluorescent Dimmer"},
    {0x0503, "AC Cold Cathode Dimmer"},
    {0x0504, "AC Non-Dim Module"},
    {0x0505, "AC ELV Dimmer"},
    {0x0506, "Other AC Dimmer"},
    {0x0507, "DC Level Dimmer"},
    {0x0508, "DC PWM Dimmer"},
    {0x0509, "LED Dimmer"},
    {0x05FF, "Other Dimmer"},
    {0x0600, "Power"},
    {0x0601, "Power Controller"},
    {0x0602, "Power Source"},
    {0x06FF, "Other Power"},
    {0x0700, "Scenic"},
    {0x0701, "Scenic Drive"},
    {0x07FF, "Other Scenic"},
    {0x0800, "Data"},
    {0x0801, "Data Distribution"},
    {0x0802, "Data Conversion"},
    {0x08FF, "Other Data"},
    {0x0900, "AV"},
    {0x0901, "Audio"},
    {0x0902, "Video"},
    {0x09FF, "Other AV"},
    {0x0A00, "Monitor"},
    {0x0A01, "AC Line Power Monitor"},
    {0x0A02, "DC Power Monitor"},
    {0x0A03, "Environmental Monitor"},
    {0x0AFF, "Other Monitor"},
    {0x7000, "Control"},
    {0x7001, "Controller"},
    {0x7002, "Backup Device"},
    {0x70FF, "Other Control"},
    {0x7100, "Test"},
    {0x7101, "Test Equipment"},
    {0x71FF, "Other Test Equipment"},
};

// E1.20 Table A-6. The two subscript twos are U+2082 in UTF-8.
constexpr CodeText kProductDetails[] = {
    {0x0000, "Not Declared"},
    {0x0001, "Arc Lamp"},
    {0x0002, "Metal Halide"},
    {0x0003, "Incandescent"},
    {0x0004, "LED"},
    {0x0005, "Fluorescent"},
    {0x0006, "Cold Cathode"},
    {0x0007, "Electroluminescent"},
    {0x0008, "Laser"},
    {0x0009, "Flash Tube"},
    {0x0100, "Color Scroller"},
    {0x0101, "Color Wheel"},
    {0x0102, "Color Changer"},
    {0x0103, "Iris/Douser"},
    {0x0104, "Dimming Shutter"},
    {0x0105, "Profile Shutter"},
    {0x0106, "Barn Door Shutter"},
    {0x0107, "Effects Disc"},
    {0x0108, "Gobo Rotator"},
    {0x0200, "Video Projector"},
    {0x0201, "Slide Projector"},
    {0x0202, "Film Projector"},
    {0x0203, "Oil Wheel Projector"},
    {0x0204, "LCD Gate"},
    {0x0300, "Glycol Fogger"},
    {0x0301, "Mineral Oil Fogger"},
    {0x0302, "Water Fogger"},
    {0x0303, "CO\xE2\x82\x82 Effect"},
    {0x0304, "LN\xE2\x82\x82 (Liquid Nitrogen)"},
    {0x0305, "Bubble Machine"},
    {0x0306, "Propane Flame"},
    {0x0307, "Other Flame"},
    {0x0308, "Olfactory Stimulator"},
    {0x0309, "Snow Machine"},
    {0x030A, "Water Jet"},
    {0x030B, "Wind Machine"},
    {0x030C, "Confetti Cannon"},
    {0x030D, "Hazard Effect"},
    {0x0400, "Phase Control"},
    {0x0401, "Reverse Phase Control"},
    {0x0402, "Sine Wave"},
    {0x0403, "PWM"},
    {0x0404, "DC Control"},
    {0x0405, "HF Ballast"},
    {0x0406, "HFHV Neon Ballast"},
    {0x0407, "HFHV Electroluminescent"},
    {0x0408, "MHR Ballast"},
    {0x0409, "Bit Angle Modulation"},
    {0x040A, "Frequency Modulation"},
    {0x040B, "12V High Frequency"},
    {0x040C, "Mechanical Relay"},
    {0x040D, "Electronic Relay"},
    {0x040E, "Electronic Switch"},
    {0x040F, "Contactor"},
    {0x0500, "Mirror Ball Rotator"},
    {0x0501, "Other Rotator"},
    {0x0502, "Kabuki Drop"},
    {0x0503, "Curtain Controller"},
    {0x0504, "Line Set"},
    {0x0505, "Motor Controller"},
    {0x0506, "Damper Controller"},
    {0x0600, "Splitter"},
    {0x0601, "Ethernet Node"},
    {0x0602, "Merge"},
    {0x0603, "Data Patch"},
    {0x0604, "Wireless Link"},
    {0x0701, "Protocol Converter"},
    {0x0702, "Analog Demultiplexer"},
    {0x0703, "Analog Multiplexer"},
    {0x0704, "Switch Panel"},
    {0x0800, "Router"},
    {0x0801, "Fader"},
    {0x0802, "Mixer"},
    {0x0900, "Manual Changeover"},
    {0x0901, "Auto Changeover"},
    {0x0902, "Test Equipment"},
    {0x0A00, "GFI/RCD"},
    {0x0A01, "Battery Backup"},
    {0x0A02, "Controllable Breaker"},
    {0x7FFF, "Other"},
};

// E1.20 Table A-12.
constexpr CodeText kSensorTypes[] = {
    {0x00, "Temperature"},
    {0x01, "Voltage"},
    {0x02, "Current"},
    {0x03, "Frequency"},
    {0x04, "Resistance"},
    {0x05, "Power"},
    {0x06, "Mass"},
    {0x07, "Length"},
    {0x08, "Area"},
    {0x09, "Volume"},
    {0x0A, "Density"},
    {0x0B, "Velocity"},
    {0x0C, "Acceleration"},
    {0x0D, "Force"},
    {0x0E, "Energy"},
    {0x0F, "Pressure"},
    {0x10, "Time"},
    {0x11, "Angle"},
    {0x12, "Position X"},
    {0x13, "Position Y"},
    {0x14, "Position Z"},
    {0x15, "Angular Velocity"},
    {0x16, "Luminous Intensity"},
    {0x17, "Luminous Flux"},
    {0x18, "Illuminance"},
    {0x19, "Chrominance Red"},
    {0x1A, "Chrominance Green"},
    {0x1B, "Chrominance Blue"},
    {0x1C, "Contacts"},
    {0x1D, "Memory"},
    {0x1E, "Items"},
    {0x1F, "Humidity"},
    {0x20, "Counter"},
    {0x7F, "Other"},
};

struct UnitText {
  uint8_t code;
  std::string_view label;
  std::string_view symbol;
};

// E1.20 Table A-13.
constexpr UnitText kSensorUnits[] = {
    {0x00, "None", ""},
    {0x01, "Celsius", "C"},
    {0x02, "Volts DC", "V"},
    {0x03, "Volts AC Peak", "V"},
    {0x04, "Volts AC RMS", "V"},
    {0x05, "Ampere DC", "A"},
    {0x06, "Ampere AC Peak", "A"},
    {0x07, "Ampere AC RMS", "A"},
    {0x08, "Hertz", "Hz"},
    {0x09, "Ohm", "ohm"},
    {0x0A, "Watt", "W"},
    {0x0B, "Kilogram", "kg"},
    {0x0C, "Meters", "m"},
    {0x0D, "Square meters", "m2"},
    {0x0E, "Cubic meters", "m3"},
    {0x0F, "Kilograms per cubic meter", "kg/m3"},
    {0x10, "Meters per second", "m/s"},
    {0x11, "Meters per second squared", "m/s2"},
    {0x12, "Newton", "N"},
    {0x13, "Joule", "J"},
    {0x14, "Pascal", "Pa"},
    {0x15, "Second", "s"},
    {0x16, "Degree", "deg"},
    {0x17, "Steradian", "sr"},
    {0x18, "Candela", "cd"},
    {0x19, "Lumen", "lm"},
    {0x1A, "Lux", "lx"},
    {0x1B, "IRE", "IRE"},
    {0x1C, "Byte", "B"},
};

struct PrefixText {
  uint8_t code;
  std::string_view label;
  std::string_view symbol;
  int exponent;
};

// E1.20 Table A-14; the micro symbol is the ASCII letter u.
constexpr PrefixText kSensorPrefixes[] = {
    {0x01, "Deci", "d", -1},   {0x02, "Centi", "c", -2}, {0x03, "Milli", "m", -3},
    {0x04, "Micro", "u", -6},  {0x05, "Nano", "n", -9},  {0x06, "Pico", "p", -12},
    {0x07, "Femto", "f", -15}, {0x08, "Atto", "a", -18}, {0x09, "Zepto", "z", -21},
    {0x0A, "Yocto", "y", -24}, {0x11, "Deca", "da", 1},  {0x12, "Hecto", "h", 2},
    {0x13, "Kilo", "k", 3},    {0x14, "Mega", "M", 6},   {0x15, "Giga", "G", 9},
    {0x16, "Tera", "T", 12},   {0x17, "Peta", "P", 15},  {0x18, "Exa", "E", 18},
    {0x19, "Zetta", "Z", 21},  {0x1A, "Yotta", "Y", 24},
};

constexpr uint8_t kManufacturerSpecificFirst = 0x80;
constexpr std::string_view kManufacturerSpecific = "Manufacturer-specific";
constexpr std::string_view kUnknown = "Unknown";

// The row of `code` in a table sorted by code; null when absent.
template <class Row>
const Row* findRow(std::span<const Row> rows, uint16_t code) {
  const auto it = std::lower_bound(rows.begin(), rows.end(), code,
                                   [](const Row& row, uint16_t key) { return row.code < key; });
  return it != rows.end() && it->code == code ? &*it : nullptr;
}

template <class Row, size_t N>
const Row* findRow(const Row (&rows)[N], uint16_t code) {
  return findRow(std::span<const Row>(rows), code);
}

}  // namespace

std::string_view productCategoryName(uint16_t code) {
  const CodeText* row = findRow(kProductCategories, code);
  return row != nullptr ? row->text : "Other";
}

std::string_view productDetailName(uint16_t code) {
  const CodeText* row = findRow(kProductDetails, code);
  return row != nullptr ? row->text : "Unknown Product Detail";
}

std::string_view sensorTypeLabel(uint8_t code) {
  if (code >= kManufacturerSpecificFirst) return kManufacturerSpecific;
  const CodeText* row = findRow(kSensorTypes, code);
  return row != nullptr ? row->text : kUnknown;
}

std::string_view sensorUnitLabel(uint8_t code) {
  if (code >= kManufacturerSpecificFirst) return kManufacturerSpecific;
  const UnitText* row = findRow(kSensorUnits, code);
  return row != nullptr ? row->label : kUnknown;
}

std::string_view sensorPrefixLabel(uint8_t code) {
  if (code == 0) return "None";
  const PrefixText* row = findRow(kSensorPrefixes, code);
  return row != nullptr ? row->label : kUnknown;
}

std::string sensorDisplayUnit(uint8_t prefix, uint8_t unit) {
  const UnitText* unitRow = findRow(kSensorUnits, unit);
  if (unitRow == nullptr || unitRow->symbol.empty()) return {};
  const PrefixText* prefixRow = findRow(kSensorPrefixes, prefix);
  std::string text(prefixRow != nullptr ? prefixRow->symbol : std::string_view());
  text += unitRow->symbol;
  return text;
}

std::optional<int> sensorPrefixExponent(uint8_t prefix) {
  const PrefixText* row = findRow(kSensorPrefixes, prefix);
  if (row == nullptr) return std::nullopt;
  return row->exponent;
}
