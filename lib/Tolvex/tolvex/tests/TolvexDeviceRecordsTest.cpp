/*
 * Checks how the parser turns the device's JSON pages into records, one test per page: index, IP
 * configuration, settings and identify state. Each test hands expectPages the parse function, its
 * log name and failure message, and a table of rows. A row holds a description, the page text, and
 * either the expected record or std::nullopt with the error text. The first three pages fail when
 * a member mixes up text and number, while the identify page turns a value it cannot use into 0.
 */
#include <gtest/gtest.h>

#include "CapturedLogLines.h"
#include "TolvexJsonParser.h"
#include "TolvexPageFixtures.h"

namespace {

using namespace tolvex;
using tolvex::test::expectPages;
using tolvex::test::page;
using tolvex::test::recordWith;

class TolvexDeviceRecords : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture for each test, so lines logged while parsing one page cannot
  // count towards another test.
  mx::test::CapturedLogLines log;
};

// Members that are missing give empty strings, but a member that is present must be a string: null
// and numbers fail the page. DisplayVer is type-checked even when WebVer supplies the value. An
// envelope whose data is an array fails at the first member lookup, hence the at() error.
TEST_F(TolvexDeviceRecords, IndexPage) {
  expectPages<DeviceIndex>(
      log, "parseIndex", "Failed to parse Index JSON", TolvexJsonParser::parseIndex,
      {
          {"WebVer wins over DisplayVer", page("index.envelope.json"),
           DeviceIndex{"1.4.2", "1.0.1", "3.0", "00:1A:2B:3C:4D:5E", "7a70:00010203",
                       "12d 04:33:10"}},
          {"DisplayVer without WebVer", page("index.display-ver-only.json"),
           DeviceIndex{"1.3.0", "1.0.0", "2.1", "00:1a:2b:3c:4d:5f", "7A70:0001FFFE",
                       "0d 00:01:05"}},
          {"neither", R"({"FirmwareVer":"1"})", DeviceIndex{"1", "", "", "", "", ""}},
          {"DisplayVer is read even beside WebVer", page("index.display-ver-number.json"),
           std::nullopt, "type must be string, but is number"},
          {"MACAddress null", R"({"MACAddress":null})", std::nullopt,
           "type must be string, but is null"},
          {"an array payload", R"({"code":200,"data":[]})", std::nullopt, "cannot use at()"},
      });
}

TEST_F(TolvexDeviceRecords, IpConfigPage) {
  auto ip = [](const char* address, const char* mask, const char* gateway, bool dhcp) {
    return IpConfig{address, mask, gateway, dhcp};
  };
  expectPages<IpConfig>(log, "parseIpConfig", "Failed to parse IpConfig JSON",
                        TolvexJsonParser::parseIpConfig,
                        {
                            {"static, leading zeros", page("IP.static.json"),
                             ip("192.168.1.10", "255.255.255.0", "", false)},
                            {"no address mode reads as DHCP", page("IP.dhcp-without-mode.json"),
                             ip("10.0.0.1", "255.0.0.0", "10.0.0.254", true)},
                            {"mode 0", R"({"addressmode":0})", ip("", "", "", true)},
                            {"mode 1", R"({"addressmode":1})", ip("", "", "", false)},
                            {"mode 256 is static: the mode is not narrowed",
                             R"({"addressmode":256})", ip("", "", "", false)},
                            {"mode false is 0", R"({"addressmode":false})", ip("", "", "", true)},
                            {"abc is kept", R"({"ipaddress":"abc","gateway":"192.168.001.020"})",
                             ip("abc", "", "192.168.1.20", true)},
                            {"address as a number", page("IP.address-number.json"), std::nullopt,
                             "type must be string, but is number"},
                            {"mode as text", R"({"addressmode":"0"})", std::nullopt,
                             "type must be number, but is string"},
                        });
  // A record made without a page is not DHCP; a page without the member is.
  EXPECT_FALSE(IpConfig{}.dhcp);
}

