#include <gtest/gtest.h>

#include "CapturedLogLines.h"
#include "LoopbackHttpPeer.h"
#include "SyncHttpClientImpl.h"
#include "TolvexHttpRequestLog.h"

namespace {

using testpeer::LoopbackHttpPeer;

TEST(TolvexHttpRequestLogTest, ExcerptKeepsPrintableAsciiAndEscapesTheRest) {
  struct Case {
    std::string body;
    std::string excerpt;
  };
  const Case cases[] = {
      {std::string("a\\b\x01", 4), "a\\x5Cb\\x01"},
      {"{\"ok\":true}", "{\"ok\":true}"},
      {std::string("\x00\x7f\x80\xff\t\r\n", 7), "\\x00\\x7F\\x80\\xFF\\x09\\x0D\\x0A"},
      {std::string(99, 'x') + "yz", std::string(99, 'x') + "y"},
      {"", ""},
      // The settings page's front-panel PIN never reaches the log, also when the excerpt
      // ends inside it.
      {"{\"PinNum\": 4711,\"DevName\":\"a\"}", "{\"PinNum\": ***,\"DevName\":\"a\"}"},
      {"{\"PinNum\":\"0815\"}", "{\"PinNum\":***}"},
      {std::string(88, 'x') + "\"PinNum\":123456", std::string(88, 'x') + "\"PinNum\":***"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TolvexHttpRequestLog::contentExcerpt(c.body), c.excerpt);
  }
}

TEST(TolvexHttpRequestLogTest, OneLinePerRequestWithOrWithoutResponse) {
  mx::test::CapturedLogLines log;
  std::string url;
  {
    LoopbackHttpPeer peer([](LoopbackHttpPeer::Connection& connection) {
      if (connection.readRequest()) connection.send(testpeer::reply(200, "a\\b\x01"));
    });
    url = peer.url("/page.json");
    SyncHttpClientImpl client;
    client.get(
        url, [](tolvex::HttpResult, const std::string&) {}, "");
  }
  // The peer is gone: the same URL now gets no response.
  SyncHttpClientImpl client;
  client.downloadFile(
      url, nullptr, [](tolvex::HttpResult, const std::vector<uint8_t>&) {}, "");

  std::vector<OVLogging::Record> lines;
  for (const auto& record : log.records()) {
    if (record.function == "TolvexHttpRequestLog::log") lines.push_back(record);
  }
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].severity, OVLogging::Severity::verbose);
  EXPECT_EQ(lines[0].message.rfind("Tolvex HTTP GET " + url + " completed in ", 0), 0u);
  EXPECT_NE(lines[0].message.find(" ms, status=200, error=Success, content=\"a\\x5Cb\\x01\""),
            std::string::npos)
      << lines[0].message;
  EXPECT_EQ(lines[1].severity, OVLogging::Severity::warning);
  EXPECT_EQ(lines[1].message.rfind("Tolvex HTTP GET " + url + " completed without response in ", 0),
            0u);
  EXPECT_NE(lines[1].message.find(" ms, error=Connection"), std::string::npos) << lines[1].message;
}

TEST(TolvexHttpRequestLogTest, AnEntryNeverGivenAResultWritesTheUnknownError) {
  mx::test::CapturedLogLines log;
  { TolvexHttpRequestLog entry("POST", "http://10.0.0.5/upload"); }
  auto lines = log.linesWith("Tolvex HTTP POST http://10.0.0.5/upload completed without response");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("error=Unknown"), std::string::npos) << lines[0];
}

}  // namespace
