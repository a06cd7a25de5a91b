#pragma once

// Tests of structured log records: the captured lines of a test and the process default
// context restored after it.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "CapturedLogLines.h"
#include "OVLogging.h"

namespace logtest {

class LogRecords : public ::testing::Test {
 protected:
  void SetUp() override { savedDefault = OVLogging::defaultContext(); }
  void TearDown() override { OVLogging::defaultContext() = savedDefault; }
  std::string lastLine() {
    const std::vector<std::string> lines = log.messages();
    EXPECT_FALSE(lines.empty());
    return lines.empty() ? "" : lines.back();
  }
  nlohmann::json lastRecord() { return nlohmann::json::parse(lastLine()); }

  mx::test::CapturedLogLines log;
  OVLogging::LogContext savedDefault;
};

inline OVLogging::LogBuilder builder() {
  return OVLogging::LogBuilder(__FILE__, "void Fixture::site()", 42);
}

}  // namespace logtest