// The record's values are given by position, so swapping two numeric members of DeviceSettings
// would still compile but change what the first row expects. Numbers are wrapped to the member's
// width instead of being rejected, and booleans count as 1 and 0.
TEST_F(TolvexDeviceRecords, SettingsPage) {
  const DeviceSettings defaults;
  expectPages<DeviceSettings>(
      log, "parseSettings", "Failed to parse Settings JSON", TolvexJsonParser::parseSettings,
      {
          {"every member", page("Setting.envelope.json"),
           DeviceSettings{"Stage Left", "TOLVEX Pellow", 12, 3, 7, 2, 2, 0, 0, 4711, 0, 1, 1, 1, 4,
                          9, 2, 2, 3}},
          {"{} gives the defaults", page("Setting.empty.json"), defaults},
          {"widths, booleans and fractions", page("Setting.widths.json"),
           recordWith<DeviceSettings>([](DeviceSettings& s) {
             s.deviceName = "Widths";
             // A 16-bit member keeps the value modulo 65536: 70000 - 65536 = 4464. The next one
             // has 8 bits, so 300 - 256 = 44.
             s.deviceId = 4464;      // 70000
             s.displayTimeout = 44;  // 300
             s.ledBrightness = 255;  // -1
             s.pinMode = 1;          // true
             // The default is 1, so a 0 here shows that false was stored and not skipped.
             s.universeMode = 0;     // false
             s.signalLossHoldTime = 5;
             // The fraction goes first, then -5 wraps in 16 bits: 65536 - 5 = 65531.
             s.signalLossFadeTime = 65531;  // -5.9 truncates to -5
           })},
          {"other letter case of GlobalRDMmode", page("Setting.rdm-mode-other-case.json"),
           recordWith<DeviceSettings>([](DeviceSettings& s) { s.deviceName = "Case"; })},
          {"no range check", R"({"DisplayTimeout":9})",
           recordWith<DeviceSettings>([](DeviceSettings& s) { s.displayTimeout = 9; })},
          {"DeviceID as a string", page("Setting.device-id-string.json"), std::nullopt,
           "type must be number, but is string"},
          {"DeviceName as a number", R"({"DeviceName":5})", std::nullopt,
           "type must be string, but is number"},
          {"a member null", R"({"startupCueNUM":null})", std::nullopt,
           "type must be number, but is null"},
      });
  // The {} row only shows that the parser leaves the type's own defaults alone. These checks pin
  // the actual numbers, so a changed default is noticed here.
  EXPECT_EQ(defaults.displayTimeout, 1);
  EXPECT_EQ(defaults.displayBrightness, 5);
  EXPECT_EQ(defaults.ledBrightness, 6);
  EXPECT_EQ(defaults.homeScreenMode, 1);
  EXPECT_EQ(defaults.globalRdmMode, 1);
  EXPECT_EQ(defaults.pinMode, 1);
  EXPECT_EQ(defaults.universeMode, 1);
  EXPECT_EQ(defaults.signalLossFadeTime, 5);
  EXPECT_EQ(defaults.startupCueNumber, 1);
  // One sum replaces eight checks: values that cannot be negative add up to 0 only if each of them
  // is 0.
  EXPECT_EQ(defaults.deviceId + defaults.pinNumber + defaults.artNetSyncMaster +
                defaults.sacnSyncMaster + defaults.signalLossMode + defaults.signalLossHoldTime +
                defaults.signalLossCueNumber + defaults.startupMode,
            0);
}

// Numbers and numeric text are both accepted; anything else reads as 0. 258 is 256 + 2 and keeps
// 2, but the text 4294967298, which is 2 to the power 32 plus 2, gives 0 because text too large
// for 32 bits is refused, not wrapped. Only the envelope's own code can still fail the page.
TEST_F(TolvexDeviceRecords, IdentifyPageNeverFailsOnItsPayload) {
  auto status = [](uint8_t value) { return IdentifyState{value}; };
  expectPages<IdentifyState>(
      log, "parseIdentify", "Failed to parse Identify JSON", TolvexJsonParser::parseIdentify,
      {
          {"2 in the envelope", page("Identify.identifying.json"), status(2)},
          {"the text 2", page("Identify.text.json"), status(2)},
          {"lower-case member", page("Identify.lower-case.json"), status(0)},
          {"the text on", R"({"IdentifyStatus":"on"})", status(0)},
          {"true", R"({"IdentifyStatus":true})", status(0)},
          {"258 keeps 8 bits", R"({"IdentifyStatus":258})", status(2)},
          {"2.7", R"({"IdentifyStatus":2.7})", status(2)},
          {"text beyond 32 bits", R"({"IdentifyStatus":"4294967298"})", status(0)},
          {"null", R"({"IdentifyStatus":null})", status(0)},
          {"an array payload", "[2]", status(0)},
          {"a bad envelope", R"({"code":503})", std::nullopt, "Tolvex API response code 503"},
      });
}

}  // namespace
