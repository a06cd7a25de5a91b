/*
 * Runs TolvexDevice over real sockets against a scripted node and checks both ends: the results
 * its callbacks get and the requests the node recorded. The first fixture uses a node that behaves
 * and covers reads, writes and uploads; the second uses one that stalls, closes or answers with
 * errors on chosen pages. A last test captures loopback traffic and lets tshark decode it.
 * Requests are asynchronous, so a test starts one and then pumps the device until its callback has
 * set a local variable. Each fixture shares one node across its tests and makes a new device for
 * each test.
 */
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../FakeTolvexNode.h"
#include "../TolvexDeviceLogRecords.h"
#include "../TolvexReplay.h"
#include "AsyncTolvexHttpClient.h"
#include "CapturedLogLines.h"
#include "HttpClientFactory.h"
#include "ProcessRunner.h"
#include "TolvexDevice.h"

// The device against the fake node, through the server program's pooled client: what goes on
// the wire and what comes back.

namespace {

using nlohmann::json;
using tolvex::HttpResult;
using tolvex::TolvexDevice;
using tolvex::test::FakeTolvexNode;
using tolvex::test::FakeTolvexNodeOptions;
using tolvex::test::pump;

// Gives 64 lowercase hex digits, two for each of the 32 digest bytes, which is the form the node
// reports for a received part.
std::string sha256Hex(const std::vector<uint8_t>& bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(bytes.data(), bytes.size(), digest);
  std::string hex;
  // Two digits and the terminating zero that snprintf writes.
  char two[3];
  for (unsigned char byte : digest) {
    std::snprintf(two, sizeof two, "%02x", byte);
    hex += two;
  }
  return hex;
}

// The fixed seed gives the same 204800 bytes on each call and run, so a failure can be repeated.
// The cast keeps the low 8 bits of each draw, which spreads the content over all byte values, as a
// binary upload needs.
std::vector<uint8_t> image200KiB() {
  std::mt19937 random(29);
  std::vector<uint8_t> bytes(200 * 1024);
  for (uint8_t& byte : bytes) byte = static_cast<uint8_t>(random());
  return bytes;
}

// The server program's pooled client for every device made meanwhile.
class ScopedAsyncClientFactory : public tolvex::test::ScopedHttpClientFactory {
 public:
  ScopedAsyncClientFactory() : ScopedHttpClientFactory(&makeAsyncTolvexHttpClient) {}
};

// The pages a node serves under its own names; the others map to a fixture.
FakeTolvexNodeOptions webApiNode() {
  // The base path has to match the one the fixture gives its device. With onlyBasePath set, the
  // same pages asked for without the prefix are missing, which the test for a bare path relies on.
  FakeTolvexNodeOptions options;
  options.basePath = "/web-api";
  options.onlyBasePath = true;
  options.pages = {{"/index.json", "index.envelope.json"},
                   {"/IP.json", "IP.static.json"},
                   {"/Setting.json", "Setting.envelope.json"},
                   {"/Identify.json", "Identify.identifying.json"},
                   {"/DMXPorts.json", "DMXPorts.envelope.json"}};
  return options;
}

class TolvexDeviceOverHttp : public ::testing::Test {
 protected:
  // Starting a node per test would be slow, so the suite shares one. Without python3 the pointer
  // stays null, and SetUp then skips the test before it touches node.
  static void SetUpTestSuite() {
    if (!mx::test::programInPath("python3")) return;
    node = new FakeTolvexNode(webApiNode());
  }
  // Also runs when no node was started; deleting a null pointer does nothing.
  static void TearDownTestSuite() {
    delete node;
    node = nullptr;
  }
  void SetUp() override {
    MX_SKIP_WITHOUT_PROGRAM("python3");
    // The node keeps its requests across tests, so they are dropped here; otherwise the counts and
    // indexes below would include those of the test before.
    node->clearRequests();
    device = std::make_unique<TolvexDevice>(node->address(), node->port(), "/web-api");
    device->setHttpSuccessCallback([this] { ++successes; });
    device->setTimeout(2000);
  }

