#include <gtest/gtest.h>

#include <cmath>
#include <nlohmann/json.hpp>
#include <string>

#include "DemoWaveforms.h"

namespace {

using Json = nlohmann::json;
using namespace mx::demo;

const char* kSine = R"({"type": "sine", "offset": 128, "amplitude": 100, "periodMs": 1000})";
const char* kSaw = R"({"type": "saw", "offset": 10, "amplitude": 100, "periodMs": 1000})";

struct LevelCase {
  std::string name;
  std::string waveform;
  double t;
  size_t channel;  // of waveformUniverseLevels at t
  int level;
  double value = NAN;  // waveformValue at t + the channel's shift, when given
};

class WaveformLevels : public ::testing::TestWithParam<LevelCase> {};

TEST_P(WaveformLevels, SpreadOnePeriodOverTheUniverse) {
  const LevelCase& c = GetParam();
  const Json waveform = Json::parse(c.waveform);
  const auto levels = waveformUniverseLevels(waveform, c.t);
  EXPECT_EQ(int(levels[c.channel]), c.level);
  if (c.channel == 0) {
    EXPECT_EQ(int(waveformLevel(waveform, c.t)), c.level);
  }
  if (!std::isnan(c.value)) {
    EXPECT_NEAR(waveformValue(waveform, c.t), c.value, 1e-9);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Values, WaveformLevels,
    ::testing::Values(
        LevelCase{"SineChannel0", kSine, 0, 0, 128, 128},
        LevelCase{"SineQuarterPeriodLater", kSine, 0, 128, 228},
        LevelCase{"SineThreeQuartersLater", kSine, 0, 384, 28},
        LevelCase{"SineNextPeriodAsTheFirst", kSine, 1000, 128, 228},
        LevelCase{"SawAt250", kSaw, 250, 0, 35, 35}, LevelCase{"SawAt1250", kSaw, 1250, 0, 35, 35},
        LevelCase{"SawAt999", kSaw, 999, 0, 110, 109.9},
        LevelCase{"SawChannel256HalfAPeriodOn", kSaw, 0, 256, 60},
        LevelCase{"NegativeTimeAsZero", kSaw, -400, 0, 10, 10},
        LevelCase{"ConstantAbove255", R"({"value": 300})", 0, 0, 255, 300},
        LevelCase{"ConstantAbove255LastChannel", R"({"value": 300})", 0, 511, 255},
        LevelCase{"ConstantBelow0", R"({"value": -5})", 0, 0, 0, -5},
        LevelCase{"ConstantBelow0LastChannel", R"({"value": -5})", 7, 511, 0},
        LevelCase{"ConstantIsTheOffsetWithoutValue", R"({"offset": 77})", 0, 300, 77, 77},
        LevelCase{"PeriodZeroGivesTheOffset", R"({"type": "constant", "value": 42, "periodMs": 0})",
                  0, 0, 0, 0},
        LevelCase{"PeriodZeroEveryChannel",
                  R"({"type": "sine", "offset": 9, "amplitude": 50, "periodMs": 0})", 5, 400, 9, 9},
        LevelCase{"NegativePeriodGivesTheOffset",
                  R"({"type": "saw", "offset": 12, "amplitude": 50, "periodMs": -10})", 5, 0, 12,
                  12},
        LevelCase{"HalvesRoundAwayFromZero",
                  R"({"type": "saw", "offset": 10, "amplitude": 1, "periodMs": 2})", 1, 0, 11,
                  10.5},
        // A period below 1 ms truncates to 0, so the phase is no number: the level is 0.
        LevelCase{"SubMillisecondPeriod",
                  R"({"type": "sine", "offset": 100, "amplitude": 10, "periodMs": 0.5})", 3, 0, 0},
        LevelCase{"SubMillisecondPeriodEveryChannel",
                  R"({"type": "saw", "offset": 100, "amplitude": 10, "periodMs": 0.5})", 3, 200,
                  0}),
    [](const auto& info) { return info.param.name; });

TEST(WaveformPeriod, MillisecondsFirstThenSecondsThenOneSecond) {
  EXPECT_EQ(waveformPeriodMillis(Json::parse(R"({"periodSeconds": 2})")), 2000);
  EXPECT_EQ(waveformPeriodMillis(Json::parse(R"({"periodMs": 250, "periodSeconds": 2})")), 250);
  EXPECT_EQ(waveformPeriodMillis(Json::object()), 1000);
  // The 2 s period shows in the values too: a saw halfway at 1000 ms.
  EXPECT_EQ(
      waveformValue(Json::parse(R"({"type": "saw", "amplitude": 100, "periodSeconds": 2})"), 1000),
      50);
}

TEST(WaveformErrors, AMemberOfTheWrongTypeIsTheLibrarysTypeError) {
  for (const char* waveform : {R"({"offset": "x"})", R"({"periodMs": "fast"})",
                               R"({"type": 3, "periodMs": 10})", R"({"value": [1]})", "[]", "7"}) {
    SCOPED_TRACE(waveform);
    EXPECT_THROW(waveformUniverseLevels(Json::parse(waveform), 0), nlohmann::json::type_error);
  }
}

TEST(DemoSensorProfile, FollowsTheDeviceIndex) {
  EXPECT_EQ(demoSensorProfile(3),
            Json::parse(R"({"type": "sine", "offset": 720, "amplitude": 24, "periodMs": 135000})"));
  EXPECT_EQ(demoSensorProfile(1),
            Json::parse(R"({"type": "saw", "offset": 222, "amplitude": 16, "periodMs": 105000})"));
  EXPECT_EQ(demoSensorProfile(0),
            Json::parse(R"({"type": "sine", "offset": 215, "amplitude": 12, "periodMs": 90000})"));
  EXPECT_EQ(demoSensorProfile(13).at("type"), "saw");
  // The seed's first sample of device 0: a sine at phase 0 sits on its offset.
  EXPECT_EQ(waveformValue(demoSensorProfile(0), 0), 215);
}

}  // namespace
