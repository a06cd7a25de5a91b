/*
 * Drives the write and upload methods of TolvexDevice against a fake HTTP client and checks what
 * is sent and what comes back. A test calls a write, inspects the request recorded in the journal,
 * then completes that request by its index with a chosen result and reply body. The outcome shows
 * in three places: the results given to the completion, the count of answered requests, and the
 * captured log records. The fake client is only used while its factory is in scope, so the test
 * that builds a device without the factory covers a device that has no client.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "CapturedLogLines.h"
#include "FakeTolvexHttpClient.h"
#include "TolvexDevice.h"
#include "TolvexDeviceLogRecords.h"
#include "TolvexWriteCases.h"

namespace {

using tolvex::FormFields;
using tolvex::HttpResult;
using tolvex::TolvexDevice;
using tolvex::test::Completion;
using tolvex::test::FakeHttpJournal;
using tolvex::test::FakeTolvexHttpClient;
using tolvex::test::ScopedFakeHttpClientFactory;
using tolvex::test::takeRecords;
using tolvex::test::WriteCase;
using tolvex::test::writeCases;

// Both the debug records of outgoing port settings and the warnings about error codes in replies
// are filed under this event name.
constexpr const char* kPostEvent = "protocol.tolvex.http_post";

class TolvexDeviceWrites : public ::testing::Test {
 protected:
  // The body runs after the members are built, so lastJournal() belongs to the client made for
  // this device. The request id is set so that the later checks for an empty id prove something.
  TolvexDeviceWrites() {
    device.setHttpSuccessCallback([this] { ++successes; });
    device.setRequestId("refresh-1");  // writes never carry the refresh's id
    journal = FakeTolvexHttpClient::lastJournal();
  }
  // Appends instead of overwriting, so a completion that runs twice leaves two entries and fails
  // the comparison with a one-element vector. The callback holds a pointer to the fixture and must
  // not outlive it.
  Completion keep() {
    return [this](HttpResult result) { results.push_back(result); };
  }

  // Must stay declared before device: members are built in declaration order, and the device needs
  // the fake factory in place when it is constructed. It is also destroyed after the device.
  ScopedFakeHttpClientFactory factory;
  TolvexDevice device{"192.168.1.20", 8080, "/web-api"};
  std::shared_ptr<FakeHttpJournal> journal;
  std::vector<HttpResult> results;
  // Counts exchanges the node answered, whatever the reply says; a write that fails on an error
  // code in the reply still adds one.
  int successes = 0;
  mx::test::CapturedLogLines log;
};

TEST_F(TolvexDeviceWrites, EveryWritePostsItsPageWithTheFieldsInOrder) {
  for (const WriteCase& c : writeCases()) {
    SCOPED_TRACE(c.what);
    // The index that the next request will get in the journal, used below to complete exactly that
    // request.
    const size_t before = journal->requests.size();
    results.clear();
    c.write(device, keep());
    // Stops the test here if nothing was sent, since last() would then return an earlier write's
    // request.
    ASSERT_EQ(journal->requests.size(), before + 1);
    const tolvex::test::FakeRequest& request = journal->last();
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.url, std::string("http://192.168.1.20:8080/web-api") + c.page);
    EXPECT_EQ(request.fields, c.fields);
    ASSERT_FALSE(request.fields.empty());
    EXPECT_EQ(request.fields.back(), (std::pair<std::string, std::string>{"EndFlag", "1"}));
    // Only the identify case passes an id of its own; the others must go out with none, even
    // though the device holds refresh-1.
    EXPECT_EQ(request.requestId, std::string(c.what) == "setIdentify on" ? "id-1" : "");
    EXPECT_TRUE(results.empty()) << "completed before the node answered";
    ASSERT_TRUE(journal->complete(before, HttpResult::Success, "OK\n"));
    EXPECT_EQ(results, std::vector<HttpResult>{HttpResult::Success});
  }
  EXPECT_EQ(successes, static_cast<int>(writeCases().size()));
}

// A failed exchange hands its result on unchanged. The body deliberately carries code 500: if it
// were read, a Timeout would turn into InternalError and a warning would be logged.
TEST_F(TolvexDeviceWrites, TheNodesResultReachesTheCompletion) {
  for (HttpResult result : {HttpResult::Unreachable, HttpResult::Timeout, HttpResult::NotFound,
                            HttpResult::Unauthorized, HttpResult::InternalError}) {
    results.clear();
    device.reboot(keep());
    ASSERT_TRUE(journal->complete(journal->requests.size() - 1, result, R"({"code":500})"));
    EXPECT_EQ(results, std::vector<HttpResult>{result});
  }
  EXPECT_EQ(successes, 0);
  EXPECT_TRUE(takeRecords(log, kPostEvent).empty()) << "a failed exchange's reply is not read";
}

// A reply fails the write only if it is a valid JSON object with a numeric code at its top level
// that differs from 200. Plain text, HTML, malformed JSON, a code given as text, and a code inside
// an array or nested object all count as success. The comparison is numeric and not truncated:
// 200.0 passes, 200.5 fails.
TEST_F(TolvexDeviceWrites, AnErrorCodeInTheReplyFailsTheWriteWithOneWarning) {
  struct Case {
    const char* reply;
    HttpResult result;
    const char* loggedCode;  // null: no warning
  };
  const Case cases[] = {
      {"OK\n", HttpResult::Success, nullptr},
      {"", HttpResult::Success, nullptr},
      {"<html><body>Saved</body></html>", HttpResult::Success, nullptr},
      {R"({"code":200})", HttpResult::Success, nullptr},
      {R"({"code":200.0,"data":{}})", HttpResult::Success, nullptr},
      {R"({"code":"500"})", HttpResult::Success, nullptr},
      {R"([{"code":500}])", HttpResult::Success, nullptr},
      {R"({"data":{"code":500}})", HttpResult::Success, nullptr},
      {R"({"code":500)", HttpResult::Success, nullptr},
      {"500", HttpResult::Success, nullptr},
      {R"({"code":500})", HttpResult::InternalError, "500"},
      {" \r\n{\"code\": -1, \"msg\": \"busy\"}\n", HttpResult::InternalError, "-1"},
      {R"({"data":[[[{"x":1}]]],"code":404})", HttpResult::InternalError, "404"},
      {R"({"code":200.5})", HttpResult::InternalError, "200.5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    results.clear();
    const int before = successes;
    device.factoryReset(keep());
    // Each round adds a request to the same journal, so the newest one is always at size() - 1.
    ASSERT_TRUE(journal->complete(journal->requests.size() - 1, HttpResult::Success, c.reply));
    EXPECT_EQ(results, std::vector<HttpResult>{c.result});
    EXPECT_EQ(successes, before + 1) << "the node answered";
    // Takes the records out of the log, which is why the counts below apply to this reply alone.
    const auto records = takeRecords(log, kPostEvent);
    if (!c.loggedCode) {
      EXPECT_TRUE(records.empty());
      continue;
    }
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].severity, OVLogging::Severity::warning);
    EXPECT_EQ(records[0].meta("url"), "http://192.168.1.20:8080/web-api/Reset_Default");
    EXPECT_EQ(records[0].meta("code"), c.loggedCode);
    EXPECT_EQ(records[0].metaKeys(), (std::vector<std::string>{"url", "code"}));
  }
}

// The completion runs once, after the last port has been answered, with the failure that arrived
// first in time, not the one with the lowest port. In the second case request 2 reports NotFound
// before request 1 reports Timeout, so NotFound wins.
TEST_F(TolvexDeviceWrites, NetworkPortsOnePostEachWithTheFirstFailureInCompletionOrder) {
  std::vector<tolvex::NetworkPort> ports(3);
  ports[0].active = 1;
  ports[0].name = "Uplink";
  ports[1].rate = 3;
  ports[2].vlanTag = 6;
  struct Case {
    // Request numbers count from the first request of the round, not from the start of the
    // journal.
    std::vector<std::pair<size_t, HttpResult>> completions;  // request, result, in order
    HttpResult expected;
  };
  const Case cases[] = {
      {{{0, HttpResult::Success}, {1, HttpResult::Timeout}, {2, HttpResult::NotFound}},
       HttpResult::Timeout},
      {{{0, HttpResult::Success}, {2, HttpResult::NotFound}, {1, HttpResult::Timeout}},
       HttpResult::NotFound},
      {{{2, HttpResult::Success}, {0, HttpResult::Success}, {1, HttpResult::Success}},
       HttpResult::Success},
  };
  for (const Case& c : cases) {
    results.clear();
    const size_t first = journal->requests.size();
    device.setNetworkPorts(ports, keep());
    ASSERT_EQ(journal->requests.size(), first + 3);
    for (size_t i = 0; i < 3; ++i) {
      const auto& request = journal->requests[first + i];
      EXPECT_EQ(request.url, "http://192.168.1.20:8080/web-api/save_network_port");
      EXPECT_EQ(request.fields.front().first, "idx");
      // The page numbers ports from 1, so the port at position 0 is sent as idx 1.
      EXPECT_EQ(request.fields.front().second, std::to_string(i + 1));
      EXPECT_EQ(request.fields.back().first, "EndFlag");
      EXPECT_EQ(request.requestId, "");
    }
    EXPECT_EQ(journal->requests[first].fields[3],
              (std::pair<std::string, std::string>{"ptNetPortName", "Uplink"}));
    for (size_t k = 0; k < c.completions.size(); ++k) {
      // Checked before each answer, so an early failure must not end the write: in the first case
      // the Timeout is already in when request 2 is still open.
      EXPECT_TRUE(results.empty());
      ASSERT_TRUE(journal->complete(first + c.completions[k].first, c.completions[k].second));
    }
    EXPECT_EQ(results, std::vector<HttpResult>{c.expected});
    // One debug record per port, in port order, and no warnings among them, since no reply carries
    // an error code.
    const auto records = takeRecords(log, kPostEvent);
    ASSERT_EQ(records.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(records[i].severity, OVLogging::Severity::debug);
      EXPECT_EQ(records[i].function, "tolvex::TolvexDevice::setNetworkPorts");
      EXPECT_EQ(records[i].message, "Sending Tolvex network port config");
      EXPECT_EQ(records[i].metaKeys(), (std::vector<std::string>{"device", "portIndex", "active",
                                                                 "name", "rate", "vlanTag"}));
      EXPECT_EQ(records[i].meta("device"), "192.168.1.20");
      EXPECT_EQ(records[i].meta("portIndex"), std::to_string(i + 1));
    }
    EXPECT_EQ(records[0].meta("active"), "1");
    EXPECT_EQ(records[0].meta("name"), "Uplink");
    EXPECT_EQ(records[1].meta("name"), "");
    EXPECT_EQ(records[1].meta("rate"), "3");
    EXPECT_EQ(records[2].meta("vlanTag"), "6");
  }
}

// The idx of a remote input comes from its own index plus one, not from its place in the list: the
// second entry has index 9 and is sent as 10. A code in the second reply fails the whole write
// even though the first succeeded.
TEST_F(TolvexDeviceWrites, MultiRequestWritesCheckEveryReply) {
  std::vector<tolvex::RemoteInput> inputs(2);
  inputs[1].index = 9;
  device.setRemoteInputs(inputs, keep());
  ASSERT_EQ(journal->requests.size(), 2u);
  EXPECT_EQ(journal->requests[0].url, "http://192.168.1.20:8080/web-api/save_input");
  EXPECT_EQ(journal->requests[1].fields.front(),
            (std::pair<std::string, std::string>{"idx", "10"}));
  ASSERT_TRUE(journal->complete(0, HttpResult::Success, "OK"));
  ASSERT_TRUE(journal->complete(1, HttpResult::Success, R"({"code":500})"));
  EXPECT_EQ(results, std::vector<HttpResult>{HttpResult::InternalError});
  EXPECT_EQ(takeRecords(log, kPostEvent).size(), 1u);
}

// With no request there is no answer to wait for, so the completion must run inside the call or
// the caller would never hear back.
TEST_F(TolvexDeviceWrites, EmptyListsSucceedAtOnceAndSendNothing) {
  device.setNetworkPorts({}, keep());
  device.setRemoteInputs({}, keep());
  EXPECT_EQ(results, (std::vector<HttpResult>{HttpResult::Success, HttpResult::Success}));
  EXPECT_TRUE(journal->requests.empty());
  EXPECT_TRUE(takeRecords(log, kPostEvent).empty());
}

// No factory is in scope, so the device has no client. The missing client is checked before the
// list is looked at: an empty list, which succeeds with a client, gives InternalError here.
TEST(TolvexDeviceWithoutClient, EveryWriteAndUploadAnswersInternalErrorBeforeReturning) {
  mx::test::CapturedLogLines log;
  const TolvexDevice device("192.168.1.20", 80, "");
  std::vector<HttpResult> results;
  const Completion keep = [&](HttpResult result) { results.push_back(result); };
  size_t expected = 0;
  for (const WriteCase& c : writeCases()) {
    c.write(device, keep);
    // The count must be right as soon as the call returns, which shows the completion ran inside
    // it and exactly once.
    EXPECT_EQ(results.size(), ++expected) << c.what;
  }
  device.setNetworkPorts({}, keep);
  device.setNetworkPorts(std::vector<tolvex::NetworkPort>(2), keep);
  device.setRemoteInputs({}, keep);
  int progressCalls = 0;
  const auto progress = [&](uint64_t, uint64_t) { ++progressCalls; };
  device.uploadFirmware({1, 2, 3}, "fw.bin", progress, keep);
  device.uploadFirmwareFile("/nonexistent/fw.bin", "fw.bin", progress, keep);
  device.uploadWebInterface({1, 2, 3}, "web.bin", progress, keep);
  device.uploadWebInterfaceFile("/nonexistent/web.bin", "web.bin", progress, keep);
  // Three list writes and four uploads follow the loop, each with a single completion.
  expected += 7;
  ASSERT_EQ(results.size(), expected);
  for (HttpResult result : results) EXPECT_EQ(result, HttpResult::InternalError);
  EXPECT_EQ(progressCalls, 0);
  // The two ports passed above leave no debug record either, so nothing is logged as sent when it
  // cannot be.
  EXPECT_TRUE(takeRecords(log, kPostEvent).empty());
}

// The image must be the first part and the start command the second. The in-memory variants carry
// the bytes, the file variants only a path, and both give the node the name fw.bin, never the
// spool file's own name.
TEST_F(TolvexDeviceWrites, UploadsSendTheImageThenStartUpgrade) {
  const std::vector<uint8_t> image(1000, 0xA5);
  int progressCalls = 0;
  const auto progress = [&](uint64_t, uint64_t) { ++progressCalls; };
  device.uploadFirmware(image, "fw.bin", progress, keep());
  device.uploadWebInterface(image, "fw.bin", progress, keep());
  device.uploadFirmwareFile("/tmp/spool/123.part", "fw.bin", progress, keep());
  device.uploadWebInterfaceFile("/tmp/spool/123.part", "fw.bin", progress, keep());
  ASSERT_EQ(journal->requests.size(), 4u);
  const std::string startUpgrade = "Start Upgrade";
  for (size_t i = 0; i < 4; ++i) {
    const auto& request = journal->requests[i];
    EXPECT_EQ(request.method, "UPLOAD");
    EXPECT_EQ(request.url, "http://192.168.1.20:8080/web-api/upload.cgi");
    EXPECT_EQ(request.requestId, "");
    ASSERT_EQ(request.parts.size(), 2u);
    const auto& file = request.parts[0];
    EXPECT_EQ(file.name, "webUpgradeFile");
    EXPECT_EQ(file.filename, "fw.bin");
    EXPECT_EQ(file.contentType, "application/octet-stream");
    if (i < 2) {
      EXPECT_EQ(file.data, image);
      EXPECT_TRUE(file.filePath.empty());
    } else {
      EXPECT_TRUE(file.data.empty());
      EXPECT_EQ(file.filePath, "/tmp/spool/123.part");
    }
    const auto& command = request.parts[1];
    EXPECT_EQ(command.name, "uploadfile");
    EXPECT_EQ(command.filename, "");
    EXPECT_EQ(command.contentType, "text/plain");
    EXPECT_EQ(command.data, std::vector<uint8_t>(startUpgrade.begin(), startUpgrade.end()));
    EXPECT_TRUE(command.filePath.empty());
    // Calling an empty std::function throws, so the test stops here if the callback was not passed
    // on.
    ASSERT_TRUE(request.onProgress);
    request.onProgress(1, 2);
  }
  EXPECT_EQ(progressCalls, 4);
  // Upload replies follow the same rule as other writes: an HTML page is success, and code 413
  // turns an answered upload into InternalError.
  ASSERT_TRUE(journal->complete(0, HttpResult::Success, "<html>Upgrading...</html>"));
  ASSERT_TRUE(journal->complete(1, HttpResult::Timeout));
  ASSERT_TRUE(journal->complete(2, HttpResult::Success, R"({"code":413})"));
  ASSERT_TRUE(journal->complete(3, HttpResult::Success, R"({"code":200})"));
  EXPECT_EQ(results, (std::vector<HttpResult>{HttpResult::Success, HttpResult::Timeout,
                                              HttpResult::InternalError, HttpResult::Success}));
  // Requests 0, 2 and 3 were answered; the timeout does not count, but the reply with code 413
  // does.
  EXPECT_EQ(successes, 3);
}

// The raised limit is temporary and does not replace the configured one, so ending the transfer
// returns to 32000, not to the 5000 the client started with.
TEST_F(TolvexDeviceWrites, TheUploadLimitGoesUpAndBackToTheConfiguredOne) {
  device.setTimeout(32000);
  device.raiseTimeoutForTransfer(120000);
  // The limit is put back from inside the completion, so the device must accept calls while it is
  // reporting a result. The empty progress callback is allowed.
  device.uploadFirmware({1}, "fw.bin", {}, [this](HttpResult result) {
    results.push_back(result);
    device.endTransferTimeout();
  });
  ASSERT_TRUE(journal->complete(0, HttpResult::Success));
  EXPECT_EQ(journal->timeouts, (std::vector<uint32_t>{5000, 32000, 120000, 32000}));
}

}  // namespace
