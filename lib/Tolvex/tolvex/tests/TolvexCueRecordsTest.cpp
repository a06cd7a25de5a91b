#include <gtest/gtest.h>

#include "CapturedLogLines.h"
#include "TolvexJsonParser.h"
#include "TolvexPageFixtures.h"

namespace {

using namespace tolvex;
using tolvex::test::expectPages;
using tolvex::test::page;
using tolvex::test::recordWith;

class TolvexCueRecords : public ::testing::Test {
 protected:
  mx::test::CapturedLogLines log;
};

Cue cue(uint16_t number, const char* name, uint16_t fade, uint16_t hold, uint16_t link,
        uint8_t level) {
  Cue c{number, name, fade, hold, link, {}};
  c.dmxData.fill(level);
  return c;
}

TEST_F(TolvexCueRecords, CuesPage) {
  using Cues = std::vector<Cue>;
  expectPages<Cues>(log, "parseCues", "Failed to parse Cues JSON", TolvexJsonParser::parseCues,
                    {
                        {"numbered from 1, names by either spelling", page("Cues.json"),
                         Cues{cue(1, "Intro", 30, 0, 0, 0), cue(2, "B", 10, 20, 1, 255)}},
                        {"dmxdata 256 wraps to 0", page("Cues.dmxdata-256.json"),
                         Cues{cue(1, "Wrapped", 0, 0, 0, 0)}},
                        {"both names are strings: name wins", R"([{"Name":"A","name":"b"}])",
                         Cues{cue(1, "b", 0, 0, 0, 0)}},
                        {"not a list", R"({"name":"A"})", Cues{}},
                        {"fadeTime as text", page("Cues.fade-text.json"), std::nullopt,
                         "type must be number, but is string"},
                        {"dmxdata as an array", R"([{"dmxdata":[1,2,3]}])", std::nullopt,
                         "type must be number, but is array"},
                        {"an element that is no object", R"([{},3])", std::nullopt,
                         "cannot use at() with number"},
                    });
}

TEST_F(TolvexCueRecords, CueSettingsStatusAndEmergencyPages) {
  expectPages<CueSettings>(
      log, "parseCueSettings", "Failed to parse CuesSetting JSON",
      TolvexJsonParser::parseCueSettings,
      {
          {"resend 2 is on", page("CuesSetting.json"), CueSettings{true, 15, 120}},
          {"{}", "{}", CueSettings{false, 0, 0}},
          {"resend 256 is on: the number is not narrowed", R"({"CuesResendEth":256})",
           CueSettings{true, 0, 0}},
          {"resend false", R"({"CuesResendEth":false})", CueSettings{}},
          {"resend as text", R"({"CuesResendEth":"1"})", std::nullopt,
           "type must be number, but is string"},
      });
  expectPages<CueStatus>(log, "parseCueStatus", "Failed to parse CuesStatus JSON",
                         TolvexJsonParser::parseCueStatus,
                         {
                             {"running cue", page("CuesStatus.json"), CueStatus{"Intro"}},
                             {"none", "{}", CueStatus{""}},
                             {"name as a number", page("CuesStatus.name-number.json"), std::nullopt,
                              "type must be string, but is number"},
                         });
  expectPages<EmergencyCue>(log, "parseEmergencyCue", "Failed to parse EmergencyCue JSON",
                            TolvexJsonParser::parseEmergencyCue,
                            {
                                {"-1 kept in the signed field", page("EmergencyKey.json"),
                                 EmergencyCue{-1, 2, 255, 5, 10}},
                                {"{}", "{}", EmergencyCue{}},
                                {"action null", R"({"stEmergencyAction":null})", std::nullopt,
                                 "type must be number, but is null"},
                            });
}

TEST_F(TolvexCueRecords, FactoryPresetsPage) {
  using Presets = std::vector<TolvexPreset>;
  expectPages<Presets>(
      log, "parseTolvexPresets", "Failed to parse Presets JSON",
      TolvexJsonParser::parseTolvexPresets,
      {
          {"indexes from 0, hidden 1 when absent", page("Presets.json"),
           Presets{TolvexPreset{0, "Pellow split", 1, 2, 0, 0, 0, "2.0.0.10"},
                   TolvexPreset{1, "Vask pair", 0, 0, 3, 4, 0, ""},
                   TolvexPreset{2, "Service", 0, 0, 0, 0, 1, ""}}},
          {"not a list", "7", Presets{}},
          {"hidden null", page("Presets.hidden-null.json"), std::nullopt,
           "type must be number, but is null"},
          {"ip as a number", R"([{"ip":10}])", std::nullopt, "type must be string, but is number"},
      });
}

TEST_F(TolvexCueRecords, UserPresetsPageNeverFailsOnAnElement) {
  using Presets = std::vector<UserPreset>;
  // Positions are kept to the field's width; nothing limits the number of entries.
  std::string many = "[";
  for (int i = 0; i < 257; ++i) many += i ? ",{}" : "{}";
  const auto wrapped = TolvexJsonParser::parseUserPresets(many + "]");
  ASSERT_TRUE(wrapped);
  EXPECT_EQ(wrapped->at(254).index, 255);
  EXPECT_EQ(wrapped->at(255).index, 0);
  EXPECT_EQ(wrapped->at(256).index, 1);

  expectPages<Presets>(
      log, "parseUserPresets", "Failed to parse UserPresets JSON",
      TolvexJsonParser::parseUserPresets,
      {
          {"indexes from 1 and the owner rule", page("UserPresets.json"),
           Presets{UserPreset{1, 2, "Mine"}, UserPreset{2, 3, "Theirs"}, UserPreset{3, 0, ""},
                   UserPreset{4, 0, ""}}},
          {"Owner wins, 258 keeps 8 bits", R"([{"owner":1,"Owner":258}])",
           Presets{UserPreset{1, 2, ""}}},
          {"nothing is of the kind it should be",
           R"([{"Owner":true,"owner":null,"name":[],"Name":{}},null,"x"])",
           Presets{UserPreset{1, 0, ""}, UserPreset{2, 0, ""}, UserPreset{3, 0, ""}}},
          {"a bad envelope still fails", R"({"code":404})", std::nullopt,
           "Tolvex API response code 404"},
      });
}

}  // namespace
