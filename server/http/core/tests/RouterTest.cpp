#include <gtest/gtest.h>

#include <random>
// g++ 12 warns inside libstdc++'s own regex compiler (a false positive, -O0 as -O2).
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <regex>

#include "Router.h"

namespace mx::http::core {
namespace {

Handler tagged(std::string* out, std::string tag) {
  return [out, tag](const Request&, Reply) { *out = tag; };
}

void call(const RouteMatch& m, std::string* out) {
  ASSERT_TRUE(m.route);
  m.route->handler(Request{}, Reply([](std::optional<Response>) {}));
  (void)out;
}

TEST(Router, ExactBeforeTemplatesAndLaterRegistrationReplaces) {
  Router router;
  std::string hit;
  router.add({Method::Get}, "/api/rigs/{id}", tagged(&hit, "template"));
  router.add({Method::Get}, "/api/rigs/special", tagged(&hit, "exact"));
  router.add({Method::Get, Method::Post}, "/api/server/session/user", tagged(&hit, "first"));
  router.add({Method::Get}, "/api/server/session/user", tagged(&hit, "second"));

  call(router.match(Method::Get, "/api/rigs/special"), &hit);
  EXPECT_EQ(hit, "exact");
  auto m = router.match(Method::Get, "/api/rigs/r7");
  call(m, &hit);
  EXPECT_EQ(hit, "template");
  EXPECT_EQ(m.params, (std::vector<std::pair<std::string, std::string>>{{"id", "r7"}}));
  call(router.match(Method::Get, "/api/server/session/user"), &hit);
  EXPECT_EQ(hit, "second");
  call(router.match(Method::Post, "/api/server/session/user"), &hit);
  EXPECT_EQ(hit, "first");
  EXPECT_EQ(router.size(), 4u);  // rigs template, rigs exact, user GET, user POST

  auto wrongMethod = router.match(Method::Delete, "/api/rigs/r7");
  EXPECT_FALSE(wrongMethod.route);
  EXPECT_TRUE(wrongMethod.pathKnown);
  auto none = router.match(Method::Get, "/api/rigs/r7/extra");
  EXPECT_FALSE(none.route);
  EXPECT_FALSE(none.pathKnown);
  EXPECT_TRUE(router.match(Method::Head, "/api/rigs/r7").route);  // HEAD takes GET
}

TEST(Router, OnlyALastPlaceholderMayBeEmptyAndOnlyWhenTheRouteSaysSo) {
  RouteOptions controller;
  controller.emptyLastParam = true;
  Router router;
  Handler h = [](const Request&, Reply) {};
  router.add({Method::Post}, "/d/{id}/identify/{status}", h, controller);
  router.add({Method::Delete}, "/g/{id}", h, controller);
  router.add({Method::Get}, "/r/{id}", h);
  using Params = std::vector<std::pair<std::string, std::string>>;
  auto identify = router.match(Method::Post, "/d/D1/identify/");
  ASSERT_TRUE(identify.route);
  EXPECT_EQ(identify.params, (Params{{"id", "D1"}, {"status", ""}}));
  auto group = router.match(Method::Delete, "/g/");
  ASSERT_TRUE(group.route);
  EXPECT_EQ(group.params, (Params{{"id", ""}}));
  EXPECT_FALSE(router.match(Method::Post, "/d//identify/on").route);
  EXPECT_FALSE(router.match(Method::Post, "/d/D1/identify").route);
  EXPECT_FALSE(router.match(Method::Get, "/r/").route);
}

TEST(Router, RefusesMalformedPatterns) {
  Router router;
  Handler h = [](const Request&, Reply) {};
  for (const char* bad :
       {"", "api", "/a/{", "/a/{}", "/a/{x:[a-z]}", "/a/{x:[z-a]+}", "/a/{x:a-z+}", "/a/{x:[]+}"}) {
    EXPECT_THROW(router.add({Method::Get}, bad, h), std::invalid_argument) << bad;
  }
}

// The templates stand for the route table's regular expressions; both must agree.
TEST(Router, TemplatesAgreeWithTheRegularExpressionsTheyReplace) {
  struct Pair {
    const char* pattern;
    const char* regex;
  };
  const std::vector<Pair> pairs = {
      {"/api/rigs/{id}", "^/api/rigs/([^/]+)$"},
      {"/api/rigs/{id}/archive", "^/api/rigs/([^/]+)/archive$"},
      {"/api/server/dashboard/images/{name:[a-zA-Z0-9.-]+}",
       "^/api/server/dashboard/images/([a-zA-Z0-9.-]+)$"},
      {"/api/device/{id}/tolvex/firmware-upload", "^/api/device/[^/]+/tolvex/firmware-upload$"},
  };
  const std::string alphabet = "ab9.-_/%Z";
  const std::vector<std::string> stems = {"/api/rigs/", "/api/server/dashboard/images/",
                                          "/api/device/"};
  const std::vector<std::string> tails = {"", "/archive", "/tolvex/firmware-upload", "/"};
  std::mt19937 rng(50);
  for (const auto& p : pairs) {
    Router router;
    router.add({Method::Get}, p.pattern, [](const Request&, Reply) {});
    std::regex re(p.regex);
    for (int i = 0; i < 3000; ++i) {
      std::string path = stems[rng() % stems.size()];
      int n = static_cast<int>(rng() % 6);
      for (int k = 0; k < n; ++k) path.push_back(alphabet[rng() % alphabet.size()]);
      path += tails[rng() % tails.size()];
      EXPECT_EQ(router.match(Method::Get, path).route != nullptr, std::regex_match(path, re))
          << p.pattern << " " << path;
    }
  }
}

}  // namespace
}  // namespace mx::http::core
