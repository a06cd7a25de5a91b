#pragma once

// A Tolvex manager on a fake clock, with the queued fake client installed, for the manager,
// refresh and bridge tests.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "CapturedLogLines.h"
#include "ITolvexStatisticsReporter.h"
#include "QueuedFakeHttpClient.h"
#include "TolvexDeviceLogRecords.h"
#include "TolvexManager.h"

namespace tolvex::test {

struct FakeTolvexClock {
  int64_t systemUs = 1'700'000'000'000'000;
  int64_t steadyNs = 5'000'000'000'000;  // well above 0, which the refresh reads as "never"

  TolvexClock clock() {
    return {[this] { return systemUs; }, [this] { return steadyNs; }};
  }
  void advanceSeconds(double seconds) {
    systemUs += static_cast<int64_t>(seconds * 1e6);
    steadyNs += static_cast<int64_t>(seconds * 1e9);
  }
  void advanceNanos(int64_t nanos) {
    systemUs += nanos / 1000;
    steadyNs += nanos;
  }
};

// The reads counted, as "kind:ok" or "kind:failed".
class RecordingStatistics : public ITolvexStatisticsReporter {
 public:
  void recordTolvexRequest(std::string_view kind, bool success) override {
    counted.push_back(std::string(kind) + (success ? ":ok" : ":failed"));
  }
  std::vector<std::string> take() { return std::exchange(counted, {}); }
  std::vector<std::string> counted;
};

class TolvexManagerFixture : public ::testing::Test {
 protected:
  TolvexManagerFixture() { manager.statisticsReporter = &statistics; }

  // The page paths requested since the previous call ("/index.json"), relative to the node.
  std::vector<std::string> newRequests() {
    std::vector<std::string> paths;
    for (const std::string& url : hub.urlsSince(seen_)) paths.push_back(url);
    seen_ = hub.size();
    return paths;
  }
  // Finishes every open request with its fixture page.
  void answerAll(HttpResult result = HttpResult::Success) {
    for (const std::string& url : hub.openUrls()) {
      hub.finishUrl(url, result, result == HttpResult::Success ? fixtureBodyFor(url) : "");
    }
  }
  static std::string url(const std::string& ip, const std::string& path) {
    return "http://" + ip + path;
  }

  FakeTolvexClock time;
  QueuedHttpHub hub;
  ScopedQueuedHttpClientFactory factory{hub};
  mx::test::CapturedLogLines log;
  RecordingStatistics statistics;
  TolvexManager manager{time.clock()};

 private:
  size_t seen_ = 0;
};

}  // namespace tolvex::test
