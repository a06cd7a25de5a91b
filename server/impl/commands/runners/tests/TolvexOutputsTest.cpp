#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "CapturedLogLines.h"
#include "StructuredLogRecords.h"
#include "TolvexRecordWriters.h"
#include "TolvexRunnerFixture.h"

namespace {

using mx::test::kNodeIp;
using mx::test::TolvexRunnerTest;
using nlohmann::json;
using tolvex::HttpResult;
using OutputPort = org::openapitools::server::model::TolvexOutputPortUpdate;
using EmergencyCue = org::openapitools::server::model::TolvexEmergencyCueUpdate;
using Strings = std::vector<std::string>;

class TolvexOutputsTest : public TolvexRunnerTest {
 protected:
  void cacheOutputs(int universeMode) {
    cache([&](tolvex::TolvexDeviceInfo& info) {
      tolvex::DeviceSettings settings;
      settings.universeMode = uint8_t(universeMode);
      info.settings = settings;
      tolvex::OutputPort port;
      port.dmxAddress = 40;
      port.curveMode = 2;
      info.outputPorts = std::vector{port, port};
      info.outputSource = tolvex::OutputSource{0, 3};
    });
  }
};

TEST_F(TolvexOutputsTest, OutputPortsTable) {
  struct Row {
    const char* name;
    bool cachedPages;
    std::function<void(OutputPort&)> set;
    Strings urls;    // the requests of the change, in order
    Strings checks;  // "request:key=value"
  };
  const Row rows[] = {
      {"limit level only: no source",
       true,
       [](OutputPort& p) { p.setLimitLevel(80); },
       {"POST /save_dmx_port", "GET /OutputPorts.json"},
       {"0:idx=2", "0:ptLimitLevel=80", "0:ptDMXAddress=40", "0:ptCurveMode=2"}},
      {"universe 5 over Art-Net in mode 0 posts 4 first",
       true,
       [](OutputPort& p) {
         p.setUniverse(5);
         p.setProtocol(0);
       },
       {"POST /save_output_source", "POST /save_dmx_port", "GET /OutputPorts.json"},
       {"0:ptUniverse=4", "0:ptProtocol=0", "1:ptDMXAddress=40"}},
      {"pages never read: the ports are read before the port is posted",
       false,
       [](OutputPort& p) { p.setMode(1); },
       {"GET /OutputPorts.json", "POST /save_dmx_port", "GET /OutputPorts.json"},
       {"1:ptMode=1", "1:ptDMXAddress=17", "1:ptCurveMode=3"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const size_t base = hub.size();
    cache([](tolvex::TolvexDeviceInfo& info) {
      info.outputPorts.reset();
      info.outputSource.reset();
      info.settings.reset();
    });
    if (row.cachedPages) cacheOutputs(0);
    OutputPort changed;
    row.set(changed);
    ASSERT_TRUE(runner.setOutputPorts(device(), {OutputPort(), changed}));
    tolvex::OutputPort node;
    node.dmxAddress = 17;
    node.curveMode = 3;
    const std::string nodePage = json::array({json(node), json(node)}).dump();
    if (!row.cachedPages) finish("/OutputPorts.json", HttpResult::Success, nodePage);
    if (row.urls.front() == "POST /save_output_source") {
      finish("/save_output_source", HttpResult::Success);
    }
    ASSERT_EQ(urls(base).size(), row.urls.size() - 1);
    for (const std::string& check : row.checks) {
      const size_t colon = check.find(':'), eq = check.find('=');
      EXPECT_EQ(
          field(base + std::stoul(check.substr(0, colon)), check.substr(colon + 1, eq - colon - 1)),
          check.substr(eq + 1))
          << check;
    }
    // The node shows what it was sent.
    tolvex::OutputPort stored = node;
    for (const auto& [key, value] : form(hub.size() - 1)) {
      if (key == "ptLimitLevel") stored.limitLevel = uint8_t(std::stoi(value));
      if (key == "ptMode") stored.mode = uint8_t(std::stoi(value));
      if (key == "ptDMXAddress") stored.dmxAddress = uint16_t(std::stoi(value));
    }
    finish("/save_dmx_port", HttpResult::Success);
    EXPECT_EQ(gateway.calls.back(), std::string("refresh ") + kNodeIp + " 22");
    finish("/OutputPorts.json", HttpResult::Success,
           json::array({json(node), json(stored)}).dump());
    EXPECT_EQ(urls(base), row.urls);
    EXPECT_EQ(lastResult(), "Success Update successful");
  }
}

TEST_F(TolvexOutputsTest, OutputPortRefusalsAndFailures) {
  cacheOutputs(1);
  OutputPort a, b;
  a.setMode(1);
  b.setMode(2);
  for (const std::vector<OutputPort>& list :
       {std::vector<OutputPort>{}, std::vector<OutputPort>{OutputPort(), OutputPort()},
        std::vector<OutputPort>{a, b}}) {
    const CommandResult refused = runner.setOutputPorts(device(), list);
    ASSERT_FALSE(refused);
    EXPECT_EQ(commandErrorMessage(refused.error()), "Invalid parameter");
  }
  EXPECT_EQ(hub.size(), 0u);
  EXPECT_TRUE(commands.started.empty());

  mx::test::CapturedLogLines log;
  OutputPort source;
  source.setProtocol(1);
  ASSERT_TRUE(runner.setOutputPorts(device(), {source}));
  finish("/save_output_source", HttpResult::Unreachable);
  EXPECT_EQ(lastResult(), "Failure output source update failed: Unable to reach the device");
  EXPECT_EQ(urls(), Strings{"POST /save_output_source"});
  const auto warning = mx::test::structuredRecords(log, "Output source save failed");
  ASSERT_EQ(warning.size(), 1u);
  EXPECT_EQ(warning[0]["metadata"]["ip"], kNodeIp);
  const auto sent = mx::test::structuredRecords(log, "Sending Tolvex output port update");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["metadata"]["portIndex"], "1");

  ASSERT_TRUE(runner.setOutputPorts(device(), {a}));
  finish("/save_dmx_port", HttpResult::DeviceError);
  EXPECT_EQ(lastResult(), "Failure output ports update failed: Device internal error");
}

TEST_F(TolvexOutputsTest, AnAppliedSourceChangeVerifies) {
  cacheOutputs(1);
  OutputPort entry;
  entry.setUniverse(9);
  entry.setProtocol(1);
  ASSERT_TRUE(runner.setOutputPorts(device(), {entry}));
  EXPECT_EQ(lastPrevious().at(0).at("universe"), 3);
  finish("/save_output_source", HttpResult::Success);
  finish("/save_dmx_port", HttpResult::Success);
  tolvex::OutputPort port;
  port.dmxAddress = 40;
  port.curveMode = 2;
  finish("/OutputPorts.json", HttpResult::Success, json::array({json(port), json(port)}).dump());
  EXPECT_EQ(lastResult(), "Success Update successful");
  EXPECT_EQ(cached([](const tolvex::TolvexDeviceInfo& i) { return i.outputSource; }),
            (tolvex::OutputSource{1, 9}));
}

TEST_F(TolvexOutputsTest, EmergencyCueKeepsTheNodesOtherFields) {
  struct Row {
    bool cachedPage;
    Strings urls;
  };
  const Row rows[] = {
      {true, {"POST /save_emergency_key", "GET /EmergencyKey.json"}},
      {false, {"GET /EmergencyKey.json", "POST /save_emergency_key", "GET /EmergencyKey.json"}},
  };
  const tolvex::EmergencyCue node{7, 2, 200, 5, 10};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.cachedPage);
    const size_t base = hub.size();
    cache([&](tolvex::TolvexDeviceInfo& info) {
      info.emergencyCue.reset();
      if (row.cachedPage) info.emergencyCue = node;
    });
    EmergencyCue cue;
    cue.setCueNumber(3);
    ASSERT_TRUE(runner.setEmergencyCue(device(), cue));
    EXPECT_EQ(lastPrevious(), row.cachedPage ? json::parse(R"({"cueNumber":7,"action":2,
        "sendValue":200,"fadeOffTime":5,"holdTime":10})")
                                             : json::object());
    if (!row.cachedPage) finish("/EmergencyKey.json", HttpResult::Success, json(node).dump());
    const size_t post = hub.size() - 1;
    EXPECT_EQ(form(post),
              (std::vector<std::pair<std::string, std::string>>{{"ptEmergencyCueNum", "3"},
                                                                {"ptEmergencyFadeOffTime", "5"},
                                                                {"ptEmergencyHoldTime", "10"},
                                                                {"ptEmergencySendValue", "200"},
                                                                {"stEmergencyAction", "2"}}));
    finish("/save_emergency_key", HttpResult::Success);
    tolvex::EmergencyCue stored = node;
    stored.cueNumber = 3;
    finish("/EmergencyKey.json", HttpResult::Success, json(stored).dump());
    EXPECT_EQ(urls(base), row.urls);
    EXPECT_EQ(lastResult(), "Success Update successful");
    EXPECT_EQ(gateway.calls.back(), std::string("refresh ") + kNodeIp + " 21");
  }
  // A first read that fails ends the change before anything is posted.
  const size_t base = hub.size();
  cache([](tolvex::TolvexDeviceInfo& info) { info.emergencyCue.reset(); });
  ASSERT_TRUE(runner.setEmergencyCue(device(), EmergencyCue()));
  finish("/EmergencyKey.json", HttpResult::Timeout);
  EXPECT_EQ(lastResult(), "Failure Emergency cue update failed: Device response timeout");
  EXPECT_EQ(urls(base), Strings{"GET /EmergencyKey.json"});
}

