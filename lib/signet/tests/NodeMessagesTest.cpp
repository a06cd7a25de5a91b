// The node message of each detail level (which TLVs, in which order, with which wire values),
// its fragments, the supported-TLV list and the answer to a request.

#include <gtest/gtest.h>

#include <functional>
#include <set>

#include "NodeMessages.h"
#include "NodeTestSupport.h"
#include "SignetTestBytes.h"

namespace signet {
namespace {

using namespace signet::test;

// Checks node messages, the supported-type list and request answers by comparing TLV types and
// wire bytes with fixed expectations. Most tests start from a complete NodeAnswer filled with
// shared test data, change the fields under test, and hand it to one of the builders; the
// supported-type rows start from a nearly empty answer instead. Two row tables drive parameterised
// tests, one for the detail levels and one for the conditions that add a supported type. The
// remaining tests look at exact values, at splitting an oversized message, and at which requested
// types an answer keeps.
NodeAnswer fullAnswer(uint16_t endpoint, uint8_t level) {
  NodeAnswer answer;
  answer.config = testNodeConfig();
  answer.root = testRootData();
  answer.endpoint = testEndpointData();
  answer.addressedEndpoint = endpoint;
  answer.detailLevel = level;
  answer.securityEvents = initialSecurityEvents();
  answer.messageId = 7;
  return answer;
}

// Sets the values whose TLVs appear only when present: 0x060D and 0xFF02 for the root, 0x0903,
// 0x0906 and 0x0908 onwards for the endpoint, and the RDM types through the handler flag. The
// network block is not touched here, because LevelRow switches it separately.
void withOptionals(NodeAnswer& a) {
  a.root.otwPort = OtwPortValue{0x1234, 3};
  a.root.diagnostic = "fine";
  a.endpoint.multicast = IPv4::fromOctets(239, 1, 2, 3).value();
  a.endpoint.inputPriorities = std::vector<uint8_t>{100};
  a.endpoint.failover = EndpointFailoverValue{1, 0};
  a.endpoint.dmxTiming = DmxTimingValue{0, 1};
  a.endpoint.maximumRefresh = 44;
  a.endpoint.protocol = 1;
  a.endpoint.identify = 0;
  a.rdmHandlerPresent = true;
}

struct LevelRow {
  const char* name;
  uint16_t endpoint;
  uint8_t level;
  bool optionals;
  // Overwrites the presence flag that the test root data brings, so a row decides in both
  // directions whether the kNetwork types are expected.
  bool network;
  std::vector<uint16_t> tids;
};

// These eleven types come and go together with root.network.present, so the rows treat them as one
// block.
const std::vector<uint16_t> kNetwork = {0x0501, 0x0502, 0x0503, 0x0504, 0x0505, 0x0506,
                                        0x0581, 0x0582, 0x0583, 0x0584, 0x0585};

// Concatenates without sorting or dropping duplicates, since the level tests compare order as well
// as content and kEvents repeats one type.
std::vector<uint16_t> join(std::initializer_list<std::vector<uint16_t>> parts) {
  std::vector<uint16_t> out;
  for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

const std::vector<uint16_t> kRoot0 = {0x0002, 0x0602, 0x0606};
// Each level extends the one below it: three types at level 0, six at level 1, eleven at level 2.
// The lists are initialised from top to bottom, so a list must stand below those it joins.
const std::vector<uint16_t> kRoot1 = join({kRoot0, {0x0605, 0x0607, 0x0608}});
const std::vector<uint16_t> kRoot2 = join({kRoot1, {0x0601, 0x0603, 0x0604, 0x0609, 0x060B}});
// Eight copies of one type, one TLV per initial security event. The parentheses matter: with
// braces this would be a list of the two values 8 and 0xFF01.
const std::vector<uint16_t> kEvents(8, 0xFF01);

class NodeMessageLevels : public ::testing::TestWithParam<LevelRow> {};

TEST_P(NodeMessageLevels, CarryTheirTlvsInOrder) {
  const LevelRow& row = GetParam();
  NodeAnswer answer = fullAnswer(row.endpoint, row.level);
  if (row.optionals) withOptionals(answer);
  answer.root.network.present = row.network;
  const std::optional<BuiltPacket> packet = buildNodeMessage(answer, citizenKey());
  ASSERT_TRUE(packet);
  // Compares the complete ordered list, so a TLV that is missing, extra, repeated or moved fails
  // the row.
  EXPECT_EQ(tidsOf(packet->datagram), row.tids);
  EXPECT_EQ(parsePacket(packet->datagram)->uri, nodeUri({kTestNodeTuid, row.endpoint}, "local"));
}

// Each condition is tested in both states. Root2WithoutNetwork has neither 0x060D nor the network
// block, while Endpoint0 sets all optionals and still expects the identity alone, because level 0
// ignores them. Endpoint rows have the network present but expect none of its types. The order is
// not numeric: 0x0904 comes before 0x0903.
const LevelRow kLevelRows[] = {
    {"Root0", 0, 0, false, true, kRoot0},
    {"Root1", 0, 1, false, true, kRoot1},
    {"Root2WithoutNetwork", 0, 2, false, false, kRoot2},
    {"Root2", 0, 2, true, true, join({kRoot2, {0x060D}, kNetwork})},
    {"Root3", 0, 3, true, true, join({kRoot2, {0x060D}, kNetwork, kEvents, {0xFF02}})},
    {"Root3WithoutOptionals", 0, 3, false, false, join({kRoot2, kEvents})},
    {"Endpoint0", 1, 0, true, true, {0x0002}},
    {"Endpoint1", 1, 1, false, true, {0x0002, 0x0901, 0x0902, 0x0904, 0x0905, 0x0907}},
    {"Endpoint3WithEverything",
     1,
     3,
     true,
     true,
     {0x0002, 0x0901, 0x0902, 0x0904, 0x0903, 0x0905, 0x0906, 0x0907, 0x0908, 0x0909, 0x090A,
      0x090B, 0x090C, 0x0305, 0x0306}},
};

// The row name becomes the suffix of the test name, so it must be unique in the table and use only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Rows, NodeMessageLevels, ::testing::ValuesIn(kLevelRows),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(NodeMessage, WireValuesOfIdentityRolesAndEndpointCount) {
  // Level 2 is the lowest that carries 0x0609; 0x0608 arrives at level 1 and 0x0602 at level 0, so
  // one message holds all the values compared here.
  NodeAnswer secure = fullAnswer(0, 2);
  secure.root.rootStatus = 0x01;
  const std::optional<BuiltPacket> a = buildNodeMessage(secure, citizenKey());
  ASSERT_TRUE(a);
  EXPECT_EQ(*tlvValue(a->datagram, 0x0002), fromHex("534947000001 7ff0 0001 0003"));
  EXPECT_EQ(*tlvValue(a->datagram, 0x0609), fromHex("00000004"));
  EXPECT_EQ(*tlvValue(a->datagram, 0x0608), fromHex("00000001"));
  EXPECT_EQ(*tlvValue(a->datagram, 0x0602), fromHex("0001"));

  NodeAnswer open = secure;
  // Only the security mode differs from the secure node, and it shows in two fields: 0x0609 goes
  // from 04 to 84, gaining bit 0x80, and 0x0608 goes from 01 to 09, gaining bit 0x08 beside the
  // root status 0x01.
  open.config.securityMode = kSecurityModeOpen;
  const std::optional<BuiltPacket> b = buildNodeMessage(open, citizenKey());
  ASSERT_TRUE(b);
  EXPECT_EQ(*tlvValue(b->datagram, 0x0609), fromHex("00000084"));
  EXPECT_EQ(*tlvValue(b->datagram, 0x0608), fromHex("00000009"));

  // A node of role 8 announces no endpoints and sends no endpoint message.
  NodeAnswer gateway = secure;
  // The configuration keeps its endpoint count; the role alone turns the 0x0602 value from 0001
  // into 0000.
  gateway.root.roles = 0x08;
  const std::optional<BuiltPacket> c = buildNodeMessage(gateway, citizenKey());
  ASSERT_TRUE(c);
  EXPECT_EQ(*tlvValue(c->datagram, 0x0602), fromHex("0000"));
  gateway.addressedEndpoint = 1;
  EXPECT_FALSE(buildNodeMessage(gateway, citizenKey()));
  EXPECT_TRUE(buildNodeMessages(gateway, citizenKey(), {}).empty());

  // A value that does not write fails the whole message.
  NodeAnswer badLabel = secure;
  badLabel.root.deviceLabel = std::string(65, 'x');
  EXPECT_FALSE(buildNodeMessage(badLabel, citizenKey()));
}

TEST(NodeMessage, LargeLevel3RootMessageSplitsIntoFragmentsOfTheirOwn) {
  NodeAnswer answer = fullAnswer(0, 3);
  withOptionals(answer);
  answer.config.sequenceNumber = 40;
  // More event entries than a node keeps, so that the message outgrows one datagram.
  for (uint32_t i = 0; i < 120; ++i) {
    SecurityEventInfo entry;
    // Codes cycle through 1 to 8: i = 0 gives 1, i = 7 gives 8 and i = 8 gives 1 again.
    entry.code = uint16_t(1 + i % 8);
    entry.count = i;
    answer.securityEvents.push_back(entry);
  }
  const std::optional<BuiltPacket> whole = buildNodeMessage(answer, citizenKey());
  ASSERT_TRUE(whole);
  // buildNodeMessage does not enforce the datagram limit itself. This assertion guards the test's
  // premise: if the message fitted, there would be nothing to split.
  ASSERT_GT(whole->datagram.size(), kMaxDatagramSize);

  uint32_t sequence = answer.config.sequenceNumber;
  // The first fragment uses the sequence number already in the answer, 40, and this callback
  // supplies the later ones. It increments before returning, so it yields 41, then 42, and no
  // fragment repeats a number.
  const NextConfig next = [&]() -> std::optional<NodeConfig> {
    NodeConfig config = answer.config;
    config.sequenceNumber = ++sequence;
    return config;
  };
  const std::vector<BuiltPacket> fragments = buildNodeMessages(answer, citizenKey(), next);
  ASSERT_GE(fragments.size(), 2u);
  // Every fragment repeats the identity TLV at its front, while the whole message has it once. The
  // list therefore starts with one 0x0002 and the loop below collects from index 1.
  std::vector<uint16_t> rejoined = {0x0002};
  std::set<uint32_t> sequences;
  for (const BuiltPacket& fragment : fragments) {
    EXPECT_LE(fragment.datagram.size(), kMaxDatagramSize);
    const std::optional<ParsedPacket> parsed = parsePacket(fragment.datagram);
    ASSERT_TRUE(parsed);
    EXPECT_TRUE(parsed->verify(citizenKey()));
    ASSERT_FALSE(parsed->tlvs.empty());
    EXPECT_EQ(parsed->tlvs[0].tid, 0x0002);
    EXPECT_EQ(*tlvValue(fragment.datagram, 0x0002), *tlvValue(whole->datagram, 0x0002));
    sequences.insert(parsed->security.sequenceNumber);
    for (size_t i = 1; i < parsed->tlvs.size(); ++i) rejoined.push_back(parsed->tlvs[i].tid);
  }
  // A set drops duplicates, so equal sizes prove that each fragment has a sequence number of its
  // own.
  EXPECT_EQ(sequences.size(), fragments.size());
  EXPECT_EQ(*sequences.begin(), 40u);
  EXPECT_EQ(rejoined, tidsOf(whole->datagram));

  // Without a next sequence number nothing at all goes out.
  EXPECT_TRUE(buildNodeMessages(answer, citizenKey(), [] { return std::nullopt; }).empty());
  // A message that fits is the one datagram.
  EXPECT_EQ(buildNodeMessages(fullAnswer(0, 3), citizenKey(), {}).size(), 1u);
}

struct SupportedRow {
  const char* name;
  std::function<void(NodeAnswer&)> set;
  // Only the types that the row's change adds to kAlwaysSupported, not the full expected list.
  std::vector<uint16_t> added;
};

class SupportedTlvs : public ::testing::TestWithParam<SupportedRow> {};

// Leaves the root and endpoint data at their defaults and sets the endpoint count to zero, so that
// no endpoint type is listed unless a row brings it in.
NodeAnswer bareAnswer() {
  NodeAnswer answer;
  answer.config = testNodeConfig();
  answer.config.endpointCount = 0;
  return answer;
}

const std::vector<uint16_t> kAlwaysSupported = {0x0001, 0x0002, 0x0003, 0x0601, 0x0602,
                                                0x0603, 0x0604, 0x0605, 0x0606, 0x0607,
                                                0x0608, 0x0609, 0x060B, 0xFF01};

TEST_P(SupportedTlvs, FollowTheirConditions) {
  const SupportedRow& row = GetParam();
  NodeAnswer answer = bareAnswer();
  row.set(answer);
  std::vector<uint16_t> expected = join({kAlwaysSupported, row.added});
  // The supported list is ascending and free of duplicates, so the expectation is brought into
  // that form. For Role2, 0x0101 and 0x0203 end up between 0x0003 and 0x0601.
  std::sort(expected.begin(), expected.end());
  expected.erase(std::unique(expected.begin(), expected.end()), expected.end());
  EXPECT_EQ(supportedTlvTypes(answer), expected);
}

// Conditions overlap. Role 4 lists endpoint and RDM types even with no endpoint and no handler,
// whereas role 8 suppresses the endpoint types: EndpointOfRole8 expects the same additions as
// Role8 although its endpoint count is 1.
const SupportedRow kSupportedRows[] = {
    {"Bare", [](NodeAnswer&) {}, {}},
    {"Role2", [](NodeAnswer& a) { a.root.roles = 0x02; }, {0x0101, 0x0203}},
    {"Role8", [](NodeAnswer& a) { a.root.roles = 0x08; }, {0x0101, 0x0102, 0x0103, 0x0203}},
    {"Role4",
     [](NodeAnswer& a) { a.root.roles = 0x04; },
     {0x0301, 0x0302, 0x0303, 0x0304, 0x0305, 0x0306, 0x0901, 0x0902, 0x0903, 0x0904, 0x0905,
      0x0907, 0x090B}},
    {"RdmHandler",
     [](NodeAnswer& a) { a.rdmHandlerPresent = true; },
     {0x0301, 0x0302, 0x0305, 0x0306}},
    {"TableProvider", [](NodeAnswer& a) { a.tableProviderPresent = true; }, {0x0303, 0x0304}},
    {"WipeHook", [](NodeAnswer& a) { a.wipeHookPresent = true; }, {0x0401}},
    {"Port",
     [](NodeAnswer& a) {
       a.root.otwPort = OtwPortValue{1, 1};
     },
     {0x060D}},
    {"Network", [](NodeAnswer& a) { a.root.network.present = true; }, kNetwork},
    {"Diagnostic", [](NodeAnswer& a) { a.root.diagnostic = "x"; }, {0xFF02}},
    {"Endpoint",
     [](NodeAnswer& a) { a.config.endpointCount = 1; },
     {0x0101, 0x0901, 0x0902, 0x0904, 0x0905, 0x0907, 0xFF03}},
    {"EndpointWithOptionals",
     [](NodeAnswer& a) {
       withOptionals(a);
       // withOptionals also sets the handler, the port and the diagnostic, which add types of
       // their own. Clearing them afterwards leaves only the endpoint's optional values to account
       // for the row.
       a.rdmHandlerPresent = false;
       a.root.otwPort.reset();
       a.root.diagnostic.reset();
       a.config.endpointCount = 1;
     },
     {0x0101, 0x0901, 0x0902, 0x0903, 0x0904, 0x0905, 0x0906, 0x0907, 0x0908, 0x0909, 0x090A,
      0x090B, 0x090C, 0xFF03}},
    {"EndpointOfRole8",
     [](NodeAnswer& a) {
       a.root.roles = 0x08;
       a.config.endpointCount = 1;
     },
     {0x0101, 0x0102, 0x0103, 0x0203}},
};

INSTANTIATE_TEST_SUITE_P(Rows, SupportedTlvs, ::testing::ValuesIn(kSupportedRows),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(NodeAnswerBuilding, AnswersWhatFitsTheEndpointInTheOrderAsked) {
  NodeAnswer root = fullAnswer(0, 0);
  root.types = {0x0605, 0x0901, 0x0002, 0x0305, 0x060D, 0x0503, 0x0003, 0x9000, 0x060A, 0x0602};
  // When set, this count takes the place of the configured one: 0x0602 is answered with 0005, not
  // 0001.
  root.root.dataEndpointCount = 5;
  // Marks the answer as one to a change, which appends the acknowledgement 0x0003. That type is
  // also in the request, yet it appears once and at the end.
  root.changed = true;
  const std::optional<BuiltPacket> a = buildAnswer(root, citizenKey());
  ASSERT_TRUE(a);
  // Endpoint-only, unreadable and unknown types and absent values are left out; the
  // acknowledgement comes last.
  EXPECT_EQ(tidsOf(a->datagram), (std::vector<uint16_t>{0x0605, 0x0002, 0x0503, 0x0602, 0x0003}));
  EXPECT_EQ(*tlvValue(a->datagram, 0x0602), fromHex("0005"));
  EXPECT_EQ(*tlvValue(a->datagram, 0x0003), fromHex("00 0003"));

  NodeAnswer endpoint = fullAnswer(1, 0);
  // 0x0605 belongs to the root, 0x0306 needs the RDM handler, and 0x0903 and 0xFF03 have no value
  // yet, so only 0x0901 and 0x0002 survive from the request.
  endpoint.types = {0x0605, 0x0901, 0x0306, 0x0002, 0x0903, 0xFF03};
  // A queued RDM reply goes out as 0x0302 after the requested types, although nobody asked for it.
  endpoint.rdmReplies = {rdmFrame(2)};
  const std::optional<BuiltPacket> b = buildAnswer(endpoint, citizenKey());
  ASSERT_TRUE(b);
  EXPECT_EQ(tidsOf(b->datagram), (std::vector<uint16_t>{0x0901, 0x0002, 0x0302}));
  endpoint.rdmHandlerPresent = true;
  // With the handler and the foldback levels in place, 0x0306 and 0xFF03 join at their requested
  // positions. 0x0903 still has no value and stays out.
  endpoint.endpoint.levelFoldback = std::vector<uint8_t>{1, 2};
  EXPECT_EQ(tidsOf(buildAnswer(endpoint, citizenKey())->datagram),
            (std::vector<uint16_t>{0x0901, 0x0306, 0x0002, 0xFF03, 0x0302}));

  // Above the data endpoints nothing but the identity fits.
  NodeAnswer high = fullAnswer(0xFF01, 0);
  high.types = {0x0901, 0x0605, 0x0002};
  EXPECT_EQ(tidsOf(buildAnswer(high, citizenKey())->datagram), (std::vector<uint16_t>{0x0002}));
}

}  // namespace
}  // namespace signet
