#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "CapturedLogLines.h"
#include "TolvexJsonParser.h"
#include "TolvexPageFixtures.h"

// Every page operation fed random, truncated, byte-mutated and type-swapped variants of the
// fixture pages, under the sanitizers (float-cast-overflow included): each returns a value with
// no log record, or nothing with exactly one failure record, and none throws.

namespace {

using nlohmann::json;
using tolvex::test::allPages;
using tolvex::test::expectOperationFailure;
using tolvex::test::PageOperation;
using tolvex::test::pageOperations;
using tolvex::test::takeFailures;

constexpr uint32_t kSeed = 0x7a70028;
constexpr int kVariantsPerPage = 8;

// Values that break the reading rules in every way a node could.
const char* const kSwapValues[] = {"null",
                                   "true",
                                   "false",
                                   "0",
                                   "-1",
                                   "5.9",
                                   "-0.0",
                                   "1e20",
                                   "-1e20",
                                   "3e9",
                                   "1e300",
                                   "-1e300",
                                   "18446744073709551615",
                                   "-9223372036854775808",
                                   "9223372036854775808.0",
                                   "\"\"",
                                   "\"12abc\"",
                                   "\" -3\"",
                                   "\"x\"",
                                   "\"2147483648\"",
                                   "\"\\u0001\"",
                                   "[]",
                                   "{}",
                                   "[{}]",
                                   "[1,2]",
                                   "{\"code\":500}",
                                   "{\"code\":200,\"data\":null}",
                                   "{\"code\":\"200\"}",
                                   "[[[[[[[[[[]]]]]]]]]]"};

class PageVariants {
 public:
  explicit PageVariants(uint32_t seed) : random_(seed) {}

  std::string make(const std::string& body) {
    switch (pick(5)) {
      case 0:
        return body.substr(0, pick(body.size() + 1));
      case 1:
        return mutateBytes(body);
      case 2:
      case 3:
        return swapValue(body);
      default:
        return envelope(randomValue(3).dump());
    }
  }

  json randomValue(int depth) {
    const size_t kind = pick(depth > 0 ? 9 : 7);
    switch (kind) {
      case 0:
        return json::parse(kSwapValues[pick(std::size(kSwapValues))]);
      case 1:
        return static_cast<int64_t>(random_());
      case 2:
        return std::uniform_real_distribution<double>(-1e25, 1e25)(random_);
      case 3:
        return pick(2) == 1;
      case 4:
        return nullptr;
      case 5:
        return std::string(pick(6), static_cast<char>('0' + pick(10)));
      case 6:
        return memberNames()[pick(memberNames().size())];
      case 7: {
        json array = json::array();
        for (size_t i = pick(4); i > 0; --i) array.push_back(randomValue(depth - 1));
        return array;
      }
      default: {
        json object = json::object();
        for (size_t i = pick(5); i > 0; --i) {
          object[memberNames()[pick(memberNames().size())]] = randomValue(depth - 1);
        }
        return object;
      }
    }
  }

 private:
  size_t pick(size_t count) {
    return count == 0 ? 0 : std::uniform_int_distribution<size_t>(0, count - 1)(random_);
  }

  std::string mutateBytes(std::string body) {
    static const char kBytes[] = "{}[]\",:0123456789.eE+-tfnul \\\x01\x7f\xc3\xff";
    for (size_t n = 1 + pick(4); n > 0; --n) {
      const size_t at = pick(body.size() + 1);
      const char byte = kBytes[pick(sizeof kBytes - 1)];
      switch (pick(3)) {
        case 0:
          if (at < body.size()) body[at] = byte;
          break;
        case 1:
          body.insert(at, 1, byte);
          break;
        default:
          if (at < body.size()) body.erase(at, 1);
      }
    }
    return body;
  }

  // Replaces one node of the page (a member value, an element, the payload or the whole
  // document) by a value of another kind.
  std::string swapValue(const std::string& body) {
    json document = json::parse(body, nullptr, false);
    if (document.is_discarded()) return mutateBytes(body);
    std::vector<json*> nodes;
    collect(document, nodes);
    json* target = nodes[pick(nodes.size())];
    *target =
        pick(3) == 0 ? randomValue(2) : json::parse(kSwapValues[pick(std::size(kSwapValues))]);
    return document.dump();
  }

  static void collect(json& node, std::vector<json*>& nodes) {
    nodes.push_back(&node);
    if (node.is_structured()) {
      for (json& child : node) collect(child, nodes);
    }
  }

  std::string envelope(const std::string& payload) {
    switch (pick(4)) {
      case 0:
        return payload;
      case 1:
        return "{\"code\":200,\"data\":" + payload + "}";
      case 2:
        return "{\"code\":" + json::parse(kSwapValues[pick(std::size(kSwapValues))]).dump() +
               ",\"data\":" + payload + "}";
      default:
        return "{\"data\":" + payload + "}";
    }
  }