TEST_F(TolvexOutputsTest, EmergencyTestPausesTheRefreshOnlyMeanwhile) {
  ASSERT_TRUE(runner.testEmergencyCue(device()));
  EXPECT_EQ(form(0), (std::vector<std::pair<std::string, std::string>>{{"ptEmergencyTest", "1"}}));
  EXPECT_EQ(gateway.calls, Strings{std::string("pause ") + kNodeIp});
  finish("/save_emergency_key", HttpResult::Success);
  EXPECT_EQ(gateway.calls,
            (Strings{std::string("pause ") + kNodeIp, std::string("resume ") + kNodeIp}));
  EXPECT_EQ(lastResult(), "Success Emergency cue test triggered");
  EXPECT_EQ(last().observedValue.get(), json());
  EXPECT_EQ(urls(), Strings{"POST /save_emergency_key"});

  ASSERT_TRUE(runner.testEmergencyCue(device()));
  finish("/save_emergency_key", HttpResult::Unreachable);
  EXPECT_EQ(lastResult(), "Failure Emergency cue test failed: Unable to reach the device");
  EXPECT_EQ(gateway.calls.back(), std::string("resume ") + kNodeIp);
  EXPECT_EQ(runner.testEmergencyCue(device(false)).error(), CommandError(DeviceError::Unsupported));
}

}  // namespace
