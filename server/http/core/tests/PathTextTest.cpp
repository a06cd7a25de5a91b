#include <gtest/gtest.h>

#include "PathText.h"

namespace mx::http::core {
namespace {

TEST(PathText, RefusesEveryNonNormalTarget) {
  for (const char* target :
       {"",       "x",      "//",     "/a//b",      "/..",   "/a/../b", "/%2e%2e/x",
        "/a/%2E", "/a%2fb", "/a%2Fb", "/a%5cb",     "/a\\b", "/a%00b",  "/a%zz",
        "/a%2",   "/a%",    "/./a",   "http://h/a", "*",     "/a#frag"}) {
    EXPECT_FALSE(parseRequestTarget(target)) << target;
  }
}

TEST(PathText, DecodesOnceAndKeepsTheQueryRaw) {
  struct Case {
    const char* target;
    const char* path;
    const char* query;
  };
  for (const Case& c : {Case{"/", "/", ""}, Case{"/client/", "/client/", ""},
                        Case{"/a%20b/c?x=%41&y", "/a b/c", "x=%41&y"}, Case{"/%2541", "/%41", ""},
                        Case{"/a.b/..c", "/a.b/..c", ""}, Case{"/api?", "/api", ""}}) {
    auto parts = parseRequestTarget(c.target);
    ASSERT_TRUE(parts) << c.target;
    EXPECT_EQ(parts->path, c.path);
    EXPECT_EQ(parts->query, c.query);
  }
}

TEST(PathText, QueryParameterTakesTheFirstDecodedValue) {
  EXPECT_EQ(queryParameter("a=1&filename=my+log%2Etxt&filename=2", "filename"), "my log.txt");
  EXPECT_EQ(queryParameter("flag&b=2", "flag"), "");
  EXPECT_FALSE(queryParameter("a=1", "b"));
  EXPECT_FALSE(queryParameter("a=%zz", "a"));
  EXPECT_FALSE(queryParameter("", "a"));
}

}  // namespace
}  // namespace mx::http::core
