#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "CapturedLogLines.h"
#include "FakeTolvexHttpClient.h"
#include "TolvexDevice.h"
#include "TolvexDeviceLogRecords.h"
#include "TolvexGetterCases.h"
#include "TolvexPageFixtures.h"

namespace {

using tolvex::HttpResult;
using tolvex::TolvexDevice;
using tolvex::test::DeviceRecord;
using tolvex::test::FakeHttpJournal;
using tolvex::test::FakeTolvexHttpClient;
using tolvex::test::GetterCase;
using tolvex::test::getters;
using tolvex::test::Outcome;
using tolvex::test::ScopedFakeHttpClientFactory;
using tolvex::test::takeRecords;

constexpr const char* kGetEvent = "protocol.tolvex.http_get";
constexpr const char* kFailed = "Tolvex HTTP GET failed";
constexpr const char* kParseFailed = "Tolvex HTTP GET parse failed";
constexpr const char* kSucceeded = "Tolvex HTTP GET successful";

// The device's own read records: one of the three messages.
std::vector<DeviceRecord> readRecords(mx::test::CapturedLogLines& log) {
  std::vector<DeviceRecord> records;
  for (DeviceRecord& record : takeRecords(log, kGetEvent)) {
    if (record.message == kFailed || record.message == kParseFailed ||
        record.message == kSucceeded) {
      records.push_back(record);
    }
  }
  return records;
}

class TolvexDeviceReads : public ::testing::Test {
 protected:
  TolvexDeviceReads() {
    device.setHttpSuccessCallback([this] { ++successes; });
    device.setRequestId("refresh-7");
    journal = FakeTolvexHttpClient::lastJournal();
  }