  // Member names of the pages, so that random objects hit the field tables.
  static const std::vector<std::string>& memberNames() {
    static const std::vector<std::string> names = {"code",
                                                   "data",
                                                   "DeviceName",
                                                   "DeviceID",
                                                   "DisplayVer",
                                                   "WebVer",
                                                   "addressmode",
                                                   "ipaddress",
                                                   "IdentifyStatus",
                                                   "ptUniverse",
                                                   "ptLabel",
                                                   "ptSendValue",
                                                   "gtPortStatus",
                                                   "gtPortDeviceCount",
                                                   "MergerMode",
                                                   "ptDMXAddress",
                                                   "rmSourceAddress",
                                                   "rmSourceaddress",
                                                   "rmSourceUniverse",
                                                   "rmSourceArtNetUniverse",
                                                   "link_status",
                                                   "speed",
                                                   "duplex",
                                                   "gtNetPortEn",
                                                   "idx",
                                                   "ptNetVlanName",
                                                   "ptNetIgmpAutoConfig",
                                                   "ptNetQueryIP",
                                                   "gtGroupPort",
                                                   "name",
                                                   "Name",
                                                   "dmxdata",
                                                   "fadeTime",
                                                   "CuesResendEth",
                                                   "CueRunningName",
                                                   "hidden",
                                                   "Owner",
                                                   "owner",
                                                   "ptEmergencyCueNum"};
    return names;
  }

  std::mt19937 random_;
};

class TolvexPageRobustness : public ::testing::Test {
 protected:
  // Runs the operations on `body`; false after the first broken rule, to keep the output short.
  bool checkEveryOperation(const std::string& body) { return check(body, pageOperations()); }

  bool check(const std::string& body, const std::vector<PageOperation>& operations) {
    for (const PageOperation& operation : operations) {
      bool parsed = false;
      EXPECT_NO_THROW(parsed = operation.parses(body)) << operation.name << " on " << body;
      if (parsed) {
        const auto records = takeFailures(log);
        EXPECT_TRUE(records.empty()) << operation.name << " gave a value and logged, on " << body;
      } else {
        expectOperationFailure(log, operation, "");
      }
      if (::testing::Test::HasFailure()) {
        ADD_FAILURE() << operation.name << " broke on the body " << body;
        return false;
      }
    }
    return true;
  }

  mx::test::CapturedLogLines log;
};

TEST_F(TolvexPageRobustness, VariantsOfEveryFixturePage) {
  PageVariants variants(kSeed);
  for (const auto& path : allPages()) {
    const std::string body = tolvex::test::page(path.filename().string());
    ASSERT_TRUE(checkEveryOperation(body)) << path;
    for (int i = 0; i < kVariantsPerPage; ++i) {
      ASSERT_TRUE(checkEveryOperation(variants.make(body))) << path << " variant " << i;
    }
  }
}

TEST_F(TolvexPageRobustness, RandomDocuments) {
  PageVariants variants(kSeed + 1);
  for (int i = 0; i < 150; ++i) {
    ASSERT_TRUE(checkEveryOperation(variants.randomValue(4).dump())) << "document " << i;
  }
}

// A number no double holds is the library's parse error, like any other bad body.
TEST_F(TolvexPageRobustness, NumbersBeyondDoubles) {
  ASSERT_TRUE(
      checkEveryOperation(R"({"code":200,"data":{"DeviceID":1e400,"IdentifyStatus":1e400}})"));
  ASSERT_TRUE(checkEveryOperation(R"([{"gtPortStatus":-1e400}])"));
}

// A page nested deeper than the JSON depth limit is refused before it becomes a value (a copy
// recurses once per level). One operation of each page shape, to stay fast.
TEST_F(TolvexPageRobustness, DeeplyNestedPayloads) {
  std::vector<PageOperation> oneOfEachShape;
  for (const char* name :
       {"parseSettings", "parseIdentify", "parseDmxPorts", "parseDmxPortStatus", "parseCues"}) {
    for (const PageOperation& operation : pageOperations()) {
      if (name == std::string(operation.name)) oneOfEachShape.push_back(operation);
    }
  }
  ASSERT_EQ(oneOfEachShape.size(), 5u);
  const size_t depth = 100000;
  const std::string arrays = std::string(depth, '[') + std::string(depth, ']');
  ASSERT_TRUE(check("{\"code\":200,\"data\":" + arrays + "}", oneOfEachShape));
  std::string objects;
  for (size_t i = 0; i < depth; ++i) objects += "{\"IdentifyStatus\":";
  objects += "1" + std::string(depth, '}');
  ASSERT_TRUE(check(objects, oneOfEachShape));
}

}  // namespace
