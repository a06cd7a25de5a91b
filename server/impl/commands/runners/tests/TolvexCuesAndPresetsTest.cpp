#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "CapturedLogLines.h"
#include "StructuredLogRecords.h"
#include "TolvexRunnerFixture.h"

namespace {

using mx::test::DeviceWorld;
using mx::test::kNodeIp;
using mx::test::TolvexRunnerTest;
using nlohmann::json;
using tolvex::HttpResult;
namespace model = org::openapitools::server::model;
using Strings = std::vector<std::string>;
using Pairs = std::vector<std::pair<std::string, std::string>>;

const std::string kPause = std::string("pause ") + kNodeIp;
const std::string kResume = std::string("resume ") + kNodeIp;
const std::string kCuesDue = std::string("refresh ") + kNodeIp + " 13";

using mx::test::page;

// A cue list page whose cue n (1-based) is given; the others empty.
std::string cuePage(size_t count, size_t number, const json& cue) {
  json list = json::array();
  for (size_t i = 1; i <= count; ++i) list.push_back(i == number ? cue : json::object());
  return page(list);
}

class TolvexCuesTest : public TolvexRunnerTest {};

TEST_F(TolvexCuesTest, CueFormsTable) {
  struct Row {
    const char* name;
    std::function<CommandResult()> run;
    const char* page;
    HttpResult result;
    const char* outcome;
    json observed;
    Strings gatewayCalls;
  };
  model::TolvexRunCue run7;
  run7.setCueNumber(7);
  model::TolvexSaveCue save4;
  save4.setCueNumber(4);
  model::TolvexCueSettings settings;
  settings.setFadeOffTime(12);
  const json saved = {{"cueNumber", 4}};
  const Row rows[] = {
      {"run cue 7",
       [&] { return runner.runCue(device(), run7); },
       "/run_cues",
       HttpResult::Success,
       "Success Update successful",
       "Cue 7 started",
       {kPause, kResume}},
      {"run cue unreachable",
       [&] { return runner.runCue(device(), run7); },
       "/run_cues",
       HttpResult::Unreachable,
       "Failure Run cue failed: Unable to reach the device",
       nullptr,
       {kPause, kResume}},
      {"save cue",
       [&] { return runner.saveCue(device(), save4); },
       "/save_cues",
       HttpResult::Success,
       "Success Cue saved",
       saved,
       {kPause, kResume, kCuesDue}},
      {"save cue silent",
       [&] { return runner.saveCue(device(), save4); },
       "/save_cues",
       HttpResult::Timeout,
       "PartialSuccess Cue save sent; device confirmation was not available",
       saved,
       {kPause, kResume, kCuesDue}},
      {"save cue unreachable",
       [&] { return runner.saveCue(device(), save4); },
       "/save_cues",
       HttpResult::Unreachable,
       "PartialSuccess Cue save sent; device confirmation was not available",
       saved,
       {kPause, kResume, kCuesDue}},
      {"save cue missing page",
       [&] { return runner.saveCue(device(), save4); },
       "/save_cues",
       HttpResult::NotFound,
       "Failure Save cue failed: Endpoint not found (device may not support this feature)",
       nullptr,
       {kPause, kResume, kCuesDue}},
      {"cue settings",
       [&] { return runner.saveCueSettings(device(), settings); },
       "/run_cues",
       HttpResult::Success,
       "Success Cue settings saved",
       {{"fadeOffTime", 12}},
       {kPause, kResume}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    gateway.calls.clear();
    const size_t base = hub.size();
    ASSERT_TRUE(row.run());
    EXPECT_EQ(gateway.calls, Strings{kPause});
    finish(row.page, row.result);
    EXPECT_EQ(lastResult(), row.outcome);
    EXPECT_EQ(last().observedValue.get(), row.observed);
    EXPECT_EQ(gateway.calls, row.gatewayCalls);
    EXPECT_EQ(urls(base).size(), 1u);  // no read-back
    EXPECT_EQ(lastPrevious(), json());
  }
  EXPECT_EQ(form(0), (Pairs{{"CuesResendEth", "0"}, {"RunCue", "7"}}));

  // Resumed also when the answer comes after the command timed out.
  gateway.calls.clear();
  ASSERT_TRUE(runner.runCue(device(), run7));
  clocks.advanceMs(40000);
  coordinator.checkTimeouts();
  EXPECT_EQ(lastResult(), "Timeout Command timed out");
  finish("/run_cues", HttpResult::Success);
  EXPECT_EQ(gateway.calls, (Strings{kPause, kResume}));
  EXPECT_EQ(lastResult(), "Timeout Command timed out");
}

TEST_F(TolvexCuesTest, CueOptionTable) {
  struct Row {
    const char* name;
    bool cachedList;
    int cueNumber;
    json readBackCue;  // cue 3 of the page read back
    HttpResult readBack;
    const char* outcome;
    json observed;
  };
  const json stored = {{"Name", "Look"}, {"fadeTime", 20}, {"holdTime", 0}, {"linkCue", 0}};
  const Row rows[] = {
      {"a name ending in two blanks matches",
       true,
       3,
       stored,
       HttpResult::Success,
       "Success Update successful",
       {{"cueNumber", 3}, {"name", "Look"}, {"fadeTime", 20}, {"holdTime", 0}, {"linkCue", 0}}},
      {"the list is read first when never read",
       false,
       3,
       stored,
       HttpResult::Success,
       "Success Update successful",
       {{"cueNumber", 3}, {"name", "Look"}, {"fadeTime", 20}, {"holdTime", 0}, {"linkCue", 0}}},
      {"an unlisted cue", true, 9, stored, HttpResult::Success,
       "PartialSuccess Cue verification mismatch after update", json::object()},
      {"another name",
       true,
       3,
       {{"Name", "Other"}},
       HttpResult::Success,
       "PartialSuccess Cue verification mismatch after update",
       {{"cueNumber", 3}, {"name", "Other"}, {"fadeTime", 0}, {"holdTime", 0}, {"linkCue", 0}}},
      {"read-back timed out", true, 3, stored, HttpResult::Timeout,
       "PartialSuccess Update sent, but verification timed out while the device was applying "
       "changes",
       nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    tolvex::Cue cached;
    cached.number = 3;
    cached.name = "Old";
    cached.fadeTime = 20;  // kept: the option does not set it
    cache([&](tolvex::TolvexDeviceInfo& info) {
      info.cues.reset();
      if (row.cachedList)
        info.cues = std::vector<tolvex::Cue>{tolvex::Cue{}, tolvex::Cue{}, cached};
    });
    gateway.calls.clear();
    const size_t base = hub.size();
    model::TolvexCueOption option;
    option.setCueNumber(row.cueNumber);
    option.setName("Look  ");
    ASSERT_TRUE(runner.setCueOption(device(), option));
    if (!row.cachedList) {
      finish("/Cues.json", HttpResult::Success, cuePage(3, 3, {{"Name", "Old"}, {"fadeTime", 20}}));
    }
    const size_t post = hub.size() - 1;
    EXPECT_EQ(form(post), (Pairs{{"idx", std::to_string(row.cueNumber)},
                                 {"Name", "Look  "},
                                 {"fadeTime", row.cueNumber == 3 ? "20" : "0"},
                                 {"holdTime", "0"},
                                 {"linkCue", "0"}}));
    finish("/edit_cues", HttpResult::Success);
    EXPECT_EQ(gateway.calls, (Strings{kPause, kResume, kCuesDue}));
    finish("/Cues.json", row.readBack, cuePage(4, 3, row.readBackCue));
    EXPECT_EQ(lastResult(), row.outcome);
    EXPECT_EQ(last().observedValue.get(),
              row.readBack == HttpResult::Success ? row.observed : last().expectedValue.get());
    EXPECT_EQ(urls(base).back(), "GET /Cues.json");
  }
  // A first read that fails still resumes the refresh.
  cache([](tolvex::TolvexDeviceInfo& info) { info.cues.reset(); });
  gateway.calls.clear();
  model::TolvexCueOption option;
  option.setCueNumber(1);
  ASSERT_TRUE(runner.setCueOption(device(), option));
  finish("/Cues.json", HttpResult::Unreachable);
  EXPECT_EQ(lastResult(), "Failure Update cue option failed: Unable to reach the device");
  EXPECT_EQ(gateway.calls, (Strings{kPause, kResume}));
}

class TolvexPresetsTest : public TolvexRunnerTest {
 protected:
  void cacheType(std::optional<std::string> type) {
    cache([&](tolvex::TolvexDeviceInfo& info) {
      info.settings.reset();
      if (type) {
        tolvex::DeviceSettings settings;
        settings.deviceType = *type;
        info.settings = settings;
      }
    });
  }
};

TEST_F(TolvexPresetsTest, FactoryPresetFormsByDeviceType) {
  struct Row {
    std::optional<std::string> type;
    int index;
    Pairs form;
    const char* log;
  };
  const Row rows[] = {
      {"TOLVEX Vask",
       15,
       {{"idx", "15"},
        {"universe", "2"},
        {"universe2", "3"},
        {"universe3", "4"},
        {"PresetNum", "15"}},
       "Loading Vask factory preset 15"},
      {"TOLVEX Vask",
       14,
       {{"idx", "14"}, {"universe", "2"}, {"PresetNum", "14"}},
       "Loading factory preset"},
      {"TOLVEX Pellow",
       15,
       {{"idx", "15"}, {"universeA", "5"}, {"universeB", "0"}, {"PresetNum", "15"}},
       "Loading Pellow factory preset"},
      {std::nullopt,
       15,
       {{"idx", "15"}, {"universe", "2"}, {"PresetNum", "15"}},
       "Loading factory preset"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.type.value_or("never read") + " " + std::to_string(row.index));
    mx::test::CapturedLogLines log;
    cacheType(row.type);
    model::TolvexLoadFactoryPreset preset;
    preset.setPresetIndex(row.index);
    preset.setStartUniverse(2);
    preset.setUniverse2(3);
    preset.setUniverse3(4);
    preset.setUniverseA(5);
    const size_t base = hub.size();
    ASSERT_TRUE(runner.loadFactoryPreset(device(), preset));
    EXPECT_EQ(urls(base), Strings{"POST /save_preset_tolvex"});  // no settings read
    EXPECT_EQ(form(base), row.form);
    EXPECT_EQ(mx::test::structuredRecords(log, row.log).size(), 1u);
    gateway.calls.clear();
    finish("/save_preset_tolvex", HttpResult::Success);
    EXPECT_EQ(lastResult(), "Success Update successful");
    EXPECT_EQ(last().observedValue.get(),
              "Factory preset " + std::to_string(row.index) + " loaded");
    EXPECT_EQ(gateway.calls, Strings{std::string("reset ") + kNodeIp});
  }
}

TEST_F(TolvexPresetsTest, LoadOutcomes) {
  std::vector<std::string> lost;
  TolvexRunnerCallbacks callbacks;
  callbacks.onPresetConnectionLost = [&](const std::string& id, const std::string& ip,
                                         UnifiedDevice* unified) {
    lost.push_back(id + " " + ip + (unified ? " found" : " gone"));
  };
  runner.setCallbacks(callbacks);
  struct Row {
    bool user;
    HttpResult result;
    const char* outcome;
    json observed;
    const char* lostLog;  // null: none
  };
  const Row rows[] = {
      {true, HttpResult::Success, "Success Update successful", "User preset 4 loaded", nullptr},
      {true, HttpResult::Unreachable, "PartialSuccess Update successful",
       "User preset 4 applied (device reconnecting)",
       "Connection lost after user preset load \xEF\xBF\xBD treating as possible success (device "
       "may have changed IP)"},
      {false, HttpResult::Unreachable, "PartialSuccess Update successful",
       "Factory preset 4 applied (device reconnecting)",
       "Connection lost after factory preset load \xEF\xBF\xBD treating as possible success "
       "(device may have changed IP)"},
      {true, HttpResult::Timeout, "Failure Load user preset failed: Device response timeout",
       nullptr, nullptr},
      {false, HttpResult::InvalidResponse,
       "Failure Load factory preset failed: Invalid response from device", nullptr, nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.outcome);
    mx::test::CapturedLogLines log;
    lost.clear();
    const size_t base = hub.size();
    if (row.user) {
      model::TolvexLoadUserPreset preset;
      preset.setPresetNumber(4);
      ASSERT_TRUE(runner.loadUserPreset(device(), preset));
      EXPECT_EQ(form(base), (Pairs{{"PresetWithIP", "1"}, {"PresetNum", "103"}}));
    } else {
      model::TolvexLoadFactoryPreset preset;
      preset.setPresetIndex(4);
      ASSERT_TRUE(runner.loadFactoryPreset(device(), preset));
    }
    finish(row.user ? "/load_preset_tolvex" : "/save_preset_tolvex", row.result);
    EXPECT_EQ(lastResult(), row.outcome);
    EXPECT_EQ(last().observedValue.get(), row.observed);
    if (row.lostLog) {
      const auto records = mx::test::structuredRecords(log, row.lostLog);
      ASSERT_EQ(records.size(), 1u);
      EXPECT_EQ(records[0]["metadata"][row.user ? "presetNumber" : "presetIdx"], "4");
      EXPECT_EQ(records[0]["event"], "api.device.preset_load");
      EXPECT_EQ(lost, Strings{std::string(DeviceWorld::kUuidText) + " " + kNodeIp + " found"});
    } else {
      EXPECT_TRUE(lost.empty());
    }
  }
  model::TolvexLoadUserPreset withoutIp;
  withoutIp.setPresetNumber(1);
  withoutIp.setPresetWithIp(false);
  const size_t base = hub.size();
  ASSERT_TRUE(runner.loadUserPreset(device(), withoutIp));
  EXPECT_EQ(field(base, "PresetWithIP"), "0");
}

TEST_F(TolvexPresetsTest, SavedPresetIsComparedByIndexAndExactName) {
  struct Row {
    const char* listedName;
    const char* outcome;
  };
  const Row rows[] = {
      {"Evening Show", "Success Update successful"},
      {"evening show", "PartialSuccess User preset verification mismatch after update"}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.listedName);
    model::TolvexSaveUserPreset preset;
    preset.setPresetIndex(2);
    preset.setName("Evening Show");
    const size_t base = hub.size();
    ASSERT_TRUE(runner.saveUserPreset(device(), preset));
    EXPECT_EQ(urls(base), Strings{"POST /save_user_preset"});
    finish("/save_user_preset", HttpResult::Success);
    EXPECT_EQ(gateway.calls.back(), std::string("refresh ") + kNodeIp + " 18");
    finish("/UserPresets.json", HttpResult::Success,
           json::array({{{"name", "First"}}, {{"name", row.listedName}}}).dump());
    EXPECT_EQ(lastResult(), row.outcome);
    EXPECT_EQ(last().observedValue.get(),
              json::parse(std::string(R"([{"index":1,"name":"First"},{"index":2,"name":")") +
                          row.listedName + "\"}]"));
  }
  model::TolvexSaveUserPreset preset;
  preset.setPresetIndex(2);
  preset.setName("X");
  ASSERT_TRUE(runner.saveUserPreset(device(), preset));
  finish("/save_user_preset", HttpResult::AuthRequired);
  EXPECT_EQ(lastResult(), "Failure Save user preset failed: Authentication required");
}

}  // namespace