  ScopedFakeHttpClientFactory factory;
  TolvexDevice device{"192.168.1.20", 80, ""};
  std::shared_ptr<FakeHttpJournal> journal;
  int successes = 0;
  mx::test::CapturedLogLines log;
};

TEST(TolvexDeviceUrls, PortAndBasePath) {
  struct Case {
    uint16_t port;
    const char* basePath;
    const char* url;
  };
  const Case cases[] = {
      {80, "", "http://10.0.0.5/DMXInputab.json"},
      {8080, "", "http://10.0.0.5:8080/DMXInputab.json"},
      {80, "/web-api", "http://10.0.0.5/web-api/DMXInputab.json"},
      {8080, "/web-api", "http://10.0.0.5:8080/web-api/DMXInputab.json"},
      {81, "", "http://10.0.0.5:81/DMXInputab.json"},
  };
  for (const Case& c : cases) {
    const TolvexDevice device("10.0.0.5", c.port, c.basePath);
    EXPECT_EQ(device.buildUrl("/DMXInputab.json"), c.url);
    EXPECT_EQ(device.basePathConfirmed(), std::string(c.basePath) != "");
  }
  TolvexDevice probed("10.0.0.5", 80, "");
  probed.setBasePath("/web-api");
  EXPECT_EQ(probed.buildUrl("/index.json"), "http://10.0.0.5/web-api/index.json");
}

TEST_F(TolvexDeviceReads, EveryGetterRequestsItsPageAsWrittenWithTheRequestId) {
  for (const GetterCase& c : getters()) {
    Outcome outcome;
    c.start(device, outcome);
    ASSERT_FALSE(journal->requests.empty());
    EXPECT_EQ(journal->last().method, "GET") << c.name;
    EXPECT_EQ(journal->last().url, std::string("http://192.168.1.20") + c.page) << c.name;
    EXPECT_EQ(journal->last().requestId, "refresh-7") << c.name;
    EXPECT_EQ(outcome.calls, 0) << c.name << " answered before the node did";
  }
  EXPECT_EQ(journal->requests.size(), getters().size());
}

TEST_F(TolvexDeviceReads, FailedExchangesGiveTheirResultADefaultRecordAndOneInfoRecord) {
  const HttpResult failures[] = {HttpResult::Unreachable, HttpResult::Timeout, HttpResult::NotFound,
                                 HttpResult::Unauthorized, HttpResult::InternalError};
  for (const GetterCase& c : getters()) {
    for (HttpResult failure : failures) {
      Outcome outcome;
      c.start(device, outcome);
      // A body that would parse must not be looked at.
      ASSERT_TRUE(journal->complete(journal->requests.size() - 1, failure, "{}"));
      EXPECT_EQ(outcome.calls, 1) << c.name;
      EXPECT_EQ(outcome.result, failure) << c.name;
      EXPECT_TRUE(outcome.isDefault) << c.name;
      const auto records = readRecords(log);
      ASSERT_EQ(records.size(), 1u) << c.name;
      EXPECT_EQ(records[0].message, kFailed);
      EXPECT_EQ(records[0].severity, OVLogging::Severity::info);
      EXPECT_EQ(records[0].meta("url"), std::string("http://192.168.1.20") + c.page);
      EXPECT_EQ(records[0].meta("result"), std::to_string(static_cast<int>(failure)));
    }
  }
  EXPECT_EQ(successes, 0);
  EXPECT_EQ(journal->requests.size(), getters().size() * 5) << "no status page after a failure";
}

TEST_F(TolvexDeviceReads, UnparsablePagesCountAsContactAndGiveInvalidResponse) {
  const std::string body = "<html><body>Internal error</body></html>";
  for (const GetterCase& c : getters()) {
    const int before = successes;
    Outcome outcome;
    c.start(device, outcome);
    ASSERT_TRUE(journal->complete(journal->requests.size() - 1, HttpResult::Success, body));
    EXPECT_EQ(successes, before + 1) << c.name;
    EXPECT_EQ(outcome.calls, 1) << c.name;
    EXPECT_EQ(outcome.result, HttpResult::InvalidResponse) << c.name;
    EXPECT_TRUE(outcome.isDefault) << c.name;
    const auto records = readRecords(log);
    ASSERT_EQ(records.size(), 1u) << c.name;
    EXPECT_EQ(records[0].message, kParseFailed);
    EXPECT_EQ(records[0].severity, OVLogging::Severity::warning);
    EXPECT_EQ(records[0].meta("response_preview"), body);
    EXPECT_EQ(records[0].metaKeys(), (std::vector<std::string>{"url", "response_preview"}));
  }
}

TEST_F(TolvexDeviceReads, ParsedPagesGiveTheRecordAndOneTraceRecord) {
  const std::string body = tolvex::test::page("Setting.envelope.json");
  tolvex::DeviceSettings settings;
  HttpResult result = HttpResult::Timeout;
  device.getSettings([&](HttpResult r, const tolvex::DeviceSettings& value) {
    result = r;
    settings = value;
  });
  ASSERT_TRUE(journal->complete(0, HttpResult::Success, body));
  EXPECT_EQ(result, HttpResult::Success);
  EXPECT_EQ(settings.deviceName, "Stage Left");
  EXPECT_EQ(settings.pinNumber, 4711);
  EXPECT_EQ(successes, 1);
  const auto records = readRecords(log);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].message, kSucceeded);
  EXPECT_EQ(records[0].severity, OVLogging::Severity::verbose);
  EXPECT_EQ(records[0].meta("url"), "http://192.168.1.20/Setting.json");
  EXPECT_EQ(records[0].meta("response_size"), std::to_string(body.size()));
}