  static FakeTolvexNode* node;
  // Declared before device, so it is in place when SetUp makes the device and is destroyed after
  // it.
  ScopedAsyncClientFactory factory;
  std::unique_ptr<TolvexDevice> device;
  // Counts the runs of the device's success callback, which the tests compare with the number of
  // answered requests.
  int successes = 0;
};
FakeTolvexNode* TolvexDeviceOverHttp::node = nullptr;

// N getters lead to N + 1 requests, because the reads also fetch DMXPortsGet.json once. The
// getters' own callbacks still run once each, while the success callback runs for all N + 1
// answers.
TEST_F(TolvexDeviceOverHttp, EveryPageIsReadUnderItsExactName) {
  const auto& getters = tolvex::test::getters();
  const auto outcomes = tolvex::test::readPages(*device, getters);
  for (size_t i = 0; i < getters.size(); ++i) {
    EXPECT_EQ(outcomes[i].calls, 1) << getters[i].name;
    EXPECT_EQ(outcomes[i].result, HttpResult::Success) << getters[i].name;
    // A success with a default value would mean that the page was fetched but its content never
    // reached the caller.
    EXPECT_FALSE(outcomes[i].isDefault) << getters[i].name;
  }
  const auto requests = node->waitForRequests(getters.size() + 1);
  // A multiset keeps repeats, so a page that was fetched twice gives a count of 2 and fails.
  std::multiset<std::string> paths;
  for (const json& request : requests) {
    EXPECT_EQ(request["method"], "GET");
    paths.insert(request["path"].get<std::string>());
  }
  for (const auto& getter : getters) {
    EXPECT_EQ(paths.count(std::string("/web-api") + getter.page), 1u) << getter.page;
  }
  EXPECT_EQ(paths.count("/web-api/DMXPortsGet.json"), 1u);
  // Together with the counts above, the total rules out requests for pages nobody asked for.
  EXPECT_EQ(paths.size(), getters.size() + 1);
  EXPECT_EQ(successes, static_cast<int>(getters.size() + 1));
}

TEST_F(TolvexDeviceOverHttp, OutsideTheBasePathEveryPageIsMissing) {
  // The fixture's device has the base path built in, so this test needs a device of its own, with
  // its own counter.
  TolvexDevice bare(node->address(), node->port(), "");
  int bareSuccesses = 0;
  bare.setHttpSuccessCallback([&] { ++bareSuccesses; });
  const auto& getters = tolvex::test::getters();
  const auto outcomes = tolvex::test::readPages(bare, getters);
  for (size_t i = 0; i < getters.size(); ++i) {
    EXPECT_EQ(outcomes[i].calls, 1) << getters[i].name;
    EXPECT_EQ(outcomes[i].result, HttpResult::NotFound) << getters[i].name;
    EXPECT_TRUE(outcomes[i].isDefault) << getters[i].name;
  }
  // A 404 is an answer, yet it does not count as a success.
  EXPECT_EQ(bareSuccesses, 0);
  for (const json& request : node->waitForRequests(getters.size())) {
    // rfind with position 0 looks at the start only: it gives 0 for a path with the prefix and
    // npos for one without.
    EXPECT_EQ(request["path"].get<std::string>().rfind("/web-api", 0), std::string::npos);
  }
}

TEST_F(TolvexDeviceOverHttp, EveryWriteArrivesWithItsFieldsDecodedInOrder) {
  for (const auto& c : tolvex::test::writeCases()) {
    // Cleared for each row, so requests[0] below belongs to this write and not to an earlier one.
    node->clearRequests();
    // Comparing the whole list checks the count as well: a completion that runs twice, or not at
    // all, fails like a wrong result.
    EXPECT_EQ(tolvex::test::replayWrite(*device, c), std::vector<HttpResult>{HttpResult::Success})
        << c.what;
    const auto requests = node->waitForRequests(1);
    ASSERT_EQ(requests.size(), 1u) << c.what;
    EXPECT_EQ(requests[0]["method"], "POST");
    EXPECT_EQ(requests[0]["path"], std::string("/web-api") + c.page) << c.what;
    // The node's body is decoded back into pairs and compared in order, so a name such as "A&B=C
    // 100% +1 Bühne" has to survive the escaping unchanged.
    EXPECT_EQ(FakeTolvexNode::form(requests[0]), c.fields) << c.what;
  }
}

TEST_F(TolvexDeviceOverHttp, UploadsFromBytesAndFromAFileCarryTheTwoParts) {
  const std::vector<uint8_t> image = image200KiB();
  // The process id keeps test runs that happen at the same time from sharing a file.
  const std::filesystem::path file =
      std::filesystem::temp_directory_path() / ("mx-tolvex-upload-" + std::to_string(::getpid()));
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // the upload reads the file.
  std::ofstream(file, std::ios::binary)
      .write(reinterpret_cast<const char*>(image.data()),
             static_cast<std::streamsize>(image.size()));
  std::vector<HttpResult> results;
  uint64_t lastDone = 0;
  uint64_t lastTotal = 0;
  const auto progress = [&](uint64_t done, uint64_t total) {
    lastDone = done;
    lastTotal = total;
  };
  const auto keep = [&](HttpResult result) { results.push_back(result); };
  device->uploadFirmware(image, "fw.bin", progress, keep);
  // Waiting here before the second upload fixes the order of the node's requests, which the loop
  // below depends on.
  ASSERT_TRUE(pump(*device, [&] { return results.size() == 1; }));
  device->uploadWebInterfaceFile(file, "web.bin", {}, keep);
  ASSERT_TRUE(pump(*device, [&] { return results.size() == 2; }));
  // The file has to stay until the second upload has finished, because that upload reads from it.
  std::filesystem::remove(file);
  EXPECT_EQ(results, (std::vector<HttpResult>{HttpResult::Success, HttpResult::Success}));
  // The total covers the whole multipart body, so it exceeds the 204800 bytes of the image by the
  // part headers, the boundaries and the second part.
  EXPECT_GT(lastTotal, image.size());
  EXPECT_EQ(lastDone, lastTotal);

  const auto requests = node->waitForRequests(2);
  ASSERT_EQ(requests.size(), 2u);
  const char* fileNames[] = {"fw.bin", "web.bin"};
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(requests[i]["path"], "/web-api/upload.cgi");
    const json& parts = requests[i]["parts"];
    ASSERT_EQ(parts.size(), 2u) << requests[i].dump();
    EXPECT_EQ(parts[0]["name"], "webUpgradeFile");
    EXPECT_EQ(parts[0]["filename"], fileNames[i]);
    EXPECT_EQ(parts[0]["content_type"], "application/octet-stream");
    EXPECT_EQ(parts[0]["size"], image.size());
    EXPECT_EQ(parts[0]["sha256"], sha256Hex(image));
    EXPECT_EQ(parts[1]["name"], "uploadfile");
    // The second part is a plain form field, so it has no file name and the node reports null.
    EXPECT_TRUE(parts[1]["filename"].is_null());
    EXPECT_EQ(parts[1]["content_type"], "text/plain");
    // The length of "Start Upgrade": 5 letters, a space and 7 letters.
    EXPECT_EQ(parts[1]["size"], 13);
    EXPECT_EQ(parts[1]["text"], "Start Upgrade");
  }
}

