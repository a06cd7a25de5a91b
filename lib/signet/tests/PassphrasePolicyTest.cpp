#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "PassphrasePolicy.h"

namespace signet {
namespace {

const std::string kUtf8 = "Passphrase must be valid UTF-8";
const std::string kShort = "Passphrase must be at least 10 characters";
const std::string kLong = "Passphrase must be at most 64 characters";
const std::string kClasses =
    "Passphrase must use at least three of uppercase, lowercase, digits, and symbols";
const std::string kRepeat =
    "Passphrase must not contain more than two identical characters in a row";
const std::string kRun =
    "Passphrase must not contain more than three sequential characters in a row";

// Ten characters of four classes, no repeat and no run.
const std::string kGood = "Kx7-Pq2!Zm";
const std::string kEAcute = "\xC3\xA9";
const std::string kAGrave = "\xC3\xA0";

std::string repeat(const std::string& piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

TEST(PassphrasePolicyTest, ProblemListsInRuleOrder) {
  struct Case {
    const char* what;
    std::string passphrase;
    std::vector<std::string> problems;
  };
  const Case cases[] = {
      {"ten characters", kGood, {}},
      {"nine characters", kGood.substr(0, 9), {kShort}},
      {"64 characters", repeat("Kx7-Pq2!", 8), {}},
      {"65 characters", repeat("Kx7-Pq2!", 8) + "m", {kLong}},
      {"empty", "", {kShort, kClasses}},
      {"ten two-byte characters count as ten", repeat(kEAcute + kAGrave, 5), {kClasses}},
      {"non-ASCII letters count toward length only",
       "Ab1" + repeat(kEAcute + kAGrave, 3) + kEAcute,
       {}},
      {"zero byte", kGood + std::string(1, '\0'), {kUtf8}},
      {"overlong form", kGood + "\xC0\x80", {kUtf8}},
      {"encoded surrogate", kGood + "\xED\xA0\x80", {kUtf8}},
      {"above U+10FFFF", kGood + "\xF4\x90\x80\x80", {kUtf8}},
      {"truncated final sequence", kGood + "\xE2\x82", {kUtf8}},
      {"invalid UTF-8 gives no length problem", "Ab1\xC0", {kUtf8}},
      {"invalid UTF-8 skips the repeat rule", kGood + "aaa\xFF", {kUtf8}},
      {"invalid UTF-8 still runs the run rule", kGood + "abcd\xFF", {kUtf8, kRun}},
      {"invalid UTF-8 still runs the class rule", "kxmpqzwrtv\xFF", {kUtf8, kClasses}},
      {"one class", "kxmpqzwrtv", {kClasses}},
      {"two classes", "kxmpqz1357", {kClasses}},
      {"space, quote, backslash, backtick and tilde are no symbols", "kxmpqzw1 \"\\`~", {kClasses}},
      {"three equal", kGood + "aaa", {kRepeat}},
      {"two equal", kGood + "aa", {}},
      {"three equal non-ASCII", kGood + repeat(kEAcute, 3), {kRepeat}},
      {"ascending letters", kGood + "abcd", {kRun}},
      {"ascending digits", kGood + "1234", {kRun}},
      {"ascending capitals", kGood + "WXYZ", {kRun}},
      {"descending letters", kGood + "dcba", {kRun}},
      {"descending digits", kGood + "9876", {kRun}},
      {"three in a row", kGood + "abc", {}},
      {"gap", kGood + "abd", {}},
      {"no wrap-around", kGood + "9012", {}},
      {"no run into a symbol", kGood + "xyz{", {}},
      {"no run across classes", kGood + "89ab", {}},
      {"every rule broken", "aaabcd", {kShort, kClasses, kRepeat, kRun}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(validatePassphrase(asBytes(c.passphrase)), c.problems) << c.what;
  EXPECT_EQ(checkSignetPassphrase(asBytes("")), (std::vector<std::string>{kShort, kClasses}));
}

TEST(PassphrasePolicyTest, DecodeUtf8StopsAtTheFirstInvalidByte) {
  DecodedPassphrase decoded = decodeUtf8(asBytes("a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x8E\x89"));
  EXPECT_TRUE(decoded.valid);
  EXPECT_EQ(decoded.codePoints, (std::vector<char32_t>{U'a', U'\u00E9', U'\u20AC', U'\U0001F389'}));

  decoded = decodeUtf8(asBytes("ab\x80z"));
  EXPECT_FALSE(decoded.valid);
  EXPECT_EQ(decoded.codePoints, (std::vector<char32_t>{U'a', U'b'}));

  EXPECT_TRUE(decodeUtf8({}).valid);
  EXPECT_TRUE(decodeUtf8(asBytes("\xF4\x8F\xBF\xBF")).valid);   // U+10FFFF
  EXPECT_FALSE(decodeUtf8(asBytes("\xE0\x9F\xBF")).valid);      // overlong three-byte form
  EXPECT_FALSE(decodeUtf8(asBytes("\xF0\x8F\xBF\xBF")).valid);  // overlong four-byte form
  EXPECT_FALSE(decodeUtf8(asBytes("\xF5\x80\x80\x80")).valid);
}

TEST(PassphrasePolicyTest, SequentialRunStartsAtAnyByte) {
  EXPECT_TRUE(hasSequentialRun(asBytes("abcd")));
  EXPECT_TRUE(hasSequentialRun(asBytes("--ZYXW")));
  EXPECT_TRUE(hasSequentialRun(asBytes("ab0123")));
  EXPECT_FALSE(hasSequentialRun(asBytes("abcABCabc")));
  EXPECT_FALSE(hasSequentialRun(asBytes("zab")));
  EXPECT_FALSE(hasSequentialRun({}));
}

}  // namespace
}  // namespace signet
