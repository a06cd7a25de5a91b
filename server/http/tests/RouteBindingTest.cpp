#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "RouteBinding.h"

namespace mx::http {
namespace {

struct NameModel {
  int a = -1;
  std::string b = "unset";
};
void from_json(const nlohmann::json& j, NameModel& m) {
  j.at("a").get_to(m.a);
  j.at("b").get_to(m.b);
}

core::Request withBody(std::string contentType, std::string body) {
  core::Request r;
  if (!contentType.empty()) r.headers.set("Content-Type", std::move(contentType));
  r.body = std::move(body);
  return r;
}

TEST(RouteBinding, NonEmptyBodiesAreReadWholeOrRefused) {
  struct Case {
    std::string name, contentType, body;
    bool bound;
    int a = -1;
    std::string b = "unset";
    std::string errorPart = {};
  };
  for (const auto& c : std::vector<Case>{
           {"object", "application/json", R"({"a":1,"b":"x"})", true, 1, "x"},
           {"type with parameters", "Application/JSON; charset=utf-8", R"({"a":2,"b":"y"})", true,
            2, "y"},
           {"empty body keeps the default", "", "", true},
           {"no JSON type", "text/plain", R"({"a":1,"b":"x"})", false, -1, "unset",
            "application/json"},
           {"no type", "", R"({"a":1,"b":"x"})", false, -1, "unset", "application/json"},
           {"json as a suffix only", "application/jsonx", R"({"a":1,"b":"x"})", false},
           {"array", "application/json", R"([1,2])", false, -1, "unset", "JSON object"},
           {"number", "application/json", "7", false, -1, "unset", "JSON object"},
           {"broken JSON", "application/json", R"({"a":1,)", false, -1, "unset",
            "Request body is not valid JSON (error at byte 8)"},
           {"comment", "application/json", "{/*c*/\"a\":1}", false, -1, "unset",
            "Request body is not valid JSON (error at byte 2)"},
           {"first member of the wrong type", "application/json", R"({"a":"1","b":"x"})", false, -1,
            "unset", "Request body is not acceptable: type must be number, but is string"},
           {"second member of the wrong type", "application/json", R"({"a":3,"b":4})", false, -1,
            "unset", "Request body is not acceptable: type must be string, but is number"},
           {"missing member", "application/json", R"({"a":3})", false, -1, "unset", "'b'"},
       }) {
    auto bound = bindJsonBody<NameModel>(withBody(c.contentType, c.body));
    ASSERT_EQ(bound.value.has_value(), c.bound) << c.name << ": " << bound.error;
    if (c.bound) {
      EXPECT_EQ(bound.value->a, c.a) << c.name;
      EXPECT_EQ(bound.value->b, c.b) << c.name;
    } else {
      EXPECT_FALSE(bound.error.empty()) << c.name;
      EXPECT_NE(bound.error.find(c.errorPart), std::string::npos) << c.name << ": " << bound.error;
    }
  }
}

TEST(RouteBinding, RefusalTextOfABodyThatIsNoUtf8IsPlainAscii) {
  // The parser quotes the byte it stopped at; the 400 reply is JSON and must stay writable.
  auto bound = bindJsonBody<NameModel>(withBody("application/json", "{\"b\":\"\xff\"}"));
  ASSERT_FALSE(bound);
  EXPECT_EQ(bound.error, "Request body is not valid JSON (error at byte 7)");
  for (char c : bound.error) EXPECT_LT(static_cast<unsigned char>(c), 0x80u) << bound.error;
}

TEST(RouteBinding, EmptyBodyReadAsObjectRefusesAMissingMember) {
  auto bound = bindJsonBody<NameModel>(withBody("", ""), EmptyBody::ReadAsObject);
  ASSERT_FALSE(bound);
  EXPECT_NE(bound.error.find("'a'"), std::string::npos) << bound.error;
}

TEST(RouteBinding, SettingsBodyAsMembers) {
  auto members = bindJsonMembers(withBody("application/json", R"({"z":{"k":1},"a":[true]})"));
  ASSERT_TRUE(members);
  ASSERT_EQ(members.value->size(), 2u);
  EXPECT_EQ(members.value->at("z"), nlohmann::json({{"k", 1}}));
  EXPECT_EQ(members.value->at("a"), nlohmann::json::array({true}));
  auto empty = bindJsonMembers(withBody("application/json", ""));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty.value->empty());
  EXPECT_FALSE(bindJsonMembers(withBody("application/json", "[]")));
  EXPECT_FALSE(bindJsonMembers(withBody("text/plain", "{}")));
}

// Deep enough that a recursive copy of the value would overflow the stack: refused before
// the body becomes a value, as a model and as the settings' members alike.
TEST(RouteBinding, ABodyNestedAHundredThousandLevelsIsRefused) {
  std::string deep;
  for (int i = 0; i < 100000; ++i) deep += "{\"a\":";
  deep += "1" + std::string(100000, '}');
  const std::string expected = "Request body nests deeper than 256 levels (at byte 1281)";
  EXPECT_EQ(bindJsonBody<NameModel>(withBody("application/json", deep)).error, expected);
  EXPECT_EQ(bindJsonMembers(withBody("application/json", deep)).error, expected);
  const std::string arrays = "{\"a\":" + std::string(100000, '[') + std::string(100000, ']') + "}";
  EXPECT_EQ(bindJsonMembers(withBody("application/json", arrays)).error,
            "Request body nests deeper than 256 levels (at byte 261)");
}

TEST(RouteBinding, IndexReadLikeStoi) {
  auto index = [](std::string text) {
    core::Request r;
    r.params = {{"index", std::move(text)}};
    return pathIndexParam(r, "index");
  };
  EXPECT_EQ(index("12abc"), 12);
  EXPECT_EQ(index(" 7"), 7);
  EXPECT_EQ(index("+3"), 3);
  EXPECT_EQ(index("-4"), -4);
  EXPECT_EQ(index(""), 0);
  EXPECT_EQ(index("2147483647"), 2147483647);
  EXPECT_EQ(index("x"), std::nullopt);
  EXPECT_EQ(index("99999999999"), std::nullopt);
  EXPECT_EQ(index("-2147483649"), std::nullopt);
}

}  // namespace
}  // namespace mx::http