// Takes curl as the reference for the multipart format. Both send the same image and text to the
// same page, and the node must decode the two requests alike.
TEST_F(TolvexDeviceOverHttp, CurlsUploadDecodesToTheSameParts) {
  MX_SKIP_WITHOUT_PROGRAM("curl");
  const std::vector<uint8_t> image = image200KiB();
  const std::filesystem::path folder =
      std::filesystem::temp_directory_path() / ("mx-tolvex-curl-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  std::ofstream(folder / "fw.bin", std::ios::binary)
      .write(reinterpret_cast<const char*>(image.data()),
             static_cast<std::streamsize>(image.size()));
  const auto curl = mx::test::runProcess(
      {"curl", "-sS", "--max-time", "5", "-F",
       "webUpgradeFile=@" + (folder / "fw.bin").string() + ";type=application/octet-stream", "-F",
       "uploadfile=Start Upgrade;type=text/plain", node->baseUrl() + "/web-api/upload.cgi"});
  // curl has finished by now, so its request is the first of the two.
  ASSERT_TRUE(curl.ok()) << curl.output;
  HttpResult result = HttpResult::Timeout;
  bool done = false;
  device->uploadFirmware(image, "fw.bin", {}, [&](HttpResult r) {
    result = r;
    done = true;
  });
  ASSERT_TRUE(pump(*device, [&] { return done; }));
  std::filesystem::remove_all(folder);
  EXPECT_EQ(result, HttpResult::Success);
  const auto requests = node->waitForRequests(2);
  ASSERT_EQ(requests.size(), 2u);
  // Reduces each part to what has to agree. The boundary is left out since each client picks its
  // own, and size and hash stand for the content.
  const auto decoded = [](const json& request) {
    json parts = json::array();
    for (const json& part : request["parts"]) {
      parts.push_back(
          {part["name"], part["filename"], part["content_type"], part["size"], part["sha256"]});
    }
    return parts;
  };
  EXPECT_EQ(decoded(requests[0]), decoded(requests[1]));
  // Guards the comparison above, which two empty lists would pass as well.
  EXPECT_EQ(requests[1]["parts"].size(), 2u);
}

// A node that misbehaves on chosen pages.
class TolvexDeviceAgainstAFaultyNode : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!mx::test::programInPath("python3")) return;
    FakeTolvexNodeOptions options;
    // Maps a page to its fault: a stall or a close gives no answer, a number is the HTTP status,
    // and html is an answer that is not JSON.
    options.behaviours = {{"/index.json", "html"},        {"/IP.json", "stall"},
                          {"/Setting.json", "close"},     {"/Identify.json", "500"},
                          {"/CuesStatus.json", "401"},    {"/Presets.json", "404"},
                          {"/save_emergency_key", "html"}};
    // A page whose string holds raw control bytes, as some nodes send them.
    controlPage() = std::filesystem::temp_directory_path() /
                    ("mx-tolvex-control-" + std::to_string(::getpid()) + ".json");
    std::ofstream(controlPage(), std::ios::binary) << kControlPage;
    options.pages = {{"/UserPresets.json", controlPage().string()}};
    // Bodies for writes that are answered normally, so that the body alone makes the difference in
    // TheReplyDecidesAnAnsweredWrite.
    options.replies = {{"/Reboot_Device", "OK\n"},
                       {"/Reset_Default", ""},
                       {"/save_cues", R"({"code":200})"},
                       {"/run_cues", R"({"code":500})"}};
    node = new FakeTolvexNode(options);
  }
  static void TearDownTestSuite() {
    delete node;
    node = nullptr;
    // The error_code overload does not throw, which matters when the suite was skipped and the
    // path is still empty.
    std::error_code ignored;
    std::filesystem::remove(controlPage(), ignored);
  }
  static std::filesystem::path& controlPage() {
    static std::filesystem::path path;
    return path;
  }
  // JSON does not allow a raw 0x01 inside a string, so a strict parser would refuse this page. The
  // last two bytes are one UTF-8 letter. The z after \x01 also ends that escape, since it is not a
  // hex digit.
  static constexpr const char* kControlPage = "[{\"name\":\"a\x01z\x7f\xc3\xa9\"}]";

  void SetUp() override {
    MX_SKIP_WITHOUT_PROGRAM("python3");
    device = std::make_unique<TolvexDevice>(node->address(), node->port(), "");
    device->setHttpSuccessCallback([this] { ++successes; });
    // Shorter than in the other fixture, because the stalled page has to run into it.
    device->setTimeout(300);
  }

  static FakeTolvexNode* node;
  ScopedAsyncClientFactory factory;
  std::unique_ptr<TolvexDevice> device;
  int successes = 0;
};
FakeTolvexNode* TolvexDeviceAgainstAFaultyNode::node = nullptr;

