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

TEST(RouteBinding, JsonBodiesNeverRefuseTheRequest) {
  struct Case {
    std::string name, contentType, body;
    int a;
    std::string b;
  };
  for (const auto& c : std::vector<Case>{
           {"object", "application/json", R"({"a":1,"b":"x"})", 1, "x"},
           {"type with parameters", "Application/JSON; charset=utf-8", R"({"a":2,"b":"y"})", 2,
            "y"},
           {"no JSON type", "text/plain", R"({"a":1,"b":"x"})", -1, "unset"},
           {"no type", "", R"({"a":1,"b":"x"})", -1, "unset"},
           {"array", "application/json", R"([1,2])", -1, "unset"},
           {"number", "application/json", "7", -1, "unset"},
           {"broken JSON", "application/json", R"({"a":1,)", -1, "unset"},
           {"comment", "application/json", "{/*c*/\"a\":1}", -1, "unset"},
           {"first member of the wrong type", "application/json", R"({"a":"1","b":"x"})", -1,
            "unset"},
           {"second member of the wrong type", "application/json", R"({"a":3,"b":4})", 3, "unset"},
       }) {
    auto model = bindJsonBody<NameModel>(withBody(c.contentType, c.body));
    EXPECT_EQ(model.a, c.a) << c.name;
    EXPECT_EQ(model.b, c.b) << c.name;
  }
}

TEST(RouteBinding, SettingsBodyAsMembers) {
  auto members = bindJsonMembers(withBody("application/json", R"({"z":{"k":1},"a":[true]})"));
  ASSERT_EQ(members.size(), 2u);
  EXPECT_EQ(members.at("z"), nlohmann::json({{"k", 1}}));
  EXPECT_EQ(members.at("a"), nlohmann::json::array({true}));
  EXPECT_TRUE(bindJsonMembers(withBody("application/json", "")).empty());
  EXPECT_TRUE(bindJsonMembers(withBody("application/json", "[]")).empty());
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
  EXPECT_THROW(index("x"), std::invalid_argument);
  EXPECT_THROW(index("99999999999"), std::out_of_range);
}

}  // namespace
}  // namespace mx::http
