#include <gtest/gtest.h>

#include <string>

#include "Topic.h"

namespace signet {
namespace {

const std::string kNoShape = "URI does not match any supported SigNet URI shape";

std::string groupText(std::optional<IPv4> group) {
  if (!group) return "";
  return std::to_string(group->octet(0)) + "." + std::to_string(group->octet(1)) + "." +
         std::to_string(group->octet(2)) + "." + std::to_string(group->octet(3));
}

// For a path that parses, `explanation` is its TUID segment problem; for one that does not,
// the reason text.
struct UriCase {
  std::string path;
  TopicKind kind;  // None: does not parse
  std::string group;
  std::string explanation;
};

TEST(TopicTest, PathsToTopicGroupAndReason) {
  const std::string scope32(32, 's');
  const UriCase cases[] = {
      {"/sig-net/v1/local/level/1", TopicKind::Level, "239.254.0.1", ""},
      {"/sig-net/v1/local/level/110", TopicKind::Level, "239.254.0.1", ""},
      {"/sig-net/v1/local/level/63999", TopicKind::Level, "239.254.0.16", ""},
      {"/sig-net/v1/local/level/0", TopicKind::None, "", kNoShape},
      {"/sig-net/v1/local/level/64000", TopicKind::None, "", kNoShape},
      {"/sig-net/v1/local/level/01", TopicKind::None, "", kNoShape},
      {"/sig-net/v1/local/level/1x", TopicKind::None, "", kNoShape},
      {"/sig-net/v1/local/level/1/2", TopicKind::None, "", kNoShape},
      {"/sig-net/v1/local/preview/5", TopicKind::Preview, "239.254.255.249", ""},
      {"/sig-net/v1/local/timecode/255", TopicKind::Timecode, "239.254.255.250", ""},
      {"/sig-net/v1/local/timecode/256", TopicKind::None, "", kNoShape},
      {"/sig-net/v1/local/timecode/0", TopicKind::None, "", kNoShape},
      {"/sig-net/v1/local/sync", TopicKind::Sync, "239.254.255.250", ""},
      {"/sig-net/v1/local/sync/", TopicKind::None, "", kNoShape},
      {"/sig-net//v1/local/sync", TopicKind::None, "", "version must be v1"},
      {"sig-net/v1/local/sync", TopicKind::None, "", kNoShape},
      {"/sig-net/v2/local/poll", TopicKind::None, "", "version must be v1"},
      {"/SIG-NET/v1/local/poll", TopicKind::None, "", "prefix must be /sig-net"},
      {"/sig-net/v1/local", TopicKind::None, "", "expected /sig-net/v1/<scope>/<resource>"},
      {"/", TopicKind::None, "", "expected /sig-net/v1/<scope>/<resource>"},
      {"/sig-net/v1/local/poll", TopicKind::Poll, "239.254.255.252", ""},
      {"/sig-net/v1/" + scope32 + "/poll", TopicKind::Poll, "239.254.255.252", ""},
      {"/sig-net/v1/" + scope32 + "s/poll", TopicKind::None, "",
       "scope is empty, too long, or contains characters outside RFC3986 unreserved set"},
      {"/sig-net/v1/lo%cal/poll", TopicKind::None, "",
       "scope is empty, too long, or contains characters outside RFC3986 unreserved set"},
      {"/sig-net/v1/local/bogus", TopicKind::None, "", kNoShape},
      {"/sig-net/v1/local/aux/ABCDEF012345/3", TopicKind::Aux, "239.254.255.248", ""},
      {"/sig-net/v1/local/manager/ABCDEF012345/0", TopicKind::Manager, "239.254.255.251", ""},
      {"/sig-net/v1/local/node/ABCDEF012345/1", TopicKind::Node, "239.254.255.253", ""},
      {"/sig-net/v1/local/node/abcdef012345/1", TopicKind::Node, "",
       "TUID segment is not canonical: contains lowercase or non-canonical hex characters; "
       "canonical form would be ABCDEF012345"},
      {"/sig-net/v1/local/node/ABCDEF012345/01", TopicKind::None, "",
       "endpoint segment must be a decimal integer without leading zeroes"},
      {"/sig-net/v1/local/node/ABCDEF012345/65536", TopicKind::None, "", kNoShape},
      {"/sig-net/v1/local/node/ABCDEF01/1", TopicKind::None, "",
       "TUID segment is not canonical: length is 8, expected 12; canonical form would be "
       "0000ABCDEF01"},
      {"/sig-net/v1/local/manager/ABCDEF012345/1/2", TopicKind::None, "",
       "manager URI must be /sig-net/v1/<scope>/manager/{12-uppercase-hex-tuid}/{endpoint}"},
      {"/sig-net/v1/local/node_beacon/ABCDEF012345", TopicKind::NodeBeacon, "239.254.255.255", ""},
      {"/sig-net/v1/local/node_beacon/ABCDEF012345/1", TopicKind::None, "",
       "node_beacon URI must be /sig-net/v1/<scope>/node_beacon/{12-uppercase-hex-tuid}"},
      {"/sig-net/v1/local/node_lost/ABCDEF012345", TopicKind::NodeLost, "239.254.255.254", ""},
      // Endpoint 0 written after the TUID, as later revisions do; no other endpoint.
      {"/sig-net/v1/local/node_lost/ABCDEF012345/0", TopicKind::NodeLost, "239.254.255.254", ""},
      {"/sig-net/v1/local/node_beacon/ABCDEF012345/0", TopicKind::NodeBeacon, "239.254.255.255",
       ""},
      {"/sig-net/v1/local/node_lost/abcdef012345/0", TopicKind::NodeLost, "",
       "TUID segment is not canonical: contains lowercase or non-canonical hex characters; "
       "canonical form would be ABCDEF012345"},
      {"/sig-net/v1/local/node_lost/ABCDEF012345/00", TopicKind::None, "",
       "node_lost URI must be /sig-net/v1/<scope>/node_lost/{12-uppercase-hex-tuid}"},
      {"/sig-net/v1/local/node_lost/ABCDEF012345/0/0", TopicKind::None, "",
       "node_lost URI must be /sig-net/v1/<scope>/node_lost/{12-uppercase-hex-tuid}"},
      {"/sig-net/v1/local/node_lost/ABCDEF01234G", TopicKind::None, "",
       "TUID segment is not canonical: contains non-hex characters, contains lowercase or "
       "non-canonical hex characters"},
  };
  for (const UriCase& c : cases) {
    const std::optional<Topic> topic = parseTopic(c.path);
    EXPECT_EQ(topic ? topic->kind : TopicKind::None, c.kind) << c.path;
    EXPECT_EQ(groupText(multicastAddressForTopic(c.path)), c.group) << c.path;
    if (topic) {
      EXPECT_EQ(topic->text, c.path);
      EXPECT_EQ(topic->canonical, c.explanation.empty()) << c.path;
      EXPECT_EQ(tuidSegmentProblem(c.path), c.explanation) << c.path;
    } else {
      EXPECT_EQ(describeUriProblem(c.path), c.explanation) << c.path;
    }
  }
}

TEST(TopicTest, ParsedFields) {
  std::optional<Topic> topic = parseTopic("/sig-net/v1/stage-2/node/0012AB34CD56/513");
  ASSERT_TRUE(topic);
  EXPECT_EQ(topic->scope, "stage-2");
  ASSERT_TRUE(topic->address);
  EXPECT_EQ(topic->address->tuid, (Tuid{0x00, 0x12, 0xAB, 0x34, 0xCD, 0x56}));
  EXPECT_EQ(topic->address->endpoint, 513);
  EXPECT_FALSE(topic->universe);

  topic = parseTopic("/sig-net/v1/local/node_beacon/0012AB34CD56");
  ASSERT_TRUE(topic && topic->address);
  EXPECT_EQ(topic->address->endpoint, 0);
  topic = parseTopic("/sig-net/v1/local/node_lost/0012AB34CD56/0");
  ASSERT_TRUE(topic && topic->address);
  EXPECT_EQ(topic->address->tuid, (Tuid{0x00, 0x12, 0xAB, 0x34, 0xCD, 0x56}));
  EXPECT_EQ(topic->address->endpoint, 0);

  topic = parseTopic("/sig-net/v1/local/preview/4000");
  ASSERT_TRUE(topic);
  EXPECT_EQ(topic->universe, 4000);
  EXPECT_FALSE(topic->address);

  topic = parseTopic("/sig-net/v1/local/timecode/9");
  ASSERT_TRUE(topic);
  EXPECT_EQ(topic->timecodeStream, 9);
}

TEST(TopicTest, BuildersParseBackToTheirKind) {
  const EndpointAddress address{{0x0A, 0x0B, 0x0C, 0xD0, 0xE0, 0xF0}, 7};
  struct Case {
    std::string uri;
    TopicKind kind;
    std::string scope;
  };
  const Case cases[] = {
      {managerUri(address, "local"), TopicKind::Manager, "local"},
      {nodeUri(address, "house"), TopicKind::Node, "house"},
      {nodeLostUri(address.tuid, "house"), TopicKind::NodeLost, "house"},
      {localNodeBeaconUri(address.tuid), TopicKind::NodeBeacon, "local"},
      {pollUri("house"), TopicKind::Poll, "house"},
      {buildUri("local", "level/42"), TopicKind::Level, "local"},
      {buildUri("local", "sync"), TopicKind::Sync, "local"},
  };
  for (const Case& c : cases) {
    const std::optional<Topic> topic = parseTopic(c.uri);
    ASSERT_TRUE(topic) << c.uri;
    EXPECT_EQ(topic->kind, c.kind) << c.uri;
    EXPECT_EQ(topic->scope, c.scope) << c.uri;
    EXPECT_TRUE(topic->canonical) << c.uri;
    EXPECT_TRUE(multicastAddressForTopic(c.uri)) << c.uri;
    if (c.kind == TopicKind::Manager || c.kind == TopicKind::Node) {
      EXPECT_EQ(*topic->address, address);
    }
  }
  EXPECT_EQ(nodeUri(address, "local"), "/sig-net/v1/local/node/0A0B0CD0E0F0/7");
  EXPECT_EQ(managerUri({address.tuid, 0}, "local"), "/sig-net/v1/local/manager/0A0B0CD0E0F0/0");
}

TEST(TopicTest, TuidSegmentProblems) {
  using namespace std::string_literals;
  struct Case {
    std::string segment;
    std::string problem;
  };
  const Case cases[] = {
      {"ABCDEF012345", ""},
      {"ABCDEF0123\0\0"s,
       "TUID segment is not canonical: visible length is 10 after trailing NUL padding; "
       "canonical form would be 00ABCDEF0123"},
      {"ABCDEF01234G",
       "TUID segment is not canonical: contains non-hex characters, contains lowercase or "
       "non-canonical hex characters"},
      {"abcdef01",
       "TUID segment is not canonical: length is 8, expected 12, contains lowercase or "
       "non-canonical hex characters; canonical form would be 0000ABCDEF01"},
      {"ABCDEF\0"
       "12345"s,
       "TUID segment is not canonical: contains NUL byte"},
      {"", "TUID segment is not canonical: length is 0, expected 12"},
      {"ABCDEF0123456", "TUID segment is not canonical: length is 13, expected 12"},
  };
  for (const Case& c : cases) EXPECT_EQ(checkTuidSegment(asBytes(c.segment)), c.problem);
  EXPECT_EQ(tuidSegmentProblem("/sig-net/v1/local/aux/abcdef012345/1"), "");
}

TEST(TopicTest, TuidTextAndNumbers) {
  Tuid tuid{};
  ASSERT_TRUE(parseTuid("00ab12CD34ef", tuid));
  EXPECT_EQ(tuidToHex(tuid), "00AB12CD34EF");
  EXPECT_EQ(tuidToString(tuid), "00AB12CD34EF");
  const Tuid before = tuid;
  EXPECT_FALSE(parseTuid("00ab12CD34e", tuid));
  EXPECT_FALSE(parseTuid("00ab12CD34eg", tuid));
  EXPECT_EQ(tuid, before);
  EXPECT_TRUE(isUppercaseHex(""));
  EXPECT_FALSE(isUppercaseHex("0a"));

  struct NumberCase {
    const char* text;
    bool ok;
    uint16_t value;
  };
  const NumberCase numbers[] = {
      {"0", true, 0}, {"65535", true, 65535}, {"65536", false, 0}, {"4294967296", false, 0},
      {"", false, 0}, {"00", false, 0},       {"+1", false, 0},    {"12a", false, 0}};
  for (const NumberCase& c : numbers) {
    uint16_t value = 0;
    EXPECT_EQ(parseDecimalU16(c.text, value), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(value, c.value);
    }
  }
}

TEST(TopicTest, UniverseGroups) {
  EXPECT_FALSE(universeMulticastAddress(0));
  EXPECT_FALSE(universeMulticastAddress(64000));
  EXPECT_EQ(groupText(universeMulticastAddress(109)), "239.254.0.109");
  EXPECT_EQ(groupText(universeMulticastAddress(219)), "239.254.0.1");
  EXPECT_EQ(groupText(previewMulticastAddress()), "239.254.255.249");
}

}  // namespace
}  // namespace signet