// Keeps two things apart: the result the caller gets and whether the node counts as reached. HTML
// in place of JSON is an invalid response but still contact; the statuses 401, 404 and 500 are
// not.
TEST_F(TolvexDeviceAgainstAFaultyNode, EachFaultReachesTheCallbackAsItsResult) {
  struct Case {
    const char* getter;
    HttpResult expected;
    bool contact;  // the success function runs
  };
  const Case cases[] = {
      {"getIndex", HttpResult::InvalidResponse, true},
      {"getIdentify", HttpResult::InternalError, false},
      {"getCueStatus", HttpResult::Unauthorized, false},
      {"getPresets", HttpResult::NotFound, false},
  };
  for (const Case& c : cases) {
    const auto& getters = tolvex::test::getters();
    const auto it = std::find_if(getters.begin(), getters.end(),
                                 [&](const auto& g) { return std::string(g.name) == c.getter; });
    ASSERT_NE(it, getters.end());
    // The counter runs on through the loop, so each case is judged by how much it adds.
    const int before = successes;
    tolvex::test::Outcome outcome;
    it->start(*device, outcome);
    ASSERT_TRUE(pump(*device, [&] { return outcome.calls > 0; })) << c.getter;
    EXPECT_EQ(outcome.result, c.expected) << c.getter;
    EXPECT_TRUE(outcome.isDefault) << c.getter;
    EXPECT_EQ(successes - before, c.contact ? 1 : 0) << c.getter;
  }
  // A node that never answers, and one that closes without an answer: no response at all (the
  // server's client reports both as Unreachable), never contact.
  for (const char* getter : {"getIpConfig", "getSettings"}) {
    const auto& getters = tolvex::test::getters();
    const auto it = std::find_if(getters.begin(), getters.end(),
                                 [&](const auto& g) { return std::string(g.name) == getter; });
    tolvex::test::Outcome outcome;
    it->start(*device, outcome);
    ASSERT_TRUE(pump(*device, [&] { return outcome.calls > 0; })) << getter;
    EXPECT_TRUE(outcome.result == HttpResult::Unreachable || outcome.result == HttpResult::Timeout)
        << getter << " gave " << static_cast<int>(outcome.result);
    EXPECT_TRUE(outcome.isDefault) << getter;
  }
  // Of the six reads in this test only getIndex made contact.
  EXPECT_EQ(successes, 1);
}