TEST_F(TolvexDeviceReads, RawControlBytesInStringsParseAsTheirEscapes) {
  // 0x01 becomes an escape before parsing; 0x7F and UTF-8 are legal in JSON strings as bytes.
  const std::string body = std::string("{\"CueRunningName\":\"a\x01z\x7f\xc3\xa9\xe2\x82\xac\"}");
  tolvex::CueStatus status;
  HttpResult result = HttpResult::Timeout;
  device.getCueStatus([&](HttpResult r, const tolvex::CueStatus& value) {
    result = r;
    status = value;
  });
  ASSERT_TRUE(journal->complete(0, HttpResult::Success, body));
  ASSERT_EQ(result, HttpResult::Success);
  EXPECT_EQ(status.runningCueName, "a\x01z\x7f\xc3\xa9\xe2\x82\xac");
  const auto records = readRecords(log);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].meta("response_size"), std::to_string(body.size())) << "before escaping";
}

TEST(TolvexDeviceEscaping, ControlBytesOtherThanTabLineFeedAndReturn) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {std::string("\x01", 1), "\\u0001"},
      {std::string("\x00", 1), "\\u0000"},
      {"\x1f", "\\u001f"},
      {"\x0b\x0c", "\\u000b\\u000c"},
      {"\t\n\r", "\t\n\r"},
      {"\x7f\x80\xff", "\x7f\x80\xff"},
      {"caf\xc3\xa9 \xf0\x9f\x8e\xad", "caf\xc3\xa9 \xf0\x9f\x8e\xad"},
      {"", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TolvexDevice::escapeControlCharacters(c.in), c.out);
  }
}

TEST(TolvexDevicePreview, FirstTwoHundredBytesCutAtACharacterWithThePinHidden) {
  struct Case {
    const char* what;
    std::string body;
    std::string preview;
  };
  const std::string x199(199, 'x');
  const std::string x198(198, 'x');
  const Case cases[] = {
      {"short body whole", "<html>", "<html>"},
      {"long body cut", std::string(300, 'a'), std::string(200, 'a')},
      {"two-byte character across the cut", x199 + "\xc3\xa9tail", x199},
      {"three-byte character across the cut", x198 + "\xe2\x82\xac", x198},
      {"character ending at the cut", x198 + "\xc3\xa9" + "tail", x198 + "\xc3\xa9"},
      {"number PIN", R"({"PINMode":1,"PinNum":4711,"x":1})", R"({"PINMode":1,"PinNum":***,"x":1})"},
      {"text PIN with spaces", R"({"PinNum" : "47\"11" })", R"({"PinNum" : *** })"},
      {"every PIN", R"([{"PinNum":1},{"PinNum":22}])", R"([{"PinNum":***},{"PinNum":***}])"},
      {"body ends inside the PIN", R"({"PinNum":12)", R"({"PinNum":***)"},
      {"no value", R"({"PinNum":})", R"({"PinNum":})"},
      {"other member name", R"({"PinNumber":12})", R"({"PinNumber":12})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TolvexDevice::responsePreview(c.body), c.preview) << c.what;
  }
  // The cut falls inside the PIN: nothing of it shows, and the stars stand in for it.
  const std::string padded = std::string(186, ' ') + R"({"PinNum":1234567890123})";
  EXPECT_EQ(TolvexDevice::responsePreview(padded), std::string(186, ' ') + R"({"PinNum":***)");
  const std::string quoted = std::string(186, ' ') + R"({"PinNum":"12345678"})";
  EXPECT_EQ(TolvexDevice::responsePreview(quoted), std::string(186, ' ') + R"({"PinNum":***)");
  // The stars may add bytes; the preview still stays within 200.
  const std::string oneDigit = std::string(188, ' ') + R"({"PinNum":1,"x":2})";
  const std::string stars = TolvexDevice::responsePreview(oneDigit);
  EXPECT_EQ(stars, std::string(188, ' ') + R"({"PinNum":**)");
}

