/*
 * Feeds hand-built ArtPollReply and ArtIpProgReply records to completion policies and checks the
 * verdict that comes back. The poll policy takes one value from a reply through an extractor,
 * gives it with the expected value to a matcher and counts the misses up to a limit; the IP policy
 * compares fields of the reply with an expected JSON object. The miss count lives in the policy
 * between replies, so the order and number of calls on one object matter. Verdicts are turned into
 * one line of text, which lets a table row hold kind and message together.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "ArtIpProgReplyMembers.h"
#include "ArtNetCompletionPolicies.h"
#include "ArtPollReplyMembers.h"
#include "StringFunctions.h"

namespace {

using Kind = CommandCheckResult::Kind;
using nlohmann::json;

// The bind index is written straight into the record's bytes, so a test can pair any name with any
// index.
ArtPollReplyMembers replyNamed(const std::string& longName, uint8_t bindIndex = 1) {
  ArtPollReplyMembers reply = ArtPollReplyMembers::empty();
  reply.setLongName(longName);
  reply.data[ArtPollReplyMembers::BIND_INDEX] = bindIndex;
  return reply;
}

JsonValue longNameOf(const ArtPollReplyMembers& reply) { return json(reply.longName()); }

// The limit is three misses, and the text is what the third one reports. A null matcher is passed
// through as it is; without a bind filter replies of every index count.
ArtPollCompletion longNamePolicy(const std::string& expected, CommandMatcher matcher,
                                 std::optional<uint8_t> bindFilter = std::nullopt) {
  return ArtPollCompletion(json(expected), std::move(matcher), longNameOf, 3,
                           "State did not change after multiple polls", bindFilter);
}

// Keeps "no verdict" apart from a KeepWaiting verdict: an empty optional reads "none", while a
// result without a message ends in a space, as in "KeepWaiting ".
std::string verdict(const std::optional<CommandCheckResult>& result) {
  if (!result) return "none";
  return std::string(checkKindName(result->kind)) + " " + result->message;
}

TEST(ArtPollCompletion, TheThirdMissFailsAndAMatchAfterTwoMissesSucceeds) {
  ArtPollCompletion failing = longNamePolicy("Stage left", commandExactMatcher());
  EXPECT_EQ(verdict(failing.onArtPollReply(replyNamed("Old"))), "none");
  EXPECT_EQ(verdict(failing.onArtPollReply(replyNamed("Old"))), "none");
  const auto third = failing.onArtPollReply(replyNamed("Old"));
  EXPECT_EQ(verdict(third), "Failure State did not change after multiple polls");
  // A failure by count carries neither value, only the message.
  EXPECT_TRUE(third->observedValue.isNull());
  EXPECT_TRUE(third->expectedValue.isNull());

  // A new policy is needed here, because the first one has used up its three misses.
  ArtPollCompletion late = longNamePolicy("Stage left", commandExactMatcher());
  late.onArtPollReply(replyNamed("Old"));
  late.onArtPollReply(replyNamed("Old"));
  const auto match = late.onArtPollReply(replyNamed("Stage left"));
  EXPECT_EQ(verdict(match), "Success Update successful");
  EXPECT_EQ(match->observedValue.get(), json("Stage left"));
  // On a full match the expected value stays null; only the observed one is filled.
  EXPECT_TRUE(match->expectedValue.isNull());
}

TEST(ArtPollCompletion, RepliesOfOtherBindIndexesDoNotCount) {
  ArtPollCompletion policy = longNamePolicy("Stage left", commandExactMatcher(), 2);
  // Five replies are more than the limit of three. They carry the right name but index 1, so they
  // must neither succeed nor count as misses; if they counted, the third would fail.
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(verdict(policy.onArtPollReply(replyNamed("Stage left", 1))), "none");
  }
  // One real miss and then a match show that the filtered replies used up nothing.
  EXPECT_EQ(verdict(policy.onArtPollReply(replyNamed("Old", 2))), "none");
  EXPECT_EQ(verdict(policy.onArtPollReply(replyNamed("Stage left", 2))),
            "Success Update successful");
}

TEST(ArtPollCompletion, WithoutMatcherEveryReplyIsAMissAndWithoutExtractorNoneCounts) {
  // The name matches in each reply, yet without a matcher there is nothing to say so, and the
  // third reply fails.
  ArtPollCompletion noMatcher = longNamePolicy("Stage left", nullptr);
  EXPECT_EQ(verdict(noMatcher.onArtPollReply(replyNamed("Stage left"))), "none");
  EXPECT_EQ(verdict(noMatcher.onArtPollReply(replyNamed("Stage left"))), "none");
  EXPECT_EQ(verdict(noMatcher.onArtPollReply(replyNamed("Stage left"))),
            "Failure State did not change after multiple polls");

  // With a limit of 1 a single counted miss would already answer "Failure never", so three times
  // "none" proves that the replies are not counted.
  ArtPollCompletion noExtractor(json("x"), commandExactMatcher(), nullptr, 1, "never", {});
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(verdict(noExtractor.onArtPollReply(replyNamed("x"))), "none");
}

TEST(ArtPollCompletion, AShortenedNameIsAPartialSuccessAndOtherTextsAreMisses) {
  struct Row {
    std::string shown;
    std::string expected;
  };
  // "ABC" is a true beginning of "ABCDEF" and counts as cut off. The empty text is formally a
  // beginning too but is a miss, or a device with no name at all would pass as a partial success.
  const std::vector<Row> rows = {
      {"ABC", "PartialSuccess Value was truncated by device"},
      {"ABX", "none"},
      {"", "none"},
      {"ABCDEF", "Success Update successful"},
  };
  for (const Row& row : rows) {
    // A policy for each row keeps the misses of one row out of the next.
    ArtPollCompletion policy = longNamePolicy("ABCDEF", commandTruncationMatcher());
    const auto result = policy.onArtPollReply(replyNamed(row.shown));
    EXPECT_EQ(verdict(result), row.expected) << row.shown;
    // Unlike a full success, a partial one carries both values, so the cut can be seen by
    // comparing them.
    if (result && result->kind == Kind::PartialSuccess) {
      EXPECT_EQ(result->observedValue.get(), json("ABC"));
      EXPECT_EQ(result->expectedValue.get(), json("ABCDEF"));
    }
  }
  // A matcher's partial result without message reads "Partial success".
  ArtPollCompletion quiet(json("A"),
                          [](const json&, const json& actual) {
                            // The matcher calls "B" partial against "A" without comparing them:
                            // the policy takes over the flag and does not judge the values again.
                            CommandMatchResult match;
                            match.partial = true;
                            match.actualValue = actual;
                            return match;
                          },
                          longNameOf, 3, "never", {});
  EXPECT_EQ(verdict(quiet.onArtPollReply(replyNamed("B"))), "PartialSuccess Partial success");
}

TEST(CommandMatchers, ExactAndTruncationMatchersCompareAsJson) {
  struct Row {
    json expected;
    json actual;
    bool exactMatched;
    bool truncationMatched;
    bool truncationPartial;
  };
  // Values are compared by JSON type and content, not by their text: key order does not matter,
  // null is not 0 and "123" is not 123. A partial match needs strings on both sides, so 123
  // against "12" is a plain miss.
  const std::vector<Row> rows = {
      {json{{"a", 1}, {"b", 2}}, json::parse(R"({"b":2,"a":1})"), true, true, false},
      {json(nullptr), json(0), false, false, false},
      {json(0), json(nullptr), false, false, false},
      {json(""), json(""), true, true, false},
      {json("ABCDEF"), json("ABC"), false, false, true},
      {json("ABCDEF"), json(""), false, false, false},
      {json("123"), json(123), false, false, false},
      {json(123), json("12"), false, false, false},
  };
  const CommandMatcher exact = commandExactMatcher();
  const CommandMatcher truncation = commandTruncationMatcher();
  for (const Row& row : rows) {
    const CommandMatchResult e = exact(row.expected, row.actual);
    const CommandMatchResult t = truncation(row.expected, row.actual);
    EXPECT_EQ(e.matched, row.exactMatched) << row.expected << " " << row.actual;
    EXPECT_FALSE(e.partial);
    EXPECT_TRUE(e.message.empty());
    // The actual value is handed back on a miss too, not just on a match.
    EXPECT_EQ(e.actualValue.get(), row.actual);
    EXPECT_EQ(t.matched, row.truncationMatched) << row.expected << " " << row.actual;
    EXPECT_EQ(t.partial, row.truncationPartial) << row.expected << " " << row.actual;
    EXPECT_EQ(t.actualValue.get(), row.actual);
  }
}

ArtIpProgReplyMembers ipProgReply(const char* ip, const char* mask, const char* gateway,
                                  bool dhcp) {
  ArtIpProgReplyMembers reply;
  reply.setProgIp(StringFunctions::parseIpv4(ip));
  reply.setProgSm(StringFunctions::parseIpv4(mask));
  reply.setProgDg(StringFunctions::parseIpv4(gateway));
  // 0x40 is binary 0100 0000, so bit 6 is set and the other status bits are cleared.
  if (dhcp) reply.data[ArtIpProgReplyMembers::STATUS] = 0x40;
  return reply;
}

TEST(ArtIpProgCompletion, ComparesAddressMaskAndOnlyAGivenGateway) {
  const ArtIpProgReplyMembers reply = ipProgReply("10.0.0.5", "255.255.255.0", "10.0.0.254", false);
  struct Row {
    json expected;
    std::string result;
  };
  const std::vector<Row> rows = {
      {{{"ip", "10.0.0.5"}, {"subnetMask", "255.255.255.0"}}, "Success IP configuration updated"},
      {{{"ip", "10.0.0.5"}, {"subnetMask", "255.255.255.0"}, {"gateway", "10.0.0.254"}},
       "Success IP configuration updated"},
      {{{"ip", "10.0.0.5"}, {"subnetMask", "255.255.255.0"}, {"gateway", "10.0.0.1"}},
       "KeepWaiting "},
      {{{"ip", "10.0.0.6"}, {"subnetMask", "255.255.255.0"}}, "KeepWaiting "},
      {{{"ip", "10.0.0.5"}}, "Failure Invalid expected IP configuration"},
      {{{"subnetMask", "255.255.255.0"}}, "Failure Invalid expected IP configuration"},
      {json("10.0.0.5"), "Failure Invalid expected IP configuration"},
  };
  for (const Row& row : rows) {
    ArtIpProgCompletion policy(DevicePropertyType::ipConfig, row.expected);
    const auto result = policy.onArtIpProgReply(reply);
    EXPECT_EQ(verdict(result), row.result) << row.expected;
    if (result && result->kind == Kind::Success) {
      // The observed value describes the whole reply, so gateway and DHCP state appear even when
      // the expected object did not name them.
      EXPECT_EQ(result->observedValue.get(), (json{{"ip", "10.0.0.5"},
                                                   {"subnetMask", "255.255.255.0"},
                                                   {"gateway", "10.0.0.254"},
                                                   {"dhcp", false}}));
    }
  }
}

TEST(ArtIpProgCompletion, DhcpModeFollowsStatusBitSix) {
  ArtIpProgCompletion policy(DevicePropertyType::ipMode, json{{"dhcp", true}});
  ArtIpProgReplyMembers reply = ipProgReply("10.0.0.5", "255.0.0.0", "0.0.0.0", false);
  reply.data[ArtIpProgReplyMembers::STATUS] = 0xBF;  // every bit but bit 6
  EXPECT_EQ(verdict(policy.onArtIpProgReply(reply)), "KeepWaiting ");
  reply.data[ArtIpProgReplyMembers::STATUS] = 0x40;
  EXPECT_EQ(verdict(policy.onArtIpProgReply(reply)), "Success DHCP configuration updated");

  // An object without a "dhcp" member cannot be judged in this mode, so it fails at once and does
  // not wait.
  ArtIpProgCompletion invalid(DevicePropertyType::ipMode, json{{"ip", "10.0.0.5"}});
  EXPECT_EQ(verdict(invalid.onArtIpProgReply(reply)),
            "Failure Invalid expected DHCP configuration");
  // The reply has DHCP on and would fit, but for a property that is neither IP setting the policy
  // gives no verdict at all.
  ArtIpProgCompletion other(DevicePropertyType::artnetLongName, json{{"dhcp", true}});
  EXPECT_EQ(verdict(other.onArtIpProgReply(reply)), "none");
}

}  // namespace