// The device's own read records, not the client's.
std::vector<tolvex::test::DeviceRecord> deviceReadRecords(mx::test::CapturedLogLines& log) {
  std::vector<tolvex::test::DeviceRecord> records;
  // Taking the records removes them from the log, so each call returns those written since the
  // last one.
  for (auto& record : tolvex::test::takeRecords(log, "protocol.tolvex.http_get")) {
    if (record.function.rfind("tolvex::TolvexDevice::", 0) == 0) records.push_back(record);
  }
  return records;
}

// Three reads with different ends, each leaving exactly one record of its own: successful, parse
// failed and failed.
TEST_F(TolvexDeviceAgainstAFaultyNode, RawControlBytesAndOneReadRecordPerRead) {
  mx::test::CapturedLogLines log;
  std::vector<tolvex::UserPreset> presets;
  HttpResult result = HttpResult::Timeout;
  bool done = false;
  device->getUserPresets([&](HttpResult r, const std::vector<tolvex::UserPreset>& value) {
    result = r;
    presets = value;
    done = true;
  });
  ASSERT_TRUE(pump(*device, [&] { return done; }));
  ASSERT_EQ(result, HttpResult::Success);
  ASSERT_EQ(presets.size(), 1u);
  // The control bytes have to come through unchanged, neither dropped nor replaced.
  EXPECT_EQ(presets[0].name, "a\x01z\x7f\xc3\xa9");
  auto records = deviceReadRecords(log);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].message, "Tolvex HTTP GET successful");
  // The size counts bytes, not characters: 10 before the name, 6 in it and 3 after it make 19.
  EXPECT_EQ(records[0].meta("response_size"), std::to_string(std::string(kControlPage).size()));

  done = false;
  device->getIndex([&](HttpResult r, const tolvex::DeviceIndex&) {
    result = r;
    done = true;
  });
  ASSERT_TRUE(pump(*device, [&] { return done; }));
  EXPECT_EQ(result, HttpResult::InvalidResponse);
  records = deviceReadRecords(log);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].message, "Tolvex HTTP GET parse failed");
  EXPECT_EQ(records[0].meta("response_preview").rfind("<html>", 0), 0u);

  done = false;
  device->getPresets([&](HttpResult r, const std::vector<tolvex::TolvexPreset>&) {
    result = r;
    done = true;
  });
  ASSERT_TRUE(pump(*device, [&] { return done; }));
  EXPECT_EQ(result, HttpResult::NotFound);
  records = deviceReadRecords(log);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].message, "Tolvex HTTP GET failed");
  // The record carries the result as a number, here 4 for the NotFound that the callback got.
  EXPECT_EQ(records[0].meta("result"), "4");
}