TEST_F(TolvexDeviceReads, ParseFailurePreviewOfTheSettingsPageHidesThePin) {
  // A settings page cut short: not JSON, so the warning shows its beginning.
  const std::string body = R"({"code":200,"data":{"PINMode":1,"PinNum":4711,"DeviceName":"Sta)";
  ASSERT_NE(body.find("4711"), std::string::npos);
  device.getSettings([](HttpResult, const tolvex::DeviceSettings&) {});
  ASSERT_TRUE(journal->complete(0, HttpResult::Success, body));
  const auto records = readRecords(log);
  ASSERT_EQ(records.size(), 1u);
  const std::string preview = records[0].meta("response_preview");
  EXPECT_EQ(preview.find("4711"), std::string::npos) << preview;
  EXPECT_NE(preview.find("\"PinNum\":***"), std::string::npos) << preview;
  EXPECT_LE(preview.size(), 200u);
}

class TolvexDeviceDmxPorts : public TolvexDeviceReads {
 protected:
  static std::string portsPage(int count) {
    std::string body = "[";
    for (int i = 0; i < count; ++i) {
      body += (i ? "," : "") + std::string(R"({"ptLabel":"P)") + std::to_string(i + 1) + "\"}";
    }
    return body + "]";
  }
  static std::string statusPage(int count) {
    std::string body = R"({"code":200,"data":[)";
    for (int i = 0; i < count; ++i) {
      body += (i ? "," : "") + std::string(R"({"gtPortStatus":)") + std::to_string(10 + i) +
              R"(,"gtPortDeviceCount":)" + std::to_string(20 + i) + "}";
    }
    return body + "]}";
  }
  void read() {
    device.getDmxPorts([this](HttpResult r, const std::vector<tolvex::DmxPort>& value) {
      ++calls;
      result = r;
      ports = value;
    });
  }

  int calls = 0;
  HttpResult result = HttpResult::Timeout;
  std::vector<tolvex::DmxPort> ports;
};

TEST_F(TolvexDeviceDmxPorts, StatusEntriesMergeIntoTheFirstPorts) {
  struct Case {
    int ports;
    int statuses;
  };
  for (const Case c : {Case{8, 4}, Case{2, 4}, Case{3, 3}, Case{4, 0}}) {
    calls = 0;
    read();
    const size_t first = journal->requests.size() - 1;
    ASSERT_TRUE(journal->complete(first, HttpResult::Success, portsPage(c.ports)));
    ASSERT_EQ(journal->requests.size(), first + 2);
    EXPECT_EQ(journal->last().url, "http://192.168.1.20/DMXPortsGet.json");
    EXPECT_EQ(journal->last().requestId, "");
    EXPECT_EQ(calls, 0);
    ASSERT_TRUE(journal->complete(first + 1, HttpResult::Success, statusPage(c.statuses)));
    ASSERT_EQ(calls, 1);
    EXPECT_EQ(result, HttpResult::Success);
    ASSERT_EQ(ports.size(), static_cast<size_t>(c.ports));
    for (int i = 0; i < c.ports; ++i) {
      EXPECT_EQ(ports[i].label, "P" + std::to_string(i + 1));
      EXPECT_EQ(ports[i].status, i < c.statuses ? 10 + i : -1) << c.ports << "/" << c.statuses;
      EXPECT_EQ(ports[i].deviceCount, i < c.statuses ? 20 + i : -1);
    }
  }
  EXPECT_EQ(successes, 8) << "both exchanges of every read count";
}

TEST_F(TolvexDeviceDmxPorts, AFailingStatusPageLeavesThePortsUnmerged) {
  struct Case {
    HttpResult result;
    const char* body;
  };
  for (const Case c :
       {Case{HttpResult::NotFound, ""}, Case{HttpResult::Timeout, ""},
        Case{HttpResult::Success, "<html>"}, Case{HttpResult::Success, R"({"code":500})"}}) {
    calls = 0;
    read();
    const size_t first = journal->requests.size() - 1;
    ASSERT_TRUE(journal->complete(first, HttpResult::Success, portsPage(3)));
    log.take();
    ASSERT_TRUE(journal->complete(first + 1, c.result, c.body));
    ASSERT_EQ(calls, 1);
    EXPECT_EQ(result, HttpResult::Success);
    ASSERT_EQ(ports.size(), 3u);
    EXPECT_EQ(ports[0].status, -1);
    EXPECT_TRUE(readRecords(log).empty()) << "the status page writes no read record";
  }
}

