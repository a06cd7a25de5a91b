#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>

#include "ApiRequestScope.h"
#include "CapturedLogLines.h"
#include "OVLogging.h"
#include "StringFunctions.h"

namespace {

using mx::core::ApiRequestScope;
using nlohmann::json;

json lastLine(const mx::test::CapturedLogLines& log) {
  return json::parse(log.records().back().message);
}

std::string field(const json& line, const char* key) {
  return line.contains(key) ? line[key].get<std::string>() : "<absent>";
}

// The thread's scoped context of the surrounding code, when the row has one.
std::optional<OVLogging::ScopedLogContext> outerContext(const char* requestId) {
  if (requestId == nullptr) return std::nullopt;
  OVLogging::LogContext context;
  context.requestId(requestId).event("outer.event");
  return std::optional<OVLogging::ScopedLogContext>(std::in_place, context);
}

TEST(ApiRequestScope, RecordsInsideCarryTheOperationsContext) {
  struct Row {
    const char* name;
    std::optional<std::string> given;
    const char* threadRequestId;  // null: no context on the thread
    std::string deviceId;
    std::string sessionId;
    const char* expectedRequestId;  // null: a fresh UUID
  };
  const Row rows[] = {
      {"given id wins over the thread's", "req-1", "R", "dev", "sess", "req-1"},
      {"empty id takes the thread's", "", "R", "dev", "", "R"},
      {"absent id takes the thread's", std::nullopt, "R", "", "", "R"},
      {"no id anywhere gives a UUID", std::nullopt, nullptr, "dev", "", nullptr},
      {"empty id and no context give a UUID", "", nullptr, "", "sess", nullptr},
      // An empty id in the thread's context would not match the request the pipeline opens.
      {"an empty id in the thread's context gives a UUID", std::nullopt, "", "dev", "", nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    mx::test::CapturedLogLines log;
    auto outer = outerContext(row.threadRequestId);
    {
      ApiRequestScope scope("api.device.identify", row.given, row.deviceId, row.sessionId);
      OVLOG(2).message("inside");
      const json line = lastLine(log);
      EXPECT_EQ(field(line, "event"), "api.device.identify");
      EXPECT_EQ(field(line, "origin"), "api.device.identify");
      EXPECT_EQ(field(line, "request_id"), scope.requestId());
      if (row.expectedRequestId) {
        EXPECT_EQ(scope.requestId(), row.expectedRequestId);
      } else {
        EXPECT_TRUE(StringFunctions::parseUuid(scope.requestId())) << scope.requestId();
      }
      EXPECT_EQ(field(line, "device_id"), row.deviceId.empty() ? "<absent>" : row.deviceId);
      EXPECT_EQ(field(line, "session_id"), row.sessionId.empty() ? "<absent>" : row.sessionId);
    }
    // The scope wrote nothing of its own, and the thread is back to what it had.
    EXPECT_EQ(log.records().size(), 1u);
    OVLOG(2).message("after");
    const json after = lastLine(log);
    EXPECT_EQ(field(after, "request_id"), row.threadRequestId ? row.threadRequestId : "<absent>");
    EXPECT_EQ(field(after, "event"), row.threadRequestId ? "outer.event" : "<absent>");
  }
}

TEST(ApiRequestScope, TwoScopesWithoutAnIdGetDifferentOnes) {
  const std::string first = ApiRequestScope("a", std::nullopt, "").requestId();
  const std::string second = ApiRequestScope("a", std::nullopt, "").requestId();
  EXPECT_NE(first, second);
}

TEST(ApiRequestScope, NestedScopesRestoreInReverseOrderAlsoThroughAnException) {
  mx::test::CapturedLogLines log;
  auto requestIdNow = [&] {
    OVLOG(2).message("probe");
    return field(lastLine(log), "request_id");
  };
  {
    ApiRequestScope outer("outer", "A", "");
    {
      ApiRequestScope inner("inner", "B", "");
      EXPECT_EQ(requestIdNow(), "B");
    }
    EXPECT_EQ(requestIdNow(), "A");
    EXPECT_EQ(field(lastLine(log), "event"), "outer");
    // An inner scope with no id of its own inherits the outer one.
    EXPECT_EQ(ApiRequestScope("inner", std::nullopt, "").requestId(), "A");
    EXPECT_THROW(
        {
          ApiRequestScope thrown("thrown", "C", "");
          throw std::runtime_error("operation failed");
        },
        std::runtime_error);
    EXPECT_EQ(requestIdNow(), "A");
  }
  EXPECT_EQ(requestIdNow(), "<absent>");
}

}  // namespace
