#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <stdexcept>

#include "CapturedLogLines.h"
#include "TolvexJsonParser.h"
#include "TolvexPageFixtures.h"

namespace {

using nlohmann::json;
using tolvex::TolvexJsonParser;
using tolvex::test::expectNoRecords;
using tolvex::test::expectOperationFailure;
using tolvex::test::page;
using tolvex::test::PageOperation;
using tolvex::test::pageOperations;
using tolvex::test::PageShape;

class TolvexPageEnvelope : public ::testing::Test {
 protected:
  // Every operation fails on `body`, each with its one record naming it and `errorPart`.
  void expectEveryOperationFails(const std::string& body, const std::string& errorPart) {
    for (const PageOperation& operation : pageOperations()) {
      EXPECT_FALSE(operation.parses(body)) << operation.name << " on " << body;
      expectOperationFailure(log, operation, errorPart);
    }
  }

  mx::test::CapturedLogLines log;
};

TEST_F(TolvexPageEnvelope, PayloadWithAndWithoutTheEnvelopeReadsTheSame) {
  for (const char* body : {R"({"code":200,"data":{"DeviceName":"A"}})", R"({"DeviceName":"A"})"}) {
    const auto settings = TolvexJsonParser::parseSettings(body);
    ASSERT_TRUE(settings) << body;
    EXPECT_EQ(settings->deviceName, "A");
    EXPECT_EQ(settings->displayBrightness, 5);
    EXPECT_EQ(settings->startupCueNumber, 1);
  }
  // Without "data" the envelope object itself is the page; "code" is no settings key.
  const auto codeOnly = TolvexJsonParser::parseSettings(page("Setting.code-only.json"));
  ASSERT_TRUE(codeOnly);
  EXPECT_EQ(codeOnly->deviceName, "");
  EXPECT_EQ(codeOnly->ledBrightness, 6);
  expectNoRecords(log, "successful reads");
}

TEST_F(TolvexPageEnvelope, UnwrapResponse) {
  struct Case {
    const char* body;
    const char* payload;  // null: throws
    const char* errorPart;
  };
  const Case cases[] = {
      {R"({"code":200,"data":[1,2]})", "[1,2]", nullptr},
      {R"({"code":200,"data":null})", "null", nullptr},
      {R"({"code":200,"data":"text"})", "\"text\"", nullptr},
      {R"({"code":200.7,"data":3})", "3", nullptr},  // the plain rule drops the fraction
      {R"({"code":200})", R"({"code":200})", nullptr},
      {R"({"data":[1]})", R"({"data":[1]})", nullptr},
      {R"({"Code":500,"data":[1]})", R"({"Code":500,"data":[1]})", nullptr},
      {"[{\"code\":500}]", "[{\"code\":500}]", nullptr},
      {" 7 ", "7", nullptr},
      {R"({"code":401,"data":{}})", nullptr, "Tolvex API response code 401"},
      {R"({"code":-1})", nullptr, "Tolvex API response code -1"},
      {R"({"code":true,"data":{}})", nullptr, "Tolvex API response code 1"},
      {R"({"code":"200","data":{}})", nullptr, "type must be number, but is string"},
      {R"({"code":null,"data":{}})", nullptr, "type must be number, but is null"},
      {R"({"code":1e20,"data":{}})", nullptr, "\"code\""},
      {"", nullptr, "parse error"},
      {"{\"code\":200} x", nullptr, "parse error"},
  };
  for (const Case& c : cases) {
    if (c.payload) {
      EXPECT_EQ(TolvexJsonParser::unwrapResponse(c.body), json::parse(c.payload)) << c.body;
      continue;
    }
    try {
      TolvexJsonParser::unwrapResponse(c.body);
      ADD_FAILURE() << c.body << " was unwrapped";
    } catch (const std::exception& e) {
      EXPECT_NE(std::string(e.what()).find(c.errorPart), std::string::npos)
          << c.body << ": " << e.what();
    }
  }
}

// 4294967496 is 200 in its low 32 bits; as every plain number, the code keeps them.
TEST_F(TolvexPageEnvelope, CodeKeepsItsLowBits) {
  EXPECT_TRUE(TolvexJsonParser::parseSettings(R"({"code":4294967496,"data":{}})"));
}

TEST_F(TolvexPageEnvelope, BadEnvelopesAndBodiesFailEveryPageWithItsOwnRecord) {
  expectEveryOperationFails(page("envelope.code-500.json"), "Tolvex API response code 500");
  expectEveryOperationFails(page("envelope.code-minus-one.json"), "Tolvex API response code -1");
  expectEveryOperationFails(page("envelope.code-string.json"),
                            "type must be number, but is string");
  expectEveryOperationFails(page("not-json.html-error-page.html"), "parse error");
  expectEveryOperationFails(page("not-json.truncated.txt"), "parse error");
  expectEveryOperationFails(page("not-json.trailing-text.txt"), "parse error");
  expectEveryOperationFails(page("not-json.comment.txt"), "parse error");
  expectEveryOperationFails("", "parse error");
}

// An object where a list belongs, and "data" without "code" (not unwrapped, so an object too):
// strict lists fail with the library's array error, lenient lists are empty without a record.
TEST_F(TolvexPageEnvelope, ObjectPayloadOnListPages) {
  for (const char* name : {"envelope.object-payload.json", "envelope.data-without-code.json"}) {
    const std::string body = page(name);
    for (const PageOperation& operation : pageOperations()) {
      if (operation.shape == PageShape::StrictList || operation.shape == PageShape::PortStatus) {
        EXPECT_FALSE(operation.parses(body)) << operation.name;
        expectOperationFailure(log, operation, "type must be array, but is object");
      } else if (operation.shape == PageShape::LenientList) {
        EXPECT_TRUE(operation.parses(body)) << operation.name;
        expectNoRecords(log, operation.name);
      }
    }
  }
  EXPECT_TRUE(TolvexJsonParser::parseCues(page("envelope.object-payload.json"))->empty());
  EXPECT_TRUE(
      TolvexJsonParser::parseRemoteInputs(page("envelope.data-without-code.json"))->empty());
}

TEST_F(TolvexPageEnvelope, NullPayload) {
  const std::string body = page("envelope.null-data.json");
  for (const PageOperation& operation : pageOperations()) {
    switch (operation.shape) {
      case PageShape::Object:
        EXPECT_FALSE(operation.parses(body)) << operation.name;
        expectOperationFailure(log, operation, "null");
        break;
      case PageShape::StrictList:
      case PageShape::PortStatus:
        EXPECT_FALSE(operation.parses(body)) << operation.name;
        expectOperationFailure(log, operation, "type must be array, but is null");
        break;
      case PageShape::Identify:
      case PageShape::LenientList:
        EXPECT_TRUE(operation.parses(body)) << operation.name;
        expectNoRecords(log, operation.name);
        break;
    }
  }
  EXPECT_EQ(TolvexJsonParser::parseIdentify(body)->identifyStatus, 0);
  EXPECT_TRUE(TolvexJsonParser::parseUserPresets(body)->empty());
}

TEST_F(TolvexPageEnvelope, EmptyObjectGivesDefaultsOnEveryObjectPage) {
  for (const PageOperation& operation : pageOperations()) {
    if (operation.shape == PageShape::Object || operation.shape == PageShape::Identify) {
      EXPECT_TRUE(operation.parses("{}")) << operation.name;
      EXPECT_TRUE(operation.parses(R"({"code":200,"data":{}})")) << operation.name;
    }
  }
  expectNoRecords(log, "{} pages");
}

TEST_F(TolvexPageEnvelope, DmxPortStatusReadsElementsLeniently) {
  using Pairs = std::vector<tolvex::DmxPortStatus>;
  EXPECT_EQ(TolvexJsonParser::parseDmxPortStatus(page("DMXPortsGet.lenient.json")),
            (Pairs{{3, -1}, {-1, -1}, {-1, -1}}));
  EXPECT_EQ(TolvexJsonParser::parseDmxPortStatus(page("DMXPortsGet.json")),
            (Pairs{{1, 4}, {0, 0}}));
  EXPECT_EQ(TolvexJsonParser::parseDmxPortStatus(
                R"([{"gtPortStatus":true,"gtPortDeviceCount":[2]},{"gtPortStatus":" 12x"}])"),
            (Pairs{{-1, -1}, {12, -1}}));
  EXPECT_EQ(TolvexJsonParser::parseDmxPortStatus("[]"), Pairs{});
  expectNoRecords(log, "status pages");
}

TEST_F(TolvexPageEnvelope, DmxPortStatusLineWritesNullForAMissingText) {
  EXPECT_EQ(TolvexJsonParser::dmxPortStatusFailureText(nullptr),
            "Failed to parse DmxPortsGet JSON: (null)");
  EXPECT_EQ(TolvexJsonParser::dmxPortStatusFailureText(""),
            "Failed to parse DmxPortsGet JSON: (null)");
  EXPECT_EQ(TolvexJsonParser::dmxPortStatusFailureText("boom"),
            "Failed to parse DmxPortsGet JSON: boom");
}

// The mended conversion of floating-point values on whole pages: a plain member beyond the
// signed 64-bit range fails the page naming the member, a lenient member and the identify
// status take their defaults, 3e9 counts as the integer 3000000000.
TEST_F(TolvexPageEnvelope, FloatingPointValuesBeyondInt64OnPages) {
  for (const char* number : {"1e20", "-1e20", "1e300"}) {
    const std::string value(number);
    EXPECT_FALSE(TolvexJsonParser::parseSettings(R"({"DeviceID":)" + value + "}")) << number;
    tolvex::test::expectOnePageFailure(log, "parseSettings", "Failed to parse Settings JSON",
                                       "\"DeviceID\"");

    const auto status = TolvexJsonParser::parseDmxPortStatus(R"([{"gtPortStatus":)" + value + "}]");
    ASSERT_TRUE(status) << number;
    EXPECT_EQ(status->front().first, -1) << number;

    const auto identify = TolvexJsonParser::parseIdentify(R"({"IdentifyStatus":)" + value + "}");
    ASSERT_TRUE(identify) << number;
    EXPECT_EQ(identify->identifyStatus, 0) << number;
  }
  const auto settings = TolvexJsonParser::parseSettings(R"({"DeviceID":3e9,"PinNum":3000000000})");
  ASSERT_TRUE(settings);
  EXPECT_EQ(settings->deviceId, 24064);  // 3000000000 = 0xB2D05E00
  EXPECT_EQ(settings->pinNumber, 24064);
  EXPECT_EQ(TolvexJsonParser::parseDmxPortStatus(R"([{"gtPortStatus":3e9}])")->front().first,
            -1294967296);
  EXPECT_EQ(TolvexJsonParser::parseIdentify(R"({"IdentifyStatus":3.00000002e9})")->identifyStatus,
            0x14);  // 3000000020 = 0xB2D05E14
  expectNoRecords(log, "in-range values");
}

}  // namespace
