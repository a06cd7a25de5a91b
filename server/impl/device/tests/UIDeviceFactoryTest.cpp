// Extraction of one unified device into its record: connection status, protocol status rows
// with their time texts and Sig-Net words, the port list, and the rows the factory makes.

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "ArtNetRemoteDeviceInfo.h"
#include "CapturedLogLines.h"
#include "MacAddressResolver.h"
#include "OVBasicNetworkLink.h"
#include "RdmDevice.h"
#include "SignetDeviceInfo.h"
#include "StructuredLogRecords.h"
#include "TolvexDeviceInfo.h"
#include "UIDeviceFactory.h"

namespace {

namespace model = org::openapitools::server::model;
using Protocol = UnifiedDevice::Protocol;
using UIDeviceFactory::buildPortList;
using UIDeviceFactory::buildProtocolStatuses;
using UIDeviceFactory::createFromUnifiedDevice;
using UIDeviceFactory::Services;

// 2000-01-01T00:00:00Z in microseconds since 1970. It is the earliest time that still gets a text:
// TimestampTexts expects one microsecond less to be refused.
constexpr int64_t kY2kUs = 946'684'800'000'000;
// 86,400 seconds in microseconds, used to place times ahead of the fixed clock.
constexpr int64_t kDayUs = 86'400'000'000;
// The wall clock of these tests: 2030-01-01T00:00:00Z.
constexpr int64_t kNowUs = 1'893'456'000'000'000;
constexpr Uuid kFactoryUuid = {0x5c, 0x1a, 0x0f, 0x3e, 0, 0, 0x40, 0,
                               0x80, 0,    0,    0,    0, 0, 0x01, 0x2c};

// The clock is fixed so that "a day ahead" and "two days ahead" mean the same on whatever date the
// tests run. There is no link manager, so extraction has to work with a null one.
Services testServices() {
  Services services;
  services.linkManager = nullptr;
  services.wallClock = [] {
    return std::chrono::system_clock::time_point(std::chrono::microseconds(kNowUs));
  };
  return services;
}

// The state codes follow the expected texts below: 0 is unknown, 1 connected and 2 disconnected. A
// last-seen time of 0 means none, and gives an empty time text without a warning.
util::DeviceInfoBase record(uint8_t state, int64_t lastSeen = 0) {
  util::DeviceInfoBase out;
  out.state = state;
  out.lastSeen = lastSeen;
  return out;
}

// Sets TZ for one test and puts the previous zone back.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* zone) {
    // The value is copied into a string because the pointer from getenv may no longer be valid
    // once setenv has run.
    if (const char* old = std::getenv("TZ")) previous_ = old;
    ::setenv("TZ", zone, 1);
    ::tzset();
  }
  // A zone that was not set is removed rather than set to an empty text, since the C library
  // treats the two differently. The final tzset makes local time conversions follow the restored
  // value.
  ~ScopedTimeZone() {
    if (previous_) {
      ::setenv("TZ", previous_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  // Empty when TZ was not set at all, as opposed to set to an empty text.
  std::optional<std::string> previous_;
};

// The status sums up the records whose state is 0, 1 or 2: all connected gives "connected", some
// gives "limited", none gives "disconnected". A state of 7 is left out of the count, so beside one
// connected record the result is still "connected". In these rows limitedRdm is true just where
// LLRP is the one connected protocol.
TEST(Extraction, ConnectionStatusAndLimitedRdm) {
  const struct {
    const char* what;
    std::vector<std::pair<Protocol, uint8_t>> records;
    const char* status;
    bool limitedRdm;
  } rows[] = {
      {"Art-Net connected, RDM disconnected",
       {{Protocol::ARTNET, 1}, {Protocol::RDM, 2}},
       "limited",
       false},
      {"both connected", {{Protocol::ARTNET, 1}, {Protocol::RDM, 1}}, "connected", false},
      {"one unknown, one connected", {{Protocol::RDM, 0}, {Protocol::LLRP, 1}}, "limited", true},
      {"a single disconnected record", {{Protocol::SIGNET, 2}}, "disconnected", false},
      {"no record", {}, "disconnected", false},
      {"a single record of state 7", {{Protocol::ARTNET, 7}}, "disconnected", false},
      {"state 7 beside a connected one is not counted",
       {{Protocol::ARTNET, 7}, {Protocol::RDM, 1}},
       "connected",
       false},
      {"LLRP and Art-Net", {{Protocol::LLRP, 1}, {Protocol::ARTNET, 1}}, "connected", false},
      {"LLRP alone", {{Protocol::LLRP, 1}}, "connected", true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    std::vector<util::DeviceInfoBase> records;
    // The device is given the addresses of these elements. Without the reserve, a later push_back
    // could move them and leave the device with dangling pointers.
    records.reserve(row.records.size());
    UnifiedDevice device;
    for (const auto& [protocol, state] : row.records) {
      records.push_back(record(state));
      device.addDevice(protocol, &records.back());
    }
    const ExtractedDevice extracted = createFromUnifiedDevice(device, testServices());
    EXPECT_EQ(extracted.connectionStatus, row.status);
    EXPECT_EQ(extracted.limitedRdm, row.limitedRdm);
  }
}

// Only the node's own connectionState and lastSeenUs are set here, so the expected status and time
// must be taken from them and not from the general state and lastSeen that the other records use.
TEST(Extraction, TolvexReachabilityComesFromTheNodeRecord) {
  tolvex::TolvexDeviceInfo node;
  node.connectionState = tolvex::TolvexConnectionState::Connected;
  // 5,000 microseconds are 5 milliseconds, which show up as ".005" in the text below.
  node.lastSeenUs = kY2kUs + 5'000;
  UnifiedDevice device;
  device.addDevice(Protocol::TOLVEX, &node);
  // The time text is in local time and carries no offset, so the zone has to be set before the
  // extraction formats it.
  ScopedTimeZone utc("UTC");
  const ExtractedDevice extracted = createFromUnifiedDevice(device, testServices());
  EXPECT_EQ(extracted.connectionStatus, "connected");
  ASSERT_EQ(extracted.protocolStatuses.size(), 1u);
  EXPECT_EQ(extracted.protocolStatuses[0].getProtocol(), "TOLVEX");
  EXPECT_EQ(extracted.protocolStatuses[0].getConnectionState(), "connected");
  EXPECT_EQ(extracted.protocolStatuses[0].getLastSeenTimestamp(), "2000-01-01T00:00:00.005");
  // Stops the test here if the part is absent, since the next line dereferences it.
  ASSERT_TRUE(extracted.tolvex);
  EXPECT_EQ(extracted.tolvex->status, "connected");
}

// Covers two things: the order and content of the rows, and how several records of one protocol
// become a single row.
TEST(Extraction, StatusRows) {
  ScopedTimeZone utc("UTC");
  // Ordered by protocol text.
  {
    util::DeviceInfoBase signetRecord = record(1, kY2kUs + 1'000);
    util::DeviceInfoBase artNet = record(2, kY2kUs + 2'000);
    util::DeviceInfoBase llrp = record(0, 0);
    // The records are added as Sig-Net, Art-Net, LLRP, which differs from the expected order, so
    // rows left in insertion order would fail.
    UnifiedDevice device;
    device.addDevice(Protocol::SIGNET, &signetRecord);
    device.addDevice(Protocol::ARTNET, &artNet);
    device.addDevice(Protocol::LLRP, &llrp);
    const std::vector<ProtocolStatusEntry> rows = buildProtocolStatuses(device, testServices());
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].protocol, "ARTNET");
    EXPECT_EQ(rows[0].connectionState, "disconnected");
    EXPECT_EQ(rows[0].lastSeenTimestamp, "2000-01-01T00:00:00.002");
    EXPECT_EQ(rows[1].protocol, "LLRP");
    EXPECT_EQ(rows[1].connectionState, "unknown");
    EXPECT_EQ(rows[1].lastSeenTimestamp, "");
    EXPECT_EQ(rows[2].protocol, "SIGNET");
    // The row keeps the raw microseconds beside the text; the text shows milliseconds only.
    EXPECT_EQ(rows[2].lastSeenUs, kY2kUs + 1'000);

    // The record's rows: an empty time text is left unset.
    const ExtractedDevice extracted = createFromUnifiedDevice(device, testServices());
    ASSERT_EQ(extracted.protocolStatuses.size(), 3u);
    EXPECT_TRUE(extracted.protocolStatuses[0].lastSeenTimestampIsSet());
    EXPECT_FALSE(extracted.protocolStatuses[1].lastSeenTimestampIsSet());
    EXPECT_FALSE(extracted.protocolStatuses[1].signetTrustStateIsSet());
    EXPECT_EQ(extracted.protocols,
              (std::vector<Protocol>{Protocol::ARTNET, Protocol::LLRP, Protocol::SIGNET}));
  }
  // Two records of one protocol: the later one wins, the first in map order on a tie.
  const struct {
    const char* what;
    int64_t first;
    int64_t second;
    const char* state;
  } rows[] = {
      {"later second", 100, 200, "disconnected"},
      {"later first", 200, 100, "connected"},
      {"a tie", 150, 150, "connected"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    // The first record is connected and the second disconnected, so the state in the merged row
    // tells which of them was chosen. With times 100 and 200 the second wins and the row reads
    // "disconnected".
    util::DeviceInfoBase first = record(1, kY2kUs + row.first);
    util::DeviceInfoBase second = record(2, kY2kUs + row.second);
    UnifiedDevice device;
    device.addDevice(Protocol::RDM, &first);
    device.addDevice(Protocol::RDM, &second);
    const std::vector<ProtocolStatusEntry> statuses = buildProtocolStatuses(device, testServices());
    ASSERT_EQ(statuses.size(), 1u);
    EXPECT_EQ(statuses[0].connectionState, row.state);
    // The time must come from the later record too, so for 200 and 100 the row holds kY2kUs + 200.
    EXPECT_EQ(statuses[0].lastSeenUs, kY2kUs + std::max(row.first, row.second));
  }
}

// Zero and negative times mean "never seen" and give an empty text silently. Other times outside
// the accepted range also give an empty text but log one warning. The range starts at 2000 exactly
// and reaches at least one day past the clock, but not two, which leaves room for a sender whose
// clock runs ahead. Microseconds below a millisecond are dropped: 123'456 becomes ".123".
TEST(Extraction, TimestampTexts) {
  const struct {
    const char* what;
    int64_t timeUs;
    const char* utc;
    const char* plusTwoHours;
    bool warned;
  } rows[] = {
      {"zero", 0, "", "", false},
      {"negative", -5, "", "", false},
      {"one microsecond before 2000", kY2kUs - 1, "", "", true},
      {"2000 exactly", kY2kUs, "2000-01-01T00:00:00.000", "2000-01-01T02:00:00.000", false},
      {"milliseconds", kY2kUs + 123'456, "2000-01-01T00:00:00.123", "2000-01-01T02:00:00.123",
       false},
      {"a day ahead", kNowUs + kDayUs, "2030-01-02T00:00:00.000", "2030-01-02T02:00:00.000", false},
      {"two days ahead", kNowUs + 2 * kDayUs, "", "", true},
  };
  // POSIX zone texts count hours west of UTC, so "XST-02" lies two hours east of it and midnight
  // UTC reads 02:00. The second pass also shows that the range check works on the instant and not
  // on the local text, as the same rows are refused in both zones.
  for (const char* zone : {"UTC", "XST-02"}) {
    ScopedTimeZone timeZone(zone);
    for (const auto& row : rows) {
      SCOPED_TRACE(std::string(zone) + ": " + row.what);
      util::DeviceInfoBase artNet = record(1, row.timeUs);
      UnifiedDevice device;
      device.addDevice(Protocol::ARTNET, &artNet);
      // Created anew for each row and before the call, so that it holds the lines of this row
      // alone.
      mx::test::CapturedLogLines log;
      const std::vector<ProtocolStatusEntry> statuses =
          buildProtocolStatuses(device, testServices());
      ASSERT_EQ(statuses.size(), 1u);
      EXPECT_EQ(statuses[0].lastSeenTimestamp,
                std::string(zone) == "UTC" ? row.utc : row.plusTwoHours);
      // The row is still there, with its state.
      EXPECT_EQ(statuses[0].connectionState, "connected");
      const std::vector<nlohmann::json> warnings =
          mx::test::structuredRecords(log, "Ignoring invalid protocol timestamp");
      // An assertion that ends the test, because warnings[0] is read below.
      ASSERT_EQ(warnings.size(), row.warned ? 1u : 0u);
      if (row.warned) {
        // The log writes every metadata value as its text.
        EXPECT_EQ(warnings[0]["metadata"]["timestampUs"], std::to_string(row.timeUs));
        EXPECT_NE(warnings[0]["fn"].get<std::string>().find("formatTimestamp"), std::string::npos);
      }
      // A row without a warning must leave the log wholly empty, not just free of this one
      // message.
      EXPECT_TRUE(row.warned || log.records().empty());
    }
  }
}

// The checks run in a fixed order and the first that applies gives the word: a rejection code from
// 0 to 8, then offboarded, open mode, failed authentication, refused scope, and at last "valid".
// Code 9 has no word of its own, so the flags decide: with offboarded set the result is
// "offboarded", with nothing amiss it is "valid". Several rows set more than one flag on purpose,
// to pin down which one wins.
TEST(Extraction, SignetWords) {
  const struct {
    const char* what;
    std::optional<uint8_t> rejection;
    bool offboarded;
    bool open;
    bool authenticated;
    bool scopeAccepted;
    const char* word;
  } rows[] = {
      {"code 0", 0, false, false, true, true, "offboarded"},
      {"code 1", 1, false, false, true, true, "beacon_identity_conflict"},
      {"code 2", 2, false, false, true, true, "security_mode_mismatch"},
      {"code 3", 3, false, false, true, true, "invalid_hmac"},
      {"code 4", 4, false, false, true, true, "replay_rejected"},
      {"code 5", 5, false, false, true, true, "unexpected_scope"},
      {"code 6", 6, false, false, true, true, "unsupported_version"},
      {"code 7", 7, false, false, true, true, "noncanonical_uri"},
      {"code 8", 8, false, false, true, true, "invalid_payload"},
      {"code 8 wins over every flag", 8, true, true, false, false, "invalid_payload"},
      {"code 9 falls through to offboarded", 9, true, false, true, true, "offboarded"},
      {"code 9 alone", 9, false, false, true, true, "valid"},
      {"offboarded", std::nullopt, true, true, false, false, "offboarded"},
      {"open", std::nullopt, false, true, false, false, "open"},
      {"not authenticated", std::nullopt, false, false, false, false, "invalid_hmac"},
      {"scope refused", std::nullopt, false, false, true, false, "unexpected_scope"},
      {"valid", std::nullopt, false, false, true, true, "valid"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    signet::DeviceInfo info;
    info.node.rejectionReason = row.rejection;
    info.node.offboarded = row.offboarded;
    info.node.openMode = row.open;
    info.node.authenticated = row.authenticated;
    info.node.scopeAccepted = row.scopeAccepted;
    EXPECT_EQ(UIDeviceFactory::signetDeviceStatusName(info), row.word);
  }
  // The rows above set all five fields, so this checks the defaults: a record nobody has filled in
  // must count as authenticated, with its scope accepted.
  EXPECT_EQ(UIDeviceFactory::signetDeviceStatusName(signet::DeviceInfo()), "valid");
}

// Shows where the Sig-Net texts of a row come from, and that they reach both the status entry and
// the model object made from it.
TEST(Extraction, SignetStatusDetails) {
  signet::DeviceInfo info;
  info.state = 1;
  info.node.keySetName = "house";
  info.node.uriScope = "announced";
  UnifiedDevice device;
  device.addDevice(Protocol::SIGNET, &info);
  std::vector<ProtocolStatusEntry> rows = buildProtocolStatuses(device, testServices());
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].signetTrustState, "valid");
  EXPECT_EQ(rows[0].signetKeySetName, "house");
  // No message scope has been set yet, so the scope announced in the URI stands in for it.
  EXPECT_EQ(rows[0].signetScope, "announced");
  // The record is changed in place after it was added. The device refers to it rather than to a
  // copy, so building the rows again picks up both changes, and the message scope now takes the
  // place of the announced one.
  info.node.scope = "message";
  info.node.openMode = true;
  rows = buildProtocolStatuses(device, testServices());
  EXPECT_EQ(rows[0].signetScope, "message");
  EXPECT_EQ(rows[0].signetTrustState, "open");
  const ExtractedDevice extracted = createFromUnifiedDevice(device, testServices());
  EXPECT_EQ(extracted.protocolStatuses[0].getSignetKeySetName(), "house");
  EXPECT_EQ(extracted.protocolStatuses[0].getSignetTrustState(), "open");
  EXPECT_EQ(extracted.protocolStatuses[0].getSignetScope(), "message");

  // Other protocols' rows carry no Sig-Net texts.
  util::DeviceInfoBase artNet = record(1);
  // Art-Net sorts before Sig-Net, so the row added last is expected at index 0.
  device.addDevice(Protocol::ARTNET, &artNet);
  rows = buildProtocolStatuses(device, testServices());
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].protocol, "ARTNET");
  EXPECT_EQ(rows[0].signetTrustState, "");
}

// With these two codes the tests below expect a manufacturer label and a model description, unless
// a problem clears them. The long name is separate and must survive in either case.
ArtNetRemoteDeviceInfo factoryArtNetNode() {
  ArtNetRemoteDeviceInfo node;
  node.estaManufacturer = 0x22A6;
  node.oem = 0x0091;
  node.setLongNameText("Stage left");
  node.network.ip = IPv4::fromOctets(10, 0, 0, 5);
  return node;
}

// The texts are cleared only when both conditions hold: the device has a problem and Art-Net is
// its sole protocol. Each of the other two rows lifts one condition and expects the texts to stay.
TEST(Extraction, AProblemOnlyArtNetReportsClearsItsModelTexts) {
  const struct {
    const char* what;
    bool problematic;
    bool withRdm;
    bool cleared;
  } rows[] = {
      {"problematic, Art-Net only", true, false, true},
      {"problematic, also RDM", true, true, false},
      {"not problematic", false, false, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    ArtNetRemoteDeviceInfo node = factoryArtNetNode();
    // Left at its defaults, since its mere presence on the device is what keeps the texts.
    RdmDevice responder;
    UnifiedDevice device(UnifiedDeviceId(kFactoryUuid, IPv4::fromOctets(10, 0, 0, 5), {}, {}));
    device.addDevice(Protocol::ARTNET, &node);
    if (row.withRdm) device.addDevice(Protocol::RDM, &responder);
    if (row.problematic) device.setProblem("Port-Address conflict");
    const ExtractedDevice extracted = createFromUnifiedDevice(device, testServices());
    EXPECT_EQ(extracted.problematic, row.problematic);
    // Without a problem the reason is an empty text.
    EXPECT_EQ(extracted.problemReason, row.problematic ? "Port-Address conflict" : "");
    EXPECT_EQ(extracted.artNet.manufacturerLabel.has_value(), !row.cleared);
    EXPECT_EQ(extracted.artNet.modelDescription.has_value(), !row.cleared);
    EXPECT_EQ(extracted.artNet.artnetLongName, "Stage left");
  }
}

// The address is taken from the device's identity, while the link is taken from its records in a
// fixed order of protocols.
TEST(Extraction, IdentityValuesAndTheLinkHeardOn) {
  OVBasicNetworkLink first(IPv4::fromOctets(10, 0, 0, 1), IPv4::fromOctets(255, 0, 0, 0));
  OVBasicNetworkLink second(IPv4::fromOctets(10, 0, 0, 2), IPv4::fromOctets(255, 0, 0, 0));
  util::DeviceInfoBase artNet = record(1);
  util::DeviceInfoBase rdm = record(1);
  util::DeviceInfoBase llrp = record(1);
  // LLRP gets no link, and RDM is added before Art-Net below. The expected link is still
  // Art-Net's, so the choice follows the protocol and not the order of adding.
  rdm.link = &first;
  artNet.link = &second;
  UnifiedDevice device(UnifiedDeviceId(kFactoryUuid, IPv4::fromOctets(10, 0, 0, 7), {}, {}));
  device.addDevice(Protocol::RDM, &rdm);
  device.addDevice(Protocol::ARTNET, &artNet);
  device.addDevice(Protocol::LLRP, &llrp);
  ExtractedDevice extracted = createFromUnifiedDevice(device, testServices());
  EXPECT_EQ(extracted.ipv4, IPv4::fromOctets(10, 0, 0, 7).value());
  EXPECT_EQ(extracted.ipText, "10.0.0.7");
  EXPECT_FALSE(extracted.hasParent);
  // LLRP names none, so Art-Net's comes before RDM's.
  EXPECT_EQ(extracted.link, &second);
  EXPECT_FALSE(extracted.tolvex);
  EXPECT_FALSE(extracted.stableKey.empty());

  // A device with no identity and no records must still extract: address 0, an empty address text,
  // a null link and no protocols.
  UnifiedDevice anonymous;
  extracted = createFromUnifiedDevice(anonymous, testServices());
  EXPECT_EQ(extracted.ipv4, 0u);
  EXPECT_EQ(extracted.ipText, "");
  EXPECT_EQ(extracted.link, nullptr);
  EXPECT_TRUE(extracted.protocols.empty());
}

// Ports are added out of order and must come back sorted by number. Names are cleaned on the way:
// the control byte and the trailing spaces go, so "DMX\x01 out  " becomes "DMX out", and the
// unfinished UTF-8 sequence \xC3 becomes the replacement character, bytes EF BF BD. Tolvex and DMX
// have no protocol word here and read "Unknown".
TEST(Extraction, PortList) {
  // Sixteen different bytes, so that any two swapped in the target text would be noticed.
  const Uuid target = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  UnifiedDevice device;
  const struct {
    uint16_t number;
    const char* name;
    bool output;
    Protocol protocol;
    uint16_t universe;
    bool withTarget;
  } ports[] = {
      {4, "DMX\x01 out  ", true, Protocol::TOLVEX, 7, false},
      {1, "In A", false, Protocol::ARTNET, 0x7FFF, true},
      {2, "Bad \xC3", true, Protocol::RDM, 3, false},
      {3, "", false, Protocol::SIGNET, 9, false},
      {5, "", false, Protocol::DMX, 0, false},
      {6, "", false, Protocol::SACN, 1, false},
      {7, "", false, Protocol::LLRP, 1, false},
      {8, "", false, Protocol::RDMNET, 1, false},
  };
  for (const auto& port : ports) {
    // A port without a target gets an empty identity, which must turn into an empty text and not a
    // UUID of zeros.
    device.addPort(port.number, UnifiedDevice::PortInformation(
                                    port.name, port.output, port.protocol, port.universe,
                                    port.withTarget ? UnifiedDeviceId(target, IPv4(), {}, {})
                                                    : UnifiedDeviceId()));
  }
  const std::vector<model::Port> list = buildPortList(device);
  ASSERT_EQ(list.size(), 8u);
  const struct {
    int32_t index;
    const char* protocol;
    const char* name;
    bool output;
    int32_t universe;
    const char* target;
  } expected[] = {
      {1, "ArtNet", "In A", false, 0x7FFF, "01020304-0506-0708-090a-0b0c0d0e0f10"},
      {2, "RDM", "Bad \xEF\xBF\xBD", true, 3, ""},
      {3, "SigNet", "", false, 9, ""},
      {4, "Unknown", "DMX out", true, 7, ""},
      {5, "Unknown", "", false, 0, ""},
      {6, "sACN", "", false, 1, ""},
      {7, "LLRP", "", false, 1, ""},
      {8, "RDMNet", "", false, 1, ""},
  };
  for (size_t n = 0; n < list.size(); ++n) {
    SCOPED_TRACE(n);
    EXPECT_EQ(list[n].getIndex(), expected[n].index);
    // Each entry carries the size of the whole list, not its own place in it.
    EXPECT_EQ(list[n].getTotal(), 8);
    EXPECT_EQ(list[n].getProtocol(), expected[n].protocol);
    EXPECT_EQ(list[n].getPortName(), expected[n].name);
    // Unlike an empty time text, an empty port name is still marked as set.
    EXPECT_TRUE(list[n].portNameIsSet());
    EXPECT_EQ(list[n].getIsOutput(), expected[n].output);
    EXPECT_EQ(list[n].getUniverse(), expected[n].universe);
    EXPECT_EQ(list[n].getTarget(), expected[n].target);
  }
  // Extraction must give the same list as the direct call, in the same order.
  EXPECT_EQ(createFromUnifiedDevice(device, testServices()).ports, list);
}

// The whole row is compared with one built by hand, so a changed value fails here even for a field
// that has no check of its own.
TEST(FactoryRows, ControllerRow) {
  const std::shared_ptr<UIDevice> row = UIDeviceFactory::createControllerDevice("controller");
  UIDevice expected("controller");
  expected.setIpAddress("0.0.0.0");
  expected.setNodeType(model::NodeType(NodeTypeValue::Controller));
  expected.setModelId("CTRL");
  expected.setDmxPersonalityLabel("Controller");
  // The controller sits at position 0; the device rows in the next test start at 1.
  expected.setPosition(0);
  expected.setDeviceName("Marlix Controller");
  expected.setManufacturerLabel("Orvane GmbH");
  expected.setModelDescription("Marlix Monitor");
  expected.setSoftwareLabel("Marlix");
  EXPECT_EQ(*row, expected);
  EXPECT_FALSE(row->getReadOnly());
}

// A row is made in two steps: defaults first, then whatever the record holds. The first half
// leaves the record almost empty so that the defaults show through; the second sets two values and
// expects just those to change.
TEST(FactoryRows, NewRowDefaultsBeforeTheRecordIsApplied) {
  ExtractedDevice extracted;
  extracted.stableKey = "rdm:7FF0:0000012C";
  extracted.connectionStatus = "disconnected";
  Services services = testServices();
  // No address to resolve: the resolver is asked for nothing.
  MacAddressResolver resolver;
  services.macResolver = &resolver;
  const std::shared_ptr<UIDevice> row =
      UIDeviceFactory::createUIDevice("id-1", extracted, services);
  EXPECT_EQ(row->getId(), "id-1");
  EXPECT_EQ(row->stableKey, "rdm:7FF0:0000012C");
  EXPECT_EQ(row->getNodeType().getValue(), NodeTypeValue::Unknown);
  EXPECT_EQ(row->getModelId(), "");
  EXPECT_EQ(row->getDmxUniverse(), 0);
  EXPECT_EQ(row->getDmxPersonalityLabel(), "");
  EXPECT_EQ(row->getDmxPersonalityIndex(), 0);
  // With no software label in the record the row shows a dash, while the personality label stays
  // empty.
  EXPECT_EQ(row->getSoftwareLabel(), "-");
  EXPECT_EQ(row->getPosition(), 1);
  EXPECT_EQ(row->getConnectionStatus(), "disconnected");

  // The record is applied over the defaults.
  extracted.rdm.softwareLabel = "v2";
  // The two values come from different protocol parts of the record, RDM and Sig-Net, and both
  // must reach the row: "-" becomes "v2" and universe 0 becomes 12.
  extracted.signet.dmxUniverse = 12;
  const std::shared_ptr<UIDevice> applied =
      UIDeviceFactory::createUIDevice("id-2", extracted, services);
  EXPECT_EQ(applied->getSoftwareLabel(), "v2");
  EXPECT_EQ(applied->getDmxUniverse(), 12);
  // The record says nothing about position, so the default of 1 must remain.
  EXPECT_EQ(applied->getPosition(), 1);
}

}  // namespace
