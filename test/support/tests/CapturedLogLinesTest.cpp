#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "CapturedLogLines.h"
#include "OVLogging.h"

namespace {

using mx::test::CapturedLogLines;
using OVLogging::Severity;

TEST(CapturedLogLines, LetsEverythingThroughAndLeavesTheLoggerAsItFoundIt) {
  OVLogging::Logger& logger = OVLogging::Logger::init(Severity::warning, nullptr);
  logger.setMaxSeverity(Severity::warning);
  {
    CapturedLogLines outer;
    EXPECT_EQ(logger.maxSeverity(), Severity::verbose);
    logger.setMaxSeverity(Severity::error);
    {
      CapturedLogLines inner;
      OVPLOG_VERBOSE << "both";
      EXPECT_EQ(inner.messages(), std::vector<std::string>{"both"});
    }
    EXPECT_EQ(logger.maxSeverity(), Severity::error);
    OVPLOG_ERROR << "outer only";
    EXPECT_EQ(outer.take(), (std::vector<std::string>{"both", "outer only"}));
    EXPECT_TRUE(outer.records().empty());
  }
  EXPECT_EQ(logger.maxSeverity(), Severity::warning);
}

TEST(CapturedLogLines, CollectsFromEveryThreadAndFiltersByFunctionAndText) {
  constexpr int kThreads = 4;
  constexpr int kLines = 200;
  CapturedLogLines log;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kLines; ++i) OVPLOG_INFO << "thread " << t << " line " << i;
    });
  }
  for (auto& thread : threads) thread.join();
  OVPLOG_WARNING << "from the test body";

  EXPECT_EQ(log.records().size(), size_t(kThreads * kLines + 1));
  EXPECT_EQ(log.linesWith("thread 2 line").size(), size_t(kLines));
  const auto fromBody = log.messagesOf(log.records().back().function);
  EXPECT_EQ(fromBody, std::vector<std::string>{"from the test body"});
}

}  // namespace
