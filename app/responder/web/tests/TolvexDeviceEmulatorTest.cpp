/*
 * Checks the emulated device's HTTP pages by calling the emulator directly, without a socket. The
 * fixture gives it a fixed configuration, a clock that moves only by hand and hooks that record
 * their calls and answer as the test wishes. Most tests post a form and then read the effect back
 * through the JSON pages, so one emulator carries its state from step to step. Two free functions,
 * the uptime text and the form parser, are tested on their own.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "TolvexDeviceEmulator.h"

namespace {

using nimbrel::webui::AuthResponse;
using nlohmann::json;

class ManualClock : public OVSystemTimeInterface {
 public:
  int64_t nowMicros() const override { return micros; }
  // Starts at 5,000 seconds instead of 0, so a first uptime of 0 shows that time is counted from
  // the emulator's start and not from the clock's zero.
  int64_t micros = 5'000'000'000;
};

ResponderConfig tolvexConfig() {
  ResponderConfig config = ResponderConfig::defaults();
  config.tolvex.enabled = true;
  config.tolvex.deviceName = "Node A";
  config.tolvex.deviceType = "TOLVEX Pellow";
  config.tolvex.deviceId = 7;
  config.tolvex.firmwareVersion = "1.2.3";
  config.tolvex.webVersion = "4.5";
  config.tolvex.bootVersion = "0.9";
  config.rdmDevice.uid = RdmUid(0x7FF0, 0x10000001);
  // Replaces whatever ports the defaults bring with exactly two. Port 1 keeps the default
  // direction, which the ports page shows as mode 2.
  config.artNet.ports.assign(2, ResponderConfig::ArtNetPort{});
  config.artNet.ports[0].universe = 3;
  config.artNet.ports[0].direction = "Input";
  config.artNet.ports[1].universe = 4;
  return config;
}

// What the hooks were called with and what they shall answer. The hooks read it at each call, so a
// test can change an answer while the emulator is in use.
struct Calls {
  std::vector<std::pair<IPv4, IPv4>> network;
  std::vector<bool> identify;
  bool networkResult = true;
  bool rebootResult = false;  // the refusing script executor
  bool resetResult = false;
  std::vector<std::string> checked;
  // Used for one request only; the hook empties it when it hands it out.
  std::optional<TolvexFailureOutcome> failure;
};

class TolvexDeviceEmulatorTest : public ::testing::Test {
 protected:
  // hooks() runs while the emulator is being built and its lambdas keep this, so they rely on
  // calls being constructed already.
  TolvexDeviceEmulatorTest() : emulator(tolvexConfig(), hooks(), &clock) {
    emulator.setNetworkAddress(IPv4::fromOctets(192, 168, 1, 20), IPv4::fromOctets(255, 255, 0, 0),
                               {0x02, 0x42, 0x0a, 0x2a, 0x00, 0x05});
  }

  TolvexEmulatorHooks hooks() {
    TolvexEmulatorHooks h;
    h.applyNetwork = [this](IPv4 a, IPv4 m) {
      calls.network.emplace_back(a, m);
      return calls.networkResult;
    };
    h.reboot = [this] { return calls.rebootResult; };
    h.resetToDefaults = [this] { return calls.resetResult; };
    h.identify = [this](bool on) {
      calls.identify.push_back(on);
      return true;
    };
    h.failureCheck = [this](const std::string& target) {
      calls.checked.push_back(target);
      TolvexFailureOutcome outcome;
      // Taking the outcome out with exchange makes it hit a single request. The page reads that a
      // test makes afterwards get the empty outcome and are answered normally.
      if (calls.failure) outcome = *std::exchange(calls.failure, std::nullopt);
      return outcome;
    };
    return h;
  }

  std::optional<AuthResponse> get(const std::string& path) {
    return emulator.handle("GET", path, "");
  }
  std::optional<AuthResponse> post(const std::string& path, const std::string& body) {
    return emulator.handle("POST", path, body);
  }
  // Fetches a page that must succeed and parses it. It uses EXPECT because the ASSERT macros
  // cannot return from a function with a result; a missing reply gives a null JSON value, so the
  // optional is not dereferenced.
  json page(const std::string& path) {
    auto reply = get(path);
    EXPECT_TRUE(reply) << path;
    if (!reply) return nullptr;
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(reply->contentType, "application/json; charset=utf-8");
    EXPECT_TRUE(reply->headers.empty());
    return json::parse(reply->body);
  }

  // The order of these members matters: calls and clock are built before the emulator that refers
  // to them and destroyed after it.
  Calls calls;
  ManualClock clock;
  TolvexDeviceEmulator emulator;
};

TEST_F(TolvexDeviceEmulatorTest, PagesOfANewEmulation) {
  // Compared as text, which also fixes the key order and the spacing. It must come before the
  // clock is moved, while the uptime is still 0.
  EXPECT_EQ(get("/Status.json")->body, R"({"lastError":"","online":true,"uptime":0})");
  // 65 minutes are 3,900 seconds: the status page gives the exact number, the index page only the
  // whole hour, "1h".
  clock.micros += 65LL * 60 * 1'000'000;
  const json index = page("/index.json");
  EXPECT_EQ(index, json::parse(R"({"BootVer":"0.9","FirmwareVer":"1.2.3","MACAddress":
      "02:42:0a:2a:00:05","OnTime":"1h","RDMUID":"7FF0:10000001","WebVer":"4.5"})"));
  EXPECT_EQ(page("/Status.json")["uptime"], 3900);
  EXPECT_EQ(page("/IP.json"), json::parse(R"({"addressmode":3,"gateway":"",
      "ipaddress":"192.168.1.20","netmask":"255.255.0.0"})"));
  EXPECT_EQ(get("/DMXInputab.json")->body, "[]");
  const json merge = page("/DMXInputmerger.json");
  EXPECT_EQ(merge["MergerOffsetAddr"], 1);
  EXPECT_EQ(merge["MergerRangeTo"], 512);
  EXPECT_EQ(page("/DMXInputMerger.json"), merge);  // the device client's spelling
  EXPECT_EQ(page("/Identify.json"), json::parse(R"({"IdentifyStatus":0,"identifyStatus":0})"));

  const json ports = page("/DMXPorts.json");
  ASSERT_EQ(ports.size(), 2u);
  EXPECT_EQ(ports[0]["ptUniverse"], 3);
  EXPECT_EQ(ports[0]["ptMode"], 1);  // "Input" in any case
  EXPECT_EQ(ports[1]["ptMode"], 2);
  EXPECT_EQ(ports[1]["ptRDM"], 1);
  EXPECT_EQ(ports[1]["ptResendProtocol"], 2);
  EXPECT_EQ(ports[1]["ptEmergencyLevel"], 255);

  const json settings = page("/Setting.json");
  // The count catches a field that is added or lost without being named below.
  EXPECT_EQ(settings.size(), 19u);
  EXPECT_EQ(settings["DeviceName"], "Node A");
  EXPECT_EQ(settings["DeviceID"], 7);
  EXPECT_EQ(settings["signallossfadetime"], 5);
  EXPECT_EQ(settings["startupCueNUM"], 1);
  EXPECT_EQ(settings["GlobalRDMmode"], 1);
}

TEST(TolvexUptimeText, LargestUnitTruncated) {
  // The value is divided down and the rest dropped: 125 s give "2m" and 3,599 s still "59m". Hours
  // are the largest unit, so 90,000 s are "25h" and not a day.
  const std::pair<uint64_t, const char*> cases[] = {
      {0, "0s"}, {59, "59s"}, {60, "1m"}, {125, "2m"}, {3599, "59m"}, {3900, "1h"}, {90000, "25h"}};
  for (const auto& [seconds, expected] : cases) EXPECT_EQ(formatUptime(seconds), expected);
}

TEST_F(TolvexDeviceEmulatorTest, RequestsThatAreNoPage) {
  // Method and path must match exactly, in case as well, and a query makes the path a different
  // one. The emulator then returns no reply at all instead of an error page.
  const std::pair<const char*, const char*> cases[] = {
      {"GET", "/index.json?x=1"},  {"GET", "/DMXInputAB.json"},
      {"GET", "/setting.json"},    {"GET", "/"},
      {"HEAD", "/index.json"},     {"PUT", "/save_info"},
      {"DELETE", "/Setting.json"}, {"POST", "/index.json"},
      {"get", "/index.json"},
  };
  for (const auto& [method, path] : cases) {
    EXPECT_FALSE(emulator.handle(method, path, "")) << method << " " << path;
  }
}

// Both requests name real pages, so the missing replies come from the switch alone. The flag shows
// that the failure check is not consulted either, so a disabled emulator uses up no rule.
TEST(TolvexDeviceEmulatorDisabled, AnswersNothingAndAsksNoRule) {
  ResponderConfig config = tolvexConfig();
  config.tolvex.enabled = false;
  bool asked = false;
  TolvexEmulatorHooks hooks;
  hooks.failureCheck = [&](const std::string&) {
    asked = true;
    return TolvexFailureOutcome{};
  };
  TolvexDeviceEmulator emulator(config, std::move(hooks), nullptr);
  EXPECT_FALSE(emulator.handle("GET", "/Setting.json", ""));
  EXPECT_FALSE(emulator.handle("POST", "/set_identify", "IdentifyStatus=1"));
  EXPECT_FALSE(asked);
}

TEST_F(TolvexDeviceEmulatorTest, SaveInfo) {
  struct Case {
    const char* body;
    int status;
    const char* reply;
    const char* lastError;
    const char* ipaddress;
  };
  const Case cases[] = {
      {"addressmode=0&ipaddress=10.0.0.5&netmask=255.255.255.0", 400,
       "DHCP mode is not supported\n", "DHCP mode is not supported", "192.168.1.20"},
      {"ipaddress=10.0.0.5&netmask=255.255.255.0&gateway=10.0.0.1", 200, "OK\n", "", "10.0.0.5"},
      {"ipaddress=0.0.0.0&netmask=255.255.255.0", 400, "Invalid IP configuration\n",
       "Invalid IP configuration", "10.0.0.5"},
      {"ipaddress=10.0.0.6", 400, "Invalid IP configuration\n", "Invalid IP configuration",
       "10.0.0.5"},
      {"ipaddress=10.0.0.256&netmask=255.0.0.0", 400, "Invalid IP configuration\n",
       "Invalid IP configuration", "10.0.0.5"},
      // The Tolvex client zero-pads its addresses; "addressmode" 3 is a static address.
      {"addressmode=3&ipaddress=010.000.000.007&netmask=255.255.255.000&gateway=000.000.000.000",
       200, "OK\n", "", "10.0.0.7"},
  };
  for (const Case& c : cases) {
    const auto reply = post("/save_info", c.body);
    ASSERT_TRUE(reply) << c.body;
    EXPECT_EQ(reply->status, c.status) << c.body;
    EXPECT_EQ(reply->body, c.reply) << c.body;
    EXPECT_EQ(reply->contentType, "text/plain; charset=utf-8");
    EXPECT_EQ(page("/Status.json")["lastError"], c.lastError) << c.body;
    EXPECT_EQ(page("/IP.json")["ipaddress"], c.ipaddress) << c.body;
  }
  // Only the two accepted rows reached the hook; a form that fails the checks must not touch the
  // network.
  ASSERT_EQ(calls.network.size(), 2u);
  EXPECT_EQ(calls.network[0].first, IPv4::fromOctets(10, 0, 0, 5));
  EXPECT_EQ(calls.network[0].second, IPv4::fromOctets(255, 255, 255, 0));
  EXPECT_EQ(page("/IP.json")["netmask"], "255.255.255.0");
  EXPECT_EQ(page("/IP.json")["gateway"], "");

  // When the hook refuses, the pages must go on showing the address that is really in force. The
  // reply and lastError carry different texts here, unlike the refusals above.
  calls.networkResult = false;
  const auto refused = post("/save_info", "ipaddress=10.0.0.9&netmask=255.0.0.0");
  EXPECT_EQ(refused->status, 500);
  EXPECT_EQ(refused->body, "Failed to apply IP configuration\n");
  EXPECT_EQ(page("/Status.json")["lastError"], "IP configuration apply failed");
  EXPECT_EQ(page("/IP.json")["ipaddress"], "10.0.0.7");
}

TEST_F(TolvexDeviceEmulatorTest, SaveSetting) {
  // Leaves an error text behind, so that the check at the end proves that saving settings clears
  // it.
  EXPECT_EQ(post("/save_info", "addressmode=0")->status, 400);
  // One form mixes good and bad values, and the reply is still 200: each field is judged by
  // itself, and a bad one keeps its old value without stopping the others.
  const auto reply = post("/save_setting",
                          "DisplayBrightness=300&PinNum=70000&DeviceName=Hall+B%2f%zz&"
                          "LEDBrightness=dim&DeviceID=+12x&ArtNetSyncMaster=1&Unknown=5&"
                          "HomeScreenMode=-1&startupCueNUM=4294967296&DeviceType=");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->body, "OK\n");
  const json s = page("/Setting.json");
  // 300 is 256 + 44, so 44 is left.
  EXPECT_EQ(s["DisplayBrightness"], 44);   // low 8 bits
  EXPECT_EQ(s["PinNum"], 70000 & 0xFFFF);  // low 16 bits
  // The plus became a space and %2f a slash, while %zz is no valid escape and stays as it was
  // sent.
  EXPECT_EQ(s["DeviceName"], "Hall B/%zz");
  // An empty value is stored for a text field; it is not treated as a missing one.
  EXPECT_EQ(s["DeviceType"], "");
  EXPECT_EQ(s["LEDBrightness"], 6);  // not a number: unchanged
  // The plus is decoded to a space first, so the number is read from " 12x": leading space
  // skipped, reading stopped at the x.
  EXPECT_EQ(s["DeviceID"], 12);
  EXPECT_EQ(s["ArtNetSyncMaster"], 0);  // never taken from the form
  EXPECT_EQ(s["HomeScreenMode"], 1);    // "-1" reads beyond 32 bits
  // 4294967296 is 2^32, one more than 32 bits hold, so the field keeps its value instead of
  // wrapping to 0.
  EXPECT_EQ(s["startupCueNUM"], 1);
  EXPECT_EQ(page("/Status.json")["lastError"], "");  // a save clears the last error
}

TEST_F(TolvexDeviceEmulatorTest, InvalidUtf8NameIsShownWithReplacement) {
  EXPECT_EQ(post("/save_setting", "DeviceName=a%FFb")->status, 200);
  // The byte FF cannot occur in UTF-8, and the JSON library's default is to throw on such text
  // when it writes it out. The page shows U+FFFD in its place. The literal is split because the b
  // would otherwise be read as another hex digit of the escape.
  EXPECT_EQ(page("/Setting.json")["DeviceName"],
            "a\xEF\xBF\xBD"
            "b");
  EXPECT_EQ(get("/index.json")->status, 200);
}

TEST_F(TolvexDeviceEmulatorTest, SetIdentify) {
  struct Case {
    const char* body;
    int status;
    const char* reply;
    int identifyStatus;
  };
  // Any number but 0 turns identify on, which the page shows as 2, not 1. Trailing junk is
  // ignored, the lowest 32-bit number is accepted, and 2^32 is refused. A refused row leaves the
  // status of the row before it.
  const Case cases[] = {
      {"IdentifyStatus=1", 200, "OK\n", 2},
      {"IdentifyStatus=0", 200, "OK\n", 0},
      {"IdentifyStatus=+7junk", 200, "OK\n", 2},
      {"IdentifyStatus=on", 400, "Invalid IdentifyStatus value\n", 2},
      {"IdentifyStatus=4294967296", 400, "Invalid IdentifyStatus value\n", 2},
      {"IdentifyStatus=-2147483648", 200, "OK\n", 2},
      {"Other=1", 400, "Missing IdentifyStatus field\n", 2},
  };
  for (const Case& c : cases) {
    const auto reply = post("/set_identify", c.body);
    ASSERT_TRUE(reply) << c.body;
    EXPECT_EQ(reply->status, c.status) << c.body;
    EXPECT_EQ(reply->body, c.reply) << c.body;
    EXPECT_EQ(page("/Identify.json")["identifyStatus"], c.identifyStatus) << c.body;
  }
  // One entry for each accepted row, in order: 1, 0, 7 and the negative number. The three refused
  // rows never reach the hook.
  EXPECT_EQ(calls.identify, (std::vector<bool>{true, false, true, true}));
  emulator.clearIdentify();
  EXPECT_EQ(page("/Identify.json")["identifyStatus"], 0);
}

TEST_F(TolvexDeviceEmulatorTest, RebootAndResetFailWithTheRefusingExecutor) {
  EXPECT_EQ(post("/Reboot_Device", "")->body, "Failed to execute reboot action\n");
  EXPECT_EQ(post("/Reset_Default", "")->body, "Failed to execute factory reset action\n");
  EXPECT_EQ(post("/Reset_Default", "")->status, 500);
  // The hooks read these flags at call time, so the same emulator now succeeds.
  calls.rebootResult = calls.resetResult = true;
  EXPECT_EQ(post("/Reboot_Device", "")->body, "OK\n");
  EXPECT_EQ(post("/Reset_Default", "")->status, 200);
}

TEST_F(TolvexDeviceEmulatorTest, FailureCheckComesFirst) {
  calls.failure = TolvexFailureOutcome{
      AuthResponse{500, "Injected HTTP error\n", "text/plain; charset=utf-8", {}}, {}};
  const auto injected = post("/save_info", "ipaddress=10.0.0.5&netmask=255.255.255.0");
  EXPECT_EQ(injected->status, 500);
  EXPECT_EQ(injected->body, "Injected HTTP error\n");
  // The injected reply replaces the whole request: the form was valid, yet neither the hook nor
  // the shown address saw it.
  EXPECT_TRUE(calls.network.empty());
  EXPECT_EQ(page("/IP.json")["ipaddress"], "192.168.1.20");
  // Unknown paths are asked too; the path reaches the check without its "/".
  get("/nowhere");
  EXPECT_EQ(calls.checked.front(), "save_info");
  EXPECT_EQ(calls.checked.back(), "nowhere");

  // In process, a hold comes back to the caller and the page waits for its completion.
  calls.failure = TolvexFailureOutcome{std::nullopt, std::chrono::milliseconds(30000)};
  // With handleInProcess the wait is the caller's business: it gets the 30 seconds back at once,
  // without a reply, and the form has had no effect yet.
  const TolvexHttpResult held =
      emulator.handleInProcess("POST", "/set_identify", "IdentifyStatus=1");
  EXPECT_FALSE(held.reply);
  EXPECT_EQ(held.held, std::chrono::milliseconds(30000));
  EXPECT_EQ(page("/Identify.json")["identifyStatus"], 0);
  // The caller finishes a held request through route, and only now does the identify status
  // change.
  EXPECT_EQ(emulator.route("POST", "/set_identify", "IdentifyStatus=1")->body, "OK\n");
  EXPECT_EQ(page("/Identify.json")["identifyStatus"], 2);

  // On the listener's road a short hold is slept, then the request is answered.
  calls.failure = TolvexFailureOutcome{std::nullopt, std::chrono::milliseconds(5)};
  EXPECT_EQ(get("/Identify.json")->status, 200);
}

TEST(TolvexFormBody, PiecesAndDecoding) {
  // Empty pieces between two "&" are dropped, a piece without "=" gets an empty value, and "=v" is
  // kept under an empty key. A repeated key keeps its last value, so a is 2. An incomplete or
  // invalid escape stays as text: "%41%4" becomes "A%4".
  EXPECT_EQ(parseFormBody("a=1&&b&c=x+y%41%4&a=2&=v&d=%zz%"),
            (TolvexForm{{"a", "2"}, {"b", ""}, {"c", "x yA%4"}, {"", "v"}, {"d", "%zz%"}}));
  // A plus that comes out of an escape is not turned into a space in a second pass.
  EXPECT_EQ(urlDecode("%2B%2b+%"), "++ %");
}

}  // namespace