// A write is less strict than a read: "OK", an empty body and even HTML count as success. Only a
// JSON code can turn an answered write into a failure, as with the 500 sent for /run_cues.
TEST_F(TolvexDeviceAgainstAFaultyNode, TheReplyDecidesAnAnsweredWrite) {
  struct Case {
    const char* what;
    std::function<void(const TolvexDevice&, const TolvexDevice::Completion&)> write;
    HttpResult expected;
  };
  const Case cases[] = {
      {"OK", [](const TolvexDevice& d, const auto& c) { d.reboot(c); }, HttpResult::Success},
      {"empty", [](const TolvexDevice& d, const auto& c) { d.factoryReset(c); },
       HttpResult::Success},
      {"HTML", [](const TolvexDevice& d, const auto& c) { d.testEmergencyCue(c); },
       HttpResult::Success},
      {"code 200", [](const TolvexDevice& d, const auto& c) { d.saveCueNumber(3, c); },
       HttpResult::Success},
      {"code 500", [](const TolvexDevice& d, const auto& c) { d.runCue(5, true, c); },
       HttpResult::InternalError},
  };
  for (const Case& c : cases) {
    std::vector<HttpResult> results;
    const int before = successes;
    c.write(*device, [&](HttpResult result) { results.push_back(result); });
    ASSERT_TRUE(pump(*device, [&] { return !results.empty(); })) << c.what;
    EXPECT_EQ(results, std::vector<HttpResult>{c.expected}) << c.what;
    // The node did answer, so the success callback runs even where the write itself ends in
    // InternalError.
    EXPECT_EQ(successes, before + 1) << c.what;
  }
}

// Uses the stalled page, so the reads are still open when the device goes away: the 50 ms pause is
// well below the timeout of 300.
TEST_F(TolvexDeviceAgainstAFaultyNode, ADestroyedDeviceNeverRunsItsReadsCallback) {
  int calls = 0;
  for (int i = 0; i < 3; ++i) {
    device->getIpConfig([&](HttpResult, const tolvex::IpConfig&) { ++calls; });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the first one is on the wire
  device.reset();
  // Checked right after the reset, so a callback run by the destructor would show.
  EXPECT_EQ(calls, 0);
}

}  // namespace