TEST_F(TolvexDeviceDmxPorts, AFailedPortPageSkipsTheStatusPage) {
  read();
  ASSERT_TRUE(journal->complete(0, HttpResult::Unreachable));
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(result, HttpResult::Unreachable);
  EXPECT_TRUE(ports.empty());
  EXPECT_EQ(journal->requests.size(), 1u);
  read();
  ASSERT_TRUE(journal->complete(1, HttpResult::Success, "[7]"));
  EXPECT_EQ(result, HttpResult::InvalidResponse);
  EXPECT_EQ(journal->requests.size(), 2u);
}

TEST_F(TolvexDeviceReads, RawReadsHandTheBodyOverUnchanged) {
  std::vector<std::string> bodies;
  std::vector<HttpResult> results;
  auto keep = [&](HttpResult r, const std::string& body) {
    results.push_back(r);
    bodies.push_back(body);
  };
  device.getUpdateTips(keep);
  EXPECT_EQ(journal->last().url, "http://192.168.1.20/updatetips.html");
  EXPECT_EQ(journal->last().requestId, "");
  const std::string tips = std::string("<p>Upgrading\x01 50%</p>");
  ASSERT_TRUE(journal->complete(0, HttpResult::Success, tips));

  using std::chrono::duration_cast;
  using std::chrono::milliseconds;
  using std::chrono::system_clock;
  const auto before = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  device.getUploadInfo(keep);
  const auto after = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  const std::string prefix = "http://192.168.1.20/upload_info";
  const std::string url = journal->last().url;
  ASSERT_EQ(url.rfind(prefix, 0), 0u) << url;
  const std::string stamp = url.substr(prefix.size());
  ASSERT_FALSE(stamp.empty());
  EXPECT_EQ(stamp.find_first_not_of("0123456789"), std::string::npos) << url;
  EXPECT_GE(std::stoll(stamp), before);
  EXPECT_LE(std::stoll(stamp), after);
  EXPECT_EQ(journal->last().requestId, "");
  ASSERT_TRUE(journal->complete(1, HttpResult::NotFound, "gone"));

  EXPECT_EQ(results, (std::vector<HttpResult>{HttpResult::Success, HttpResult::NotFound}));
  EXPECT_EQ(bodies[0], tips);
  EXPECT_EQ(successes, 1);
  EXPECT_TRUE(readRecords(log).empty());
}

TEST(TolvexDeviceWithoutClient, EveryReadAnswersInternalErrorBeforeReturning) {
  mx::test::CapturedLogLines log;
  TolvexDevice device("192.168.1.20", 80, "");
  ASSERT_FALSE(device.hasClient());
  for (const GetterCase& c : getters()) {
    Outcome outcome;
    c.start(device, outcome);
    EXPECT_EQ(outcome.calls, 1) << c.name;
    EXPECT_EQ(outcome.result, HttpResult::InternalError) << c.name;
    EXPECT_TRUE(outcome.isDefault) << c.name;
  }
  for (auto read : {&TolvexDevice::getUpdateTips, &TolvexDevice::getUploadInfo}) {
    int calls = 0;
    (device.*read)([&](HttpResult r, const std::string& body) {
      ++calls;
      EXPECT_EQ(r, HttpResult::InternalError);
      EXPECT_EQ(body, "");
    });
    EXPECT_EQ(calls, 1);
  }
  device.setTimeout(32000);
  EXPECT_EQ(device.timeoutMs(), 32000);
  device.raiseTimeoutForTransfer(120000);
  device.endTransferTimeout();
  device.cancel();
  device.dispatchHttpCompletions();
  EXPECT_TRUE(readRecords(log).empty());
}

