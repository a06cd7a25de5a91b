#include "DemoWaveforms.h"

#include <cmath>
#include <nlohmann/json.hpp>
#include <numbers>
#include <string>

namespace mx::demo {

namespace {

using Json = nlohmann::json;

// A waveform read once for a whole universe. The members are read in the order a single
// evaluation reads them, so the same members raise the same errors.
struct Waveform {
  enum class Type { Sine, Saw, Constant };

  explicit Waveform(const Json& waveform)
      : offset(waveform.value("offset", 0.0)),
        amplitude(waveform.value("amplitude", 0.0)),
        period(waveformPeriodMillis(waveform)) {
    if (period <= 0) return;
    const std::string name = waveform.value("type", std::string("constant"));
    type = name == "sine" ? Type::Sine : name == "saw" ? Type::Saw : Type::Constant;
    if (type == Type::Constant) constant = waveform.value("value", offset);
  }

  double valueAt(double t) const {
    if (period <= 0) return offset;
    const double phase = std::fmod(t < 0 ? 0.0 : t, std::trunc(period));
    switch (type) {
      case Type::Sine:
        return std::sin(phase / period * 2 * std::numbers::pi) * amplitude + offset;
      case Type::Saw:
        return phase / period * amplitude + offset;
      case Type::Constant:
        break;
    }
    return constant;
  }

  uint8_t levelAt(double t) const {
    const double value = std::round(valueAt(t));
    if (!(value > 0)) return 0;  // also NaN: converting it to an integer is undefined
    if (value > 255) return 255;
    return static_cast<uint8_t>(value);
  }

  double offset;
  double amplitude;
  double period;
  Type type = Type::Constant;
  double constant = 0;
};

}  // namespace

double waveformPeriodMillis(const Json& waveform) {
  if (waveform.is_object()) {
    auto periodMs = waveform.find("periodMs");
    if (periodMs != waveform.end()) return periodMs->get<double>();
  }
  return waveform.value("periodSeconds", 1.0) * 1000;
}

double waveformValue(const Json& waveform, double t) { return Waveform(waveform).valueAt(t); }

uint8_t waveformLevel(const Json& waveform, double t) { return Waveform(waveform).levelAt(t); }

std::array<uint8_t, kDmxUniverseSlots> waveformUniverseLevels(const Json& waveform, double t) {
  const Waveform shape(waveform);
  std::array<uint8_t, kDmxUniverseSlots> levels{};
  for (size_t channel = 0; channel < levels.size(); ++channel) {
    const double shift =
        shape.period > 0 ? std::round(double(channel) * shape.period / kDmxUniverseSlots) : 0;
    levels[channel] = shape.levelAt(t + shift);
  }
  return levels;
}

Json demoSensorProfile(size_t index) {
  const auto i = static_cast<int64_t>(index);
  return Json{{"type", i % 3 == 1 ? "saw" : "sine"},
              {"offset", i == 3 ? 720 : 7 * i + 215},
              {"amplitude", 4 * (i % 4) + 12},
              {"periodMs", 15000 * i + 90000}};
}

}  // namespace mx::demo
