#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "BoundedJson.h"

namespace {

std::string arrays(size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

std::string objects(size_t depth) {
  std::string text;
  for (size_t i = 0; i < depth; ++i) text += "{\"a\":";
  return text + "1" + std::string(depth, '}');
}

TEST(BoundedJson, TheScanCountsOnlyBracketsOutsideStrings) {
  struct Case {
    std::string text;
    int limit;
    size_t excess;
  };
  const size_t none = std::string_view::npos;
  const Case cases[] = {
      {"", 1, none},
      {"[]", 1, none},
      {"[[]]", 1, 1},
      {"[[], []]", 1, 1},
      {"[1, 2]", 1, none},
      {R"({"a":{"b":1}})", 1, 5},
      // Brackets in strings, escaped quotes and backslashes included, are text.
      {R"(["[[[", "{{{"])", 1, none},
      {R"(["\"[[[", 1])", 1, none},
      {R"(["\\", [1]])", 1, 7},
      // Unbalanced closers never drive the count below zero.
      {"]]][[", 1, 4},
      // Not JSON at all is no reason to stop counting.
      {"[x[", 1, 2},
  };
  for (const Case& c : cases) EXPECT_EQ(mx::jsonDepthExcess(c.text, c.limit), c.excess) << c.text;
}

TEST(BoundedJson, TheLimitItselfParsesAndOneLevelMoreIsRefused) {
  const size_t limit = mx::kJsonDepthLimit;
  EXPECT_EQ(mx::parseJson(arrays(limit)).dump().size(), 2u * limit);
  EXPECT_TRUE(mx::parseJsonOrDiscarded(objects(limit)).is_object());

  // The position is the byte (counted from 1) of the bracket that opens the level too many.
  const std::pair<std::string, size_t> deep[] = {{arrays(limit + 1), limit + 1},
                                                 {objects(limit + 1), 5 * limit + 1}};
  for (const auto& [text, byte] : deep) {
    EXPECT_TRUE(mx::parseJsonOrDiscarded(text).is_discarded());
    try {
      mx::parseJson(text);
      ADD_FAILURE() << "accepted " << text.size() << " bytes";
    } catch (const nlohmann::json::parse_error& error) {
      EXPECT_TRUE(mx::isJsonTooDeep(error));
      EXPECT_EQ(mx::jsonErrorSentence(error, "Request body"),
                "Request body nests deeper than 256 levels (at byte " + std::to_string(byte) + ")");
    }
  }
}

// Deep enough that a recursive walk of the value would overflow the stack.
TEST(BoundedJson, AHundredThousandLevelsAreRefusedWithoutRecursing) {
  for (const std::string& text : {arrays(100000), objects(100000), std::string(100000, '[')}) {
    EXPECT_TRUE(mx::parseJsonOrDiscarded(text).is_discarded());
    EXPECT_THROW(mx::parseJson(text), nlohmann::json::parse_error);
    EXPECT_THROW(mx::parseOrderedJson(text), nlohmann::json::parse_error);
  }
}

TEST(BoundedJson, ErrorSentencesGiveThePositionOrTheReasonWithoutTheLibrarysTag) {
  try {
    mx::parseJson(R"({"a":1,)");
    ADD_FAILURE();
  } catch (const nlohmann::json::exception& error) {
    EXPECT_FALSE(mx::isJsonTooDeep(error));
    EXPECT_EQ(mx::jsonErrorSentence(error, "Request body"),
              "Request body is not valid JSON (error at byte 8)");
  }
  // A parser's text quotes the bytes it stopped at; the sentence names only the position.
  try {
    mx::parseJson("{\"\xde\xc5\":1}");
    ADD_FAILURE();
  } catch (const nlohmann::json::exception& error) {
    EXPECT_EQ(mx::jsonErrorSentence(error, "Request body"),
              "Request body is not valid JSON (error at byte 4)");
  }
  try {
    (void)nlohmann::json(5).get<std::string>();
    ADD_FAILURE();
  } catch (const nlohmann::json::exception& error) {
    EXPECT_EQ(mx::jsonErrorSentence(error, "Request body"),
              "Request body is not acceptable: type must be string, but is number");
  }
  // Comments are errors unless the caller allows them.
  EXPECT_THROW(mx::parseJson("/*c*/1"), nlohmann::json::parse_error);
  EXPECT_EQ(mx::parseJson("/*c*/1", true), 1);
}

}  // namespace