TEST(TolvexDeviceLifecycle, ADestroyedDeviceNeverRunsAQueuedReadsCallback) {
  ScopedFakeHttpClientFactory factory;
  int calls = 0;
  std::shared_ptr<FakeHttpJournal> journal;
  {
    TolvexDevice device("192.168.1.20", 80, "");
    journal = FakeTolvexHttpClient::lastJournal();
    device.getIndex([&](HttpResult, const tolvex::DeviceIndex&) { ++calls; });
    device.getDmxPorts([&](HttpResult, const std::vector<tolvex::DmxPort>&) { ++calls; });
  }
  EXPECT_EQ(journal->calls, (std::vector<std::string>{"cancel", "destroyed"}));
  EXPECT_FALSE(journal->complete(0, HttpResult::Success, "{}"));
  EXPECT_FALSE(journal->complete(1, HttpResult::Success, "[]"));
  EXPECT_EQ(calls, 0);
}

TEST_F(TolvexDeviceReads, TheSuccessFunctionInstalledLaterIsTheOneThatRuns) {
  int replaced = 0;
  device.getIdentify([](HttpResult, const tolvex::IdentifyState&) {});
  device.setHttpSuccessCallback([&] { ++replaced; });
  ASSERT_TRUE(journal->complete(0, HttpResult::Success, R"({"IdentifyStatus":2})"));
  EXPECT_EQ(replaced, 1);
  EXPECT_EQ(successes, 0);
  device.dispatchHttpCompletions();
  device.cancel();
  EXPECT_EQ(journal->calls, (std::vector<std::string>{"dispatch", "cancel"}));
}

TEST_F(TolvexDeviceReads, TransferLimitAndTheConfiguredLimit) {
  EXPECT_EQ(journal->timeouts, (std::vector<uint32_t>{5000}));
  EXPECT_EQ(device.timeoutMs(), 5000);
  device.setTimeout(32000);
  device.raiseTimeoutForTransfer(120000);
  EXPECT_EQ(device.timeoutMs(), 32000) << "the configured limit stays";
  device.endTransferTimeout();
  EXPECT_EQ(journal->timeouts, (std::vector<uint32_t>{5000, 32000, 120000, 32000}));
  // The manager changes the limit while an upload runs: the upload keeps its limit, and the
  // end of the transfer applies the new one.
  device.raiseTimeoutForTransfer(120000);
  device.setTimeout(20000);
  EXPECT_EQ(device.timeoutMs(), 20000);
  EXPECT_EQ(journal->timeouts.back(), 120000u);
  device.endTransferTimeout();
  EXPECT_EQ(journal->timeouts.back(), 20000u);
  device.setTimeout(25000);
  EXPECT_EQ(journal->timeouts.back(), 25000u);
}

}  // namespace

namespace {

// The refresh changes the base path and request id while API threads start requests: every
// reader sees one whole value or the other.
TEST(TolvexDeviceAddress, FieldsChangedOnOneThreadReadWholeOnAnother) {
  TolvexDevice device("10.0.0.5", 80, "");
  std::atomic<bool> stop{false};
  std::thread refresh([&] {
    for (int i = 0; !stop; ++i) {
      device.setBasePath(i % 2 ? "/web-api" : "");
      device.setBasePathConfirmed(i % 2 == 1);
      device.setRequestId(i % 2 ? "refresh-with-a-longer-id-" + std::to_string(i) : "");
    }
  });
  for (int i = 0; i < 20000; ++i) {
    const std::string url = device.buildUrl("/index.json");
    ASSERT_TRUE(url == "http://10.0.0.5/index.json" || url == "http://10.0.0.5/web-api/index.json")
        << url;
    const std::string id = device.requestId();
    ASSERT_TRUE(id.empty() || id.rfind("refresh-with-a-longer-id-", 0) == 0) << id;
  }
  stop = true;
  refresh.join();
}

}  // namespace