namespace {

// Wireshark's own HTTP dissectors read a loopback capture of one write and one upload to the
// same form pairs and parts that the device sent.
TEST(TolvexDeviceOnTheWire, TsharkDissectsTheWriteAndTheUpload) {
  MX_SKIP_WITHOUT_PROGRAM("python3");
  MX_SKIP_WITHOUT_PROGRAM("tshark");
  FakeTolvexNodeOptions options;
  // A loopback address of its own, so the capture filter sees the traffic of this test alone.
  options.address = "127.0.0.3";
  FakeTolvexNode node(options);
  const std::filesystem::path capture = std::filesystem::temp_directory_path() /
                                        ("mx-tolvex-" + std::to_string(::getpid()) + ".pcapng");
  const std::string port = std::to_string(node.port());
  // -P prints a line per packet even while writing to a file and -l flushes it at once;
  // waitForOutput depends on both. -d is needed because the node's port is not one that tshark
  // takes for HTTP by itself.
  auto tshark = std::make_unique<mx::test::BackgroundProcess>(std::vector<std::string>{
      "tshark", "-i", "lo", "-f", "host 127.0.0.3 and tcp port " + port, "-w", capture.string(),
      "-P", "-l", "-d", "tcp.port==" + port + ",http"});
  // Capturing often needs extra rights, so a machine without them skips the test instead of
  // failing it.
  if (!tshark->waitForOutput("Capturing on", 10000)) {
    GTEST_SKIP() << "tshark cannot capture on lo here: " << tshark->output();
  }

  ScopedAsyncClientFactory factory;
  TolvexDevice device(node.address(), node.port(), "");
  device.setTimeout(2000);
  // The capture runs some time after tshark says so: probe until it shows a request.
  bool seen = false;
  // Up to 50 reads of the update tips, each followed by a short wait for its line in tshark's
  // output. The writes below start only once one was seen, or the capture could miss them.
  for (int attempt = 0; attempt < 50 && !seen; ++attempt) {
    bool answered = false;
    device.getUpdateTips([&](HttpResult, const std::string&) { answered = true; });
    ASSERT_TRUE(pump(device, [&] { return answered; }));
    seen = tshark->waitForOutput("updatetips", 100);
  }
  ASSERT_TRUE(seen) << tshark->output();
  std::vector<HttpResult> results;
  const auto keep = [&](HttpResult result) { results.push_back(result); };
  device.saveUserPreset(0, "A&B=C 100% +1 B\xc3\xbchne", keep);
  ASSERT_TRUE(pump(device, [&] { return results.size() == 1; }));
  device.uploadFirmware(std::vector<uint8_t>(3000, 0x5a), "fw.bin", {}, keep);
  ASSERT_TRUE(pump(device, [&] { return results.size() == 2; }));
  EXPECT_EQ(results, (std::vector<HttpResult>{HttpResult::Success, HttpResult::Success}));
  EXPECT_TRUE(tshark->waitForOutput("POST /upload.cgi", 5000)) << tshark->output();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the reply's packets too
  // Ends the capture before the file is read back below.
  tshark.reset();

  // Reads the capture back and prints the named fields of the packets that match the filter.
  // occurrence=a prints repeated fields in full, joined by the aggregator, and a tab separates one
  // field from the next.
  const auto fields = [&](const std::string& filter, const std::vector<std::string>& names) {
    std::vector<std::string> argv = {"tshark",
                                     "-r",
                                     capture.string(),
                                     "-d",
                                     "tcp.port==" + port + ",http",
                                     "-Y",
                                     filter,
                                     "-T",
                                     "fields",
                                     "-E",
                                     "occurrence=a",
                                     "-E",
                                     "aggregator=|"};
    for (const std::string& name : names) argv.insert(argv.end(), {"-e", name});
    mx::test::ProcessResult result = mx::test::runProcess(argv);
    // Only the dissected lines; tshark also warns when it runs as root.
    std::string lines;
    std::istringstream in(result.output);
    for (std::string line; std::getline(in, line);) {
      // getline strips the line end, so it is put back on the lines that are kept. The exit status
      // in result stays untouched for the ok() checks.
      if (line.rfind("Running as user", 0) != 0) lines += line + "\n";
    }
    result.output = lines;
    return result;
  };
  const auto form = fields("urlencoded-form", {"urlencoded-form.key", "urlencoded-form.value"});
  const auto multipart = fields("mime_multipart", {"mime_multipart.header.content-disposition",
                                                   "mime_multipart.header.content-type"});
  // Removed before the checks, so a failed one leaves no file behind.
  std::filesystem::remove(capture);
  ASSERT_TRUE(form.ok()) << form.output;
  ASSERT_TRUE(multipart.ok()) << multipart.output;
  // One line means one matching packet; the probes are GETs without a form. The keys stand before
  // the tab and the values after it in the same order, with preset 0 sent as idx 100.
  EXPECT_EQ(form.output, "idx|name|EndFlag\t100|A&B=C 100% +1 B\xc3\xbchne|1\n");
  EXPECT_EQ(multipart.output,
            "form-data;name=\"webUpgradeFile\";filename=\"fw.bin\"|form-data;"
            "name=\"uploadfile\"\tapplication/octet-stream|text/plain\n");
}

}  // namespace
