// The manager intake over datagrams that python3 builds from the wire tables
// (signet_node_fixtures.py), so a fault shared by our writer and our parser cannot hide.

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <sstream>

#include "CapturedLogLines.h"
#include "ManagerTestSupport.h"
#include "ProcessRunner.h"
#include "SignetTestBytes.h"

namespace signet {
namespace {

using namespace signet::test;
using S = ObservedDeviceStatus;

std::string fixtureScript() {
  const char* root = std::getenv("MARLIX_SOURCE_DIR");
  return std::string(root ? root : ".") + "/lib/signet/tests/peer/signet_node_fixtures.py";
}

std::vector<uint8_t> fromHex(const std::string& hex) {
  std::vector<uint8_t> bytes;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    bytes.push_back(uint8_t(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return bytes;
}

struct Expected {
  Expected(std::optional<S> status = {}, uint8_t detail = 0, std::optional<uint16_t> event = {},
           std::string logEnd = {}, std::optional<DiscoveryUpdateKind> update = {}, size_t tods = 0,
           size_t responses = 0)
      : status(status),
        detail(detail),
        event(event),
        logEnd(std::move(logEnd)),
        update(update),
        tods(tods),
        responses(responses) {}
  std::optional<S> status;
  uint8_t detail;
  std::optional<uint16_t> event;
  std::string logEnd;  // how the drop line ends; empty: no line
  std::optional<DiscoveryUpdateKind> update;
  size_t tods;
  size_t responses;
};

TEST(ManagerIntakeFixturePeerTest, PythonDatagramsMeetEveryOutcome) {
  MX_SKIP_WITHOUT_PROGRAM("python3");
  const std::string output = mx::test::runProcessChecked({"python3", fixtureScript()});
  using K = DiscoveryUpdateKind;
  const std::map<std::string, Expected> expected = {
      {"size_1400", {{}, 0, {}, "", K::New}},
      {"size_1401", {}},
      {"parse_failed", {{}, 0, {}, " because parsing failed"}},
      {"uri_failed", {{}, 0, {}, " uri=/sig-net/v1/local/nowhere because URI parsing failed"}},
      {"non_canonical", {S::NonCanonicalTuid}},
      {"other_kind", {}},
      {"own_traffic", {}},
      {"beacon_accepted", {S::Accepted}},
      {"beacon_malformed", {S::Malformed}},
      {"mode_mismatch", {S::SecurityModeMismatch}},
      {"bad_mac", {S::AuthenticationFailed, 0, 1, " because HMAC verification failed"}},
      {"manufacturer_code", {S::Malformed}},
      {"scope_rejected", {S::ScopeRejected}},
      {"sender_mismatch", {S::Malformed}},
      {"secured_beacon", {S::Malformed}},
      {"universe_only", {}},
      {"inconsistent", {S::Malformed}},
      {"version_2", {S::VersionRejected, 2}},
      {"replayed", {S::ReplayRejected, 0, 7, " because replay protection rejected it"}},
      {"older_session", {S::ReplayRejected, 0, 6, " because replay protection rejected it"}},
      {"discovery", {{}, 0, {}, "", K::New}},
      {"lost", {{}, 0, {}, "", K::Removed}},
      {"two_tod_pages", {S::Malformed}},
      {"tod_complete", {{}, 0, {}, "", {}, 1}},
      {"tod_gap", {S::Malformed}},
      {"tod_without_first", {S::Malformed}},
      {"rdm_responses", {{}, 0, {}, "", {}, 0, 1}},
      {"rdm_bad_checksum", {S::Malformed}},
      {"rdm_queue_reversed", {S::Malformed}},
  };
  std::istringstream lines(output);
  std::string line;
  size_t seen = 0;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::string name;
    words >> name;
    std::vector<std::vector<uint8_t>> datagrams;
    for (std::string hex; words >> hex;) datagrams.push_back(fromHex(hex));
    SCOPED_TRACE(name);
    const auto it = expected.find(name);
    ASSERT_NE(it, expected.end());
    ASSERT_FALSE(datagrams.empty());
    ++seen;
    const Expected& e = it->second;
    IntakeFixture f;
    for (size_t i = 0; i + 1 < datagrams.size(); ++i) f.feed(datagrams[i]);
    f.observed.clear();
    f.events.clear();
    mx::test::CapturedLogLines log;
    const auto update = f.feed(datagrams.back());
    const auto drops = log.messagesOf("signet::Manager::handleIncomingPacket");
    if (e.logEnd.empty()) {
      EXPECT_TRUE(drops.empty());
    } else {
      ASSERT_EQ(drops.size(), 1u);
      EXPECT_TRUE(drops[0].starts_with("SigNet: discarded packet from 10.72.0.2:40001"));
      EXPECT_TRUE(drops[0].ends_with(e.logEnd)) << drops[0];
    }
    if (e.status) {
      ASSERT_EQ(f.observed.size(), 1u);
      EXPECT_EQ(f.observed[0].status, *e.status);
      EXPECT_EQ(f.observed[0].detail, e.detail);
    } else {
      EXPECT_TRUE(f.observed.empty());
    }
    EXPECT_EQ(f.events.size(), e.event ? 1u : 0u);
    if (e.event && !f.events.empty()) {
      EXPECT_EQ(std::get<0>(f.events[0]), *e.event);
    }
    EXPECT_EQ(update.has_value(), e.update.has_value());
    if (update && e.update) {
      EXPECT_EQ(update->kind, *e.update);
    }
    EXPECT_EQ(f.tods.size(), e.tods);
    EXPECT_EQ(f.responses.size(), e.responses);
  }
  EXPECT_EQ(seen, expected.size());
}

}  // namespace
}  // namespace signet
